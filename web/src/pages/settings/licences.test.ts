import { describe, expect, it } from 'vitest';
import { licenceEntries } from './licences';
import { pluginListOf } from './plugins';

const LIVE_SOURCE = 'https://huggingface.co/tavelle/nemotron';
const plugin = (id: string, over: Record<string, unknown> = {}) => ({ id, label: id, state: 'not_installed', usable: false, source: `https://huggingface.co/tavelle/${id}`, ...over });

describe('licences of the downloadable models', () => {
  const cases: Array<[string, Record<string, unknown> | null, unknown[], string[]]> = [
    ['the live model that can be downloaded, and every plugin that can', { source: LIVE_SOURCE, installed: null, unavailable: null }, [plugin('words.a'), plugin('diarizer.b', { state: 'ready', usable: true })], ['speech.nemotron', 'words.a', 'diarizer.b']],
    ['a live model that cannot be downloaded is named only once it is here', { source: LIVE_SOURCE, installed: null, unavailable: 'No checked version.' }, [], []],
    ['an installed live model', { source: LIVE_SOURCE, installed: '/m/n.gguf', unavailable: null }, [], ['speech.nemotron']],
    ['the live model found in another folder', { source: LIVE_SOURCE, installed: null, sameFileAt: '/x/n.gguf', unavailable: 'No checked version.' }, [], ['speech.nemotron']],
    ['a plugin that cannot exist on this computer is left out', null, [plugin('diarizer.b', { state: 'unsupported', unsupportedReason: 'Needs another system.' })], []],
    ['a source that is not an https address is not offered', { source: 'http://h.example/m', installed: '/m/n.gguf' }, [plugin('words.a', { source: 'javascript:alert(1)' }), plugin('words.c', { source: null })], []],
    ['nothing read yet', null, [], []],
  ];
  it.each(cases)('%s', (_n, status, plugins, ids) => {
    const got = licenceEntries(status, pluginListOf({ plugins }));
    expect(got.map((e) => e.id)).toEqual(ids);
    for (const e of got) expect(e.source).toMatch(/^https:\/\//);
  });

  it('names the live model and each plugin by its label', () => {
    const got = licenceEntries({ source: LIVE_SOURCE, installed: '/m/n.gguf' }, pluginListOf({ plugins: [plugin('words.a', { label: 'Transcribe 2 Nano' })] }));
    expect(got).toEqual([
      { id: 'speech.nemotron', name: 'Nemotron 3.5 Streaming', source: LIVE_SOURCE },
      { id: 'words.a', name: 'Transcribe 2 Nano', source: 'https://huggingface.co/tavelle/words.a' },
    ]);
  });
});
