import { describe, expect, it } from 'vitest';
import type { SttModel } from '../../platform/types';
import { buildCatalogue, displayName, filterCatalogue, missingRecommended, roleState, sourceLabel, speedMarks, type CatalogueInput } from './models';
import { pluginListOf } from './plugins';

describe('found model names and sources', () => {
  const names: Array<[string, string]> = [
    ['ggml-large-v3-turbo.bin', 'Whisper large v3 turbo'],
    ['/m/ggml-base.en.bin', 'Whisper base en'],
    ['nemotron-3.5-asr-streaming-q8.gguf', 'Nemotron 3.5 Streaming'],
    ['cohere-transcribe-v2-q4.gguf', 'Cohere Transcribe'],
    ['parakeet-tdt_0.6b-v3.gguf', 'Parakeet tdt 0.6b v3'],
    ['my-model.gguf', 'my-model'],
  ];
  it.each(names)('%s', (file, name) => expect(displayName(file)).toBe(name));

  const sources: Array<[string, string]> = [
    ['Handy', 'Handy'],
    ['models/', 'models/'],
    ['ggerganov/whisper.cpp', 'Hugging Face'],
    ['Downloads', 'Downloads'],
  ];
  it.each(sources)('source %s', (s, label) => expect(sourceLabel(s)).toBe(label));

  const speeds: Array<[number | null, number | null]> = [
    [12, 5],
    [15, 5],
    [21, 4],
    [57, 3],
    [61, 2],
    [120, 2],
    [121, 1],
    [null, null],
  ];
  it.each(speeds)('after the meeting at %s s per hour: %s marks', (s, marks) => expect(speedMarks({ after: true, secondsPerHour: s })).toBe(marks));
});

const file = (path: string, over: Partial<SttModel> = {}): SttModel => ({ path, name: path.split('/').pop()!, sizeMB: 148, source: 'Handy', englishOnly: false, ...over });
const LIVE_FILE = 'nemotron-3.5-asr-streaming.gguf';
const plugins = pluginListOf({
  recommendedWordsPlugin: 'words.transcribe-2-nano',
  plugins: [
    { id: 'words.transcribe-2', kind: 'words', label: 'Transcribe 2', state: 'not_installed', bytes: 3_200_000_000 },
    { id: 'words.transcribe-2-nano', kind: 'words', label: 'Transcribe 2 Nano', state: 'ready', usable: true, bytes: 1_100_000_000 },
    { id: 'diarizer.community-1', kind: 'diarizer', label: 'Community 1', state: 'not_installed', bytes: 32_000_000 },
  ],
});

function input(over: Partial<CatalogueInput> = {}): CatalogueInput {
  return {
    // The back end names the downloaded file's path under "installed".
    status: { installed: `/data/models/${LIVE_FILE}`, name: LIVE_FILE, bytes: 751_094_240, download: { running: false } },
    machine: { live: 'ready', words: null },
    models: { models: [file(`/data/models/${LIVE_FILE}`, { source: 'models/' }), file('/h/ggml-base.en.bin', { englishOnly: true })], selected: '' },
    engineModel: `/data/models/${LIVE_FILE}`,
    plugins,
    ...over,
  };
}

describe('model catalogue', () => {
  it('lists the live model, the other found files, the words models and the separator, in order', () => {
    const c = buildCatalogue(input());
    expect(c.map((e) => e.id)).toEqual(['speech.nemotron', 'file:/h/ggml-base.en.bin', 'words.transcribe-2', 'words.transcribe-2-nano', 'diarizer.community-1']);
    expect(c[0]).toMatchObject({ where: 'downloaded', inUse: true, source: 'models/', badges: ['recommended'], path: `/data/models/${LIVE_FILE}` });
    expect(c[1]).toMatchObject({ name: 'Whisper base en', where: 'elsewhere', badges: ['englishOnly'], bytes: 148_000_000, languages: { codes: ['en'] }, inUse: false });
    expect(c[2].badges).toEqual(['moreAccurate']);
    expect(c[3]).toMatchObject({ badges: ['recommended', 'faster'], where: 'downloaded', speed: { after: true, secondsPerHour: 21 } });
    expect(c[4]).toMatchObject({ role: 'speakers', badges: ['recommended'], where: 'available', speed: { secondsPerHour: 12 } });
  });

  it('the machine profile picks the recommended words model and drops the live badge when it should record first', () => {
    const c = buildCatalogue(input({ machine: { live: 'record_first', words: 'words.transcribe-2' } }));
    expect(c[0].badges).toEqual([]);
    expect(c.find((e) => e.id === 'words.transcribe-2')?.badges).toEqual(['recommended', 'moreAccurate']);
    expect(c.find((e) => e.id === 'words.transcribe-2-nano')?.badges).toEqual(['faster']);
  });

  it('the same file found in another folder makes the live model usable from there, and is not listed twice', () => {
    const c = buildCatalogue(
      input({
        status: { installed: false, name: LIVE_FILE, sameFileAt: `/h/Handy/${LIVE_FILE}`, download: { running: false } },
        models: { models: [file(`/h/Handy/${LIVE_FILE}`)], selected: '' },
        engineModel: null,
      }),
    );
    expect(c[0]).toMatchObject({ where: 'elsewhere', path: `/h/Handy/${LIVE_FILE}`, source: 'Handy', inUse: false });
    expect(c.filter((e) => e.role === 'live')).toHaveLength(1);
  });

  it('with the scope For German, the live model (German works) shows and a model graded poor for German does not', () => {
    const c = buildCatalogue(input());
    const poor = { ...c[0], id: 'x', name: 'Poor German', languages: { codes: null, count: null, tested: [['de', 'poor']] as Array<[string, 'poor']> } };
    const shown = filterCatalogue([...c, poor], '', 'language', 'de').map((e) => e.id);
    expect(shown).toContain('speech.nemotron');
    expect(shown).not.toContain('x');
    expect(shown).not.toContain('file:/h/ggml-base.en.bin');
    expect(shown).toContain('diarizer.community-1');
  });

  const searches: Array<[string, string, string[]]> = [
    ['every word must occur', 'whisper en', ['file:/h/ggml-base.en.bin']],
    ['case does not matter', 'NANO', ['words.transcribe-2-nano']],
    ['role text', 'speakers', ['diarizer.community-1']],
    ['nothing matches', 'zzz', []],
  ];
  it.each(searches)('search: %s', (_n, q, ids) => expect(filterCatalogue(buildCatalogue(input()), q, 'all', 'en').map((e) => e.id)).toEqual(ids));

  it('the scope On this computer hides what is only available', () => {
    expect(filterCatalogue(buildCatalogue(input()), '', 'local', 'en').map((e) => e.where)).toEqual(['downloaded', 'elsewhere', 'downloaded']);
  });

  it('what runs when: ready, downloading, not available, not set up', () => {
    const c = buildCatalogue(input());
    expect(roleState('live', c, true, false)).toMatchObject({ chip: 'ready', uses: { id: 'speech.nemotron' } });
    expect(roleState('words', c, true, false)).toMatchObject({ chip: 'ready', uses: { id: 'words.transcribe-2-nano' } });
    expect(roleState('speakers', c, true, false).chip).toBe('notSetUp');
    const busy = buildCatalogue(input({ plugins: pluginListOf({ plugins: [{ id: 'diarizer.community-1', kind: 'diarizer', label: 'C', state: 'downloading' }] }) }));
    expect(roleState('speakers', busy, true, false).chip).toBe('downloading');
    const unsupported = buildCatalogue(input({ plugins: pluginListOf({ plugins: [{ id: 'diarizer.community-1', kind: 'diarizer', label: 'C', state: 'unsupported' }] }) }));
    expect(roleState('speakers', unsupported, true, false).chip).toBe('unavailable');
    expect(roleState('live', c, false, false).chip).toBe('notSetUp');
  });

  it('the file in use is on this computer even when no scanned folder holds it, and says when it does not work', () => {
    const engineModel = '/home/u/.cache/ossler/models/moonshine-tiny-en.gguf';
    const none = { installed: false, name: LIVE_FILE, download: { running: false }, unavailable: 'not pinned' };
    const models = { models: [file('/h/ggml-base.en.bin', { englishOnly: true })], selected: '' };
    const c = buildCatalogue(input({ status: none, models, engineModel, plugins: null }));
    expect(c.map((e) => e.id)).toEqual(['speech.nemotron', `file:${engineModel}`, 'file:/h/ggml-base.en.bin']);
    expect(c[1]).toMatchObject({ name: 'moonshine-tiny-en', where: 'elsewhere', inUse: true, source: '/home/u/.cache/ossler/models', badges: ['englishOnly'], problem: null });
    expect(filterCatalogue(c, '', 'local', 'en').map((e) => e.id)).toEqual([`file:${engineModel}`, 'file:/h/ggml-base.en.bin']);
    expect(roleState('live', c, true, false)).toMatchObject({ chip: 'ready', uses: { id: `file:${engineModel}` } });

    const why = 'The Ossler could not load the speech model /m/notamodel: the file is not a speech model.';
    const failed = buildCatalogue(input({ status: none, models, engineModel: '/m/notamodel', engineProblem: why, plugins: null }));
    expect(failed[1]).toMatchObject({ id: 'file:/m/notamodel', inUse: true, problem: why });
    expect(failed.filter((e) => e.id !== 'file:/m/notamodel').every((e) => e.problem === null)).toBe(true);
    expect(roleState('live', failed, false, false).chip).toBe('failed');
  });

  it('the recommended download offers the live model only when the profile says download, and never an unsupported plugin', () => {
    const missing = (over: Partial<CatalogueInput>) => missingRecommended(buildCatalogue(input(over)), over.machine ?? null).map((e) => e.id);
    const none = { installed: false, name: LIVE_FILE, download: { running: false } };
    expect(missing({ status: none, engineModel: null, machine: { live: 'download' } })).toEqual(['speech.nemotron', 'diarizer.community-1']);
    expect(missing({ status: none, engineModel: null, machine: { live: 'ready' } })).toEqual(['diarizer.community-1']);
    const unsupported = pluginListOf({ plugins: [{ id: 'diarizer.community-1', kind: 'diarizer', label: 'C', state: 'unsupported', bytes: 1 }] });
    expect(missing({ plugins: unsupported, machine: { live: 'ready' } })).toEqual([]);
  });
});
