import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionDoc, Turn } from '../doc/types';
import type { EngineStatus } from '../../platform/types';
import { summaryState } from '../summary/request';
import { doc as baseDoc } from '../testing/fixtures';
import { translate } from '../texts';
import { encodeWav } from '../audio/pcm';
import { idlePipeline, type PipelinePort } from './ports';
import { harness, settle, type Harness } from './testing/harness';
import { createPlatformBridge } from '../../platform/bridge';
import { FakeServer, fakeDeps, type RouteReply } from '../../platform/testing/fakes';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 0, 5, 9));
});

afterEach(() => {
  vi.useRealTimers();
});

const ID = '2026-01-01-review-abcd';

function stored(over: Partial<SessionDoc> = {}): SessionDoc {
  return baseDoc({
    id: ID,
    title: 'Review',
    createdAt: '2026-01-01T09:00:00.000Z',
    updatedAt: '2026-01-01T09:00:00.000Z',
    elapsed: 40,
    lang: 'en',
    speakers: [
      { id: 'you', name: 'You', seed: 31 },
      { id: 'sp-1', name: 'Ana', seed: 34 },
    ],
    sections: [
      {
        id: 's0',
        title: 'Notes',
        entries: [
          { id: 1, speakerId: 'you', text: 'we ship friday', at: 2, src: 'mic' },
          { id: 2, speakerId: 'sp-1', text: 'agreed', at: 9, src: 'sys' },
          { id: 3, speakerId: 'you', text: 'my own note', at: 30, edited: true },
        ],
      },
    ],
    segments: [{ from: 0, to: 40, sectionId: 's0', speakerId: 'you', tapped: false }],
    audio: ['s0'],
    audioFormat: 'm4a',
    audioRanges: { s0: [{ from: 0, to: 40 }] },
    ...over,
  });
}

interface Pending {
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
}

async function opened(h: Harness, doc = stored()): Promise<void> {
  h.vault.put(doc);
  h.vault.sessions.get(doc.id)?.audio.set('s0', new Uint8Array([1, 2, 3, 4]));
  expect(await h.controller.openSession(doc.id)).toBe(true);
}

function summaryShell(recipients: string[] = []) {
  const pending: Pending[] = [];
  return {
    pending,
    setup: (shell: import('../../platform/testing/fakes').FakeShell) => {
      shell.on('llm_config_get', { sendsTo: recipients, plan: 'rev-1' });
      shell.on('summarize', (args: Record<string, unknown>) => new Promise((resolve) => pending.push({ args, resolve })));
    },
  };
}

describe('the summary of a section', () => {
  it('starts one job for two clicks and stores the answer with the speaker names', async () => {
    const s = summaryShell();
    const h = harness({}, s.setup);
    await opened(h);
    void h.controller.work.summarize('s0');
    void h.controller.work.summarize('s0');
    await settle(60);
    expect(s.pending).toHaveLength(1);
    expect(s.pending[0].args).toMatchObject({
      title: 'Notes',
      plan: 'rev-1',
      lines: [
        { speaker: 'You', text: 'we ship friday', t: '0:02' },
        { speaker: 'Ana', text: 'agreed', t: '0:09' },
        { speaker: 'You', text: 'my own note', t: '0:30' },
      ],
    });
    expect(h.controller.st().summarizing).toEqual(['s0']);
    expect(h.controller.st().taskNotes.s0).toBe('Writing the summary');
    vi.advanceTimersByTime(3000);
    expect(h.controller.st().taskNotes.s0).toContain('3');
    s.pending[0].resolve({ summary: 'We ship on Friday.', actions: [{ text: 'Ship', done: false }], engine: 'extract' });
    await settle(60);
    const summary = h.controller.st().sections[0].summary;
    expect(summary).toEqual({ text: 'We ship on Friday.', actions: [{ text: 'Ship', done: false }], engine: 'extract', names: ['Ana', 'You'] });
    expect(h.controller.st()).toMatchObject({ summarizing: [], summarizeError: null, taskNotes: {} });
  });

  it.each([
    ['a user summary reports the outdated answer', false, 'This section changed while the Ossler wrote the summary. The Ossler did not save the summary. Summarize the section again.'],
    ['a quiet one stays silent', true, null],
  ])('an answer after the section changed is dropped: %s', async (_n, quiet, error) => {
    const s = summaryShell();
    const h = harness({}, s.setup);
    await opened(h);
    void h.controller.work.summarize('s0', { quiet });
    await settle(60);
    await h.controller.voices.editEntryText('s0', 2, 'agreed, but Monday');
    s.pending[0].resolve({ summary: 'stale', actions: [], engine: 'x' });
    await settle(60);
    expect(h.controller.st().sections[0].summary).toBeUndefined();
    expect(h.controller.st().summarizeError).toEqual(error === null ? null : { section: 's0', message: error });
  });

  it('sends nothing before the notice naming the recipients was drawn; closing it cancels', async () => {
    const s = summaryShell(['claude']);
    const h = harness({}, s.setup);
    await opened(h);
    void h.controller.work.summarize('s0');
    await settle(60);
    const notices = h.controller.st().textGoesTo;
    expect(notices).toMatchObject([{ session: ID, recipients: ['claude'] }]);
    expect(h.controller.st().taskNotes.s0).toBe('The Ossler sends the text of this section to claude to write the summary.');
    expect(s.pending).toHaveLength(0);
    h.controller.textShown([notices[0].key]);
    await settle(60);
    expect(s.pending).toHaveLength(1);
    s.pending[0].resolve({ summary: 'ok', actions: [], engine: 'claude' });
    await settle(60);
    expect(h.controller.st().textGoesTo).toEqual([]);

    await h.controller.voices.editSummaryText('s0', 'mine');
    h.dialogs.answer(true);
    void h.controller.work.updateEditedSummary('s0');
    await settle(60);
    expect(h.dialogs.asked.at(-1)?.title).toBe(translate('ossler.refine.summaryUpdateTitle'));
    const notice = h.controller.st().textGoesTo[0];
    notice.cancel?.();
    await settle(60);
    expect(s.pending).toHaveLength(1);
    expect(h.controller.st().summarizeError).toEqual({ section: 's0', message: 'The summary was cancelled.' });
    expect(h.controller.st().sections[0].summary?.text).toBe('mine');
  });

  it('a section with seed lines only sends no request', async () => {
    const s = summaryShell();
    const h = harness({}, s.setup);
    await opened(h, stored({ sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: '', text: 'Agenda', at: 0, src: 'seed' }] }] }));
    await h.controller.work.summarize('s0');
    expect(s.pending).toHaveLength(0);
    expect(h.controller.st().summarizing).toEqual([]);
  });
});

describe('a summary under lines the user changed', () => {
  const summarized = () => stored({ sections: [{ ...stored().sections[0], summary: { text: 'We ship on Friday.', actions: [], engine: 'extract' } }] });
  const state = (h: Harness) => {
    const s = h.controller.st();
    return summaryState({ sections: s.sections, speakers: s.speakers, refinement: s.refinement ?? undefined }, 's0');
  };

  // The summary then describes lines that say something else: it is listed as written before
  // them (and shows so), as after a new transcription; an edit that changes no line leaves it.
  it.each<[string, (h: Harness) => Promise<unknown>, 'stale' | null]>([
    ['a heard line edited', (h) => h.controller.voices.editEntryText('s0', 1, 'we ship monday'), 'stale'],
    ['a note added', (h) => h.controller.voices.addNote('s0', { speakerId: 'you', text: 'budget is capped', at: 12 }, 50), 'stale'],
    ['the transcript editor changing a line', (h) => h.controller.voices.applyFlow('s0', { items: [{ id: 2, speakerId: 'sp-1', text: 'not agreed', at: 9, same: { speaker: true, at: true, text: false } }], newSpeakers: [], shown: [2] }), 'stale'],
    ['the transcript editor changing nothing', (h) => h.controller.voices.applyFlow('s0', { items: [{ id: 2, speakerId: 'sp-1', text: 'agreed', at: 9, same: { speaker: true, at: true, text: true } }], newSpeakers: [], shown: [2] }), null],
    ['the summary itself edited', (h) => h.controller.voices.editSummaryText('s0', 'We ship on Friday, as agreed.'), null],
  ])('%s', async (_n, edit, want) => {
    const h = harness();
    await opened(h, summarized());
    expect(state(h)).toBeNull();
    await edit(h);
    await settle();
    expect(state(h)).toBe(want);
    expect(h.vault.doc(ID)?.refinement?.oldSummaries ?? []).toEqual(want ? ['s0'] : []);
  });
});

describe('a recording the vault does not give', () => {
  // Removed by hand (or unreadable): the session still lists it, the player found none.
  it('is offered neither for playing nor for transcribing again, until the session is opened again', async () => {
    const h = harness();
    await opened(h);
    expect(h.controller.recordingStored('s0')).toBe(true);
    h.controller.recordingMissing('s0', h.controller.st().audioRevisions.s0 ?? 0);
    expect(h.controller.st()).toMatchObject({ audioSections: [], missingAudio: ['s0'] });
    expect([h.controller.recordingStored('s0'), h.controller.recordingPlays('s0')]).toEqual([false, false]);
    // The stored session keeps its list: the file may come back.
    await h.controller.saveHeld();
    expect(h.vault.doc(ID)?.audio).toEqual(['s0']);
    expect(await h.controller.openSession(ID)).toBe(true);
    expect(h.controller.st()).toMatchObject({ audioSections: ['s0'], missingAudio: [] });
  });
});

describe('a section whose id an online meeting gave', () => {
  // A meeting's room names its sections; an id that every object answers to is still only that section's.
  it.each(['constructor', 'toString', '__proto__', 'hasOwnProperty'])('%s keeps its recording offered and its own state', async (id) => {
    const h = harness();
    const doc = stored({
      sections: [{ id, title: 'Notes', entries: [{ id: 1, speakerId: 'you', text: 'we ship friday', at: 2, src: 'mic' }] }],
      segments: [{ from: 0, to: 40, sectionId: id, speakerId: 'you', tapped: false }],
      audio: [id],
      audioRanges: { [id]: [{ from: 0, to: 40 }] },
    });
    h.vault.put(doc);
    h.vault.sessions.get(doc.id)?.audio.set(id, new Uint8Array([1, 2, 3, 4]));
    expect(await h.controller.openSession(doc.id)).toBe(true);
    expect(h.controller.st()).toMatchObject({ audioSections: [id], missingAudio: [] });
    expect([h.controller.recordingStored(id), h.controller.recordingPlays(id)]).toEqual([true, true]);
    expect(h.controller.st().taskNotes[id]).toBeUndefined();
  });
});

describe('re-transcribing a section', () => {
  const decode = async () => [Float32Array.from({ length: 16000 * 3 }, (_, i) => (i % 2 ? 0.1 : -0.1))];

  it('replaces the machine lines and keeps what the user wrote', async () => {
    const h = harness({ decode }, (shell) => shell.on('transcribe_chunk', { text: 'we ship on friday', words: [] }));
    await opened(h);
    await h.controller.work.retranscribe('s0');
    await settle(60);
    const entries = h.controller.st().sections[0].entries;
    expect(entries.map((e) => [e.text, e.src ?? 'typed'])).toEqual([
      ['we ship on friday', 'redo'],
      ['my own note', 'typed'],
    ]);
    expect(h.controller.st().retranscribeError).toBeNull();
  });

  // The window's decoder drops the last coder frame of a converted recording (up to 64 ms):
  // the vault decodes it there, so the end of the section's last word is heard again.
  it('in the window, transcribes the converted recording as the vault decodes it', async () => {
    const whole = encodeWav(Int16Array.from({ length: 16000 * 3 }, (_, i) => (i % 2 ? 3000 : -3000)));
    const decoded: Uint8Array[] = [];
    const h = harness({ decode: async (b) => (decoded.push(b), decode()) }, (shell) => shell.on('transcribe_chunk', { text: 'we ship on friday', words: [] }));
    h.vault.decodedAs.set(`${ID}/s0`, whole);
    await opened(h);
    await h.controller.work.retranscribe('s0');
    await settle(60);
    expect(h.calls('vault_load_audio')).toEqual([{ id: ID, section: 's0', decoded: true }]);
    expect(decoded.map((b) => Array.from(b))).toEqual([Array.from(whole)]);
    expect(h.controller.st().sections[0].entries[0].text).toBe('we ship on friday');
  });

  it('after a line was given to a speaker, keeps one copy of it with that speaker and marks the summary stale', async () => {
    const words = [
      ['we', 1950],
      ['ship', 2400],
      ['on', 2700],
      ['friday', 3100],
    ].map(([w, t]) => ({ w, t0: t, t1: (t as number) + 200 }));
    const h = harness({ decode }, (shell) => shell.on('transcribe_chunk', { text: 'we ship on friday', words }));
    const given = { id: 1, speakerId: 'sp-1', text: 'we ship friday', at: 2, src: 'mic' as const, edited: true as const, words: [2, 2.4, 2.9].map((t, i) => ({ w: ['we', 'ship', 'friday'][i], t })) };
    const doc = stored();
    doc.sections[0] = { ...doc.sections[0], entries: [given, ...doc.sections[0].entries.slice(1)], summary: { text: 'They ship on Friday.', actions: [] } };
    await opened(h, doc);
    expect(h.controller.st().refinement).toBeNull();

    await h.controller.work.retranscribe('s0');
    await settle(60);
    const s = h.controller.st();
    expect(s.sections[0].entries.map((e) => [e.speakerId, e.text])).toEqual([
      ['sp-1', 'we ship on friday'],
      ['you', 'my own note'],
    ]);
    expect(s.refinement?.oldSummaries).toEqual(['s0']);
    expect(summaryState({ sections: s.sections, speakers: s.speakers, refinement: s.refinement ?? undefined }, 's0')).toBe('stale');
  });

  it('writes nothing when the machine lines changed meanwhile', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const h = harness({ decode }, (shell) => shell.on('transcribe_chunk', () => new Promise((r) => (answer = r))));
    await opened(h);
    const job = h.controller.work.retranscribe('s0');
    await settle(60);
    await h.controller.voices.applyFlow('s0', { items: [], shown: [2], newSpeakers: [] });
    answer({ text: 'fresh', words: [] });
    await job;
    expect(h.controller.st().sections[0].entries.map((e) => e.text)).toEqual(['we ship friday', 'my own note']);
    expect(h.controller.st().retranscribeError?.message).toBe('The transcript of this section changed while the Ossler worked. The Ossler did not replace it. Try again.');
  });

  it('is refused while the improve-transcript pipeline runs for the session', async () => {
    const running: PipelinePort = { ...idlePipeline, isRunning: () => true };
    const h = harness({ decode, pipeline: () => running });
    await opened(h);
    await h.controller.work.retranscribe('s0');
    expect(h.calls('vault_load_audio')).toEqual([]);
    expect(h.controller.st().retranscribing).toEqual([]);
    // Edits of machine lines wait as well; typed lines stay editable.
    await h.controller.voices.editEntryText('s0', 1, 'changed');
    await h.controller.voices.editEntryText('s0', 3, 'my changed note');
    expect(h.controller.st().sections[0].entries.map((e) => e.text)).toEqual(['we ship friday', 'agreed', 'my changed note']);
  });
});

describe('a section transcribed again while the user merges two speakers', () => {
  const decode = async () => [Float32Array.from({ length: 16000 * 3 }, (_, i) => (i % 2 ? 0.1 : -0.1))];
  // Bo was tapped for the whole section; while the job runs the user names Bo "Ana", which
  // folds Bo into Ana. The new lines must go to Ana, not to a speaker that no longer exists.
  const withBo = () =>
    stored({
      speakers: [...stored().speakers, { id: 'sp-2', name: 'Bo', seed: 37 }],
      segments: [{ from: 0, to: 40, sectionId: 's0', speakerId: 'sp-2', tapped: true }],
    });
  it.each<[string, (h: Harness) => Promise<unknown>]>([
    ['re-transcription', (h) => h.controller.work.retranscribe('s0')],
    ['refine', (h) => h.controller.work.refineSection('s0', ID)],
  ])('%s', async (_n, run) => {
    let answer: (v: unknown) => void = () => undefined;
    const h = harness({ decode, refineSettings: () => ({ provider: 'local', auto: true }) }, (shell) =>
      shell.on('transcribe_chunk', () => new Promise((r) => (answer = r))),
    );
    await opened(h, withBo());
    const job = run(h);
    await settle(60);
    await h.controller.voices.renameSpeaker('sp-2', 'Ana');
    expect(h.controller.st().speakers.map((s) => s.id)).toEqual(['you', 'sp-1']);
    answer({ text: 'we ship on friday', words: [] });
    await job;
    await settle(60);
    const s = h.controller.st();
    const fresh = s.sections[0].entries.filter((e) => e.text === 'we ship on friday');
    expect(fresh).toHaveLength(1);
    expect(fresh[0].speakerId).toBe('sp-1');
  });
});

describe('refining a section', () => {
  const decode = async () => [Float32Array.from({ length: 16000 * 3 }, (_, i) => (i % 2 ? 0.1 : -0.1))];

  it.each([
    ['no model of its own: the live model (no model named)', { provider: 'local' as const, auto: true }, undefined],
    ['a chosen model: that one', { provider: 'local' as const, auto: true, localModel: '/m/large.gguf' }, '/m/large.gguf'],
  ])('transcribes with %s', async (_n, settings, model) => {
    const h = harness({ decode, refineSettings: () => settings }, (shell) => shell.on('transcribe_chunk', { text: 'we ship on friday', words: [] }));
    const transcribe = vi.spyOn(h.controller.bridge, 'transcribe');
    await opened(h);
    expect(await h.controller.work.refineSection('s0', ID)).not.toBeNull();
    expect(transcribe.mock.calls.map((c) => c[2])).toEqual(transcribe.mock.calls.map(() => model));
    expect(transcribe).toHaveBeenCalled();
    expect(h.controller.st().refineError).toBeNull();
  });

  // The user sees that nothing was replaced, as after re-transcribing, and why.
  it('tells that it wrote nothing when the machine lines changed meanwhile', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const h = harness({ decode, refineSettings: () => ({ provider: 'local', auto: true }) }, (shell) =>
      shell.on('transcribe_chunk', () => new Promise((r) => (answer = r))),
    );
    await opened(h);
    const job = h.controller.work.refineSection('s0', ID);
    await settle(60);
    await h.controller.voices.applyFlow('s0', { items: [], shown: [2], newSpeakers: [] });
    answer({ text: 'fresh', words: [] });
    expect(await job).toBeNull();
    expect(h.controller.st().sections[0].entries.map((e) => e.text)).toEqual(['we ship friday', 'my own note']);
    expect(h.controller.st().refineError?.message).toBe('The transcript of this section changed while the Ossler worked. The Ossler did not replace it. Try again.');
  });

  it.each([
    ['the live model works', { ready: true }, {}, 1],
    ['no speech model works', { ready: false, hint: 'The Ossler has no speech model.' }, {}, 0],
    ['no live model, but one chosen for it', { ready: false, hint: 'The Ossler has no speech model.' }, { localModel: '/m/large.gguf' }, 1],
  ])('at the end of a section, transcribes again only when a model can: %s', async (_n, engine, more, runs) => {
    const h = harness({ decode, refineSettings: () => ({ provider: 'local', auto: true, ...more }) }, (shell) =>
      shell.on('engine_status', engine).on('transcribe_chunk', { text: 'we ship on friday', words: [] }),
    );
    await opened(h);
    await h.controller.refreshEngine();
    const refine = vi.spyOn(h.controller.work, 'refineSection');
    await h.controller.work.endOfSection(ID, 's0', 0);
    expect(refine).toHaveBeenCalledTimes(runs);
  });
});

describe('the end of a meeting', () => {
  const words = (state: string, usable = false) => ({ id: 'words.transcribe-2', kind: 'words', state, usable });
  const separator = { id: 'diarizer.community-1', kind: 'diarizer', state: 'unsupported', usable: false };
  it.each([
    ['a words model is usable', [words('ready', true), separator], true],
    ['a words model can be installed', [words('not_installed'), separator], true],
    ['the plugin list cannot be read', null, true],
    ['neither a words model nor the separator can run here', [words('unsupported'), separator], false],
    ['no improvement plugin at all', [], false],
    ['the program stopped answering', null, false, { ready: false, hint: 'The Ossler did not answer.', unreachable: true }],
  ])('starts the improve-transcript pipeline when recordings were stored: %s', async (_n, plugins, starts, engine?: EngineStatus) => {
    const started: string[] = [];
    const pipe: PipelinePort = { ...idlePipeline, startPipeline: async (id) => void started.push(id) };
    const h = harness({ pipeline: () => pipe }, (shell) => shell.on('plugin_list', plugins === null ? { reject: 'no answer' } : { plugins }));
    h.controller.newMeeting();
    h.controller.begin();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    h.mic.pcm(1);
    vi.advanceTimersByTime(1000);
    if (engine) {
      vi.spyOn(h.controller.bridge, 'engineStatus').mockResolvedValue(engine);
      await h.controller.refreshEngine();
    }
    await h.controller.endMeeting();
    await settle(80);
    expect(started).toEqual(starts ? [h.controller.st().sessionId] : []);
  });
});

describe('the voices panel', () => {
  const withVoice = (): SessionDoc =>
    stored({
      speakers: [
        { id: 'you', name: 'You', seed: 31 },
        { id: 'diar-a', name: 'Voice 1', seed: 40, auto: true },
      ],
      sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'diar-a', text: 'hello there', at: 2, src: 'mic', diar: 'a' }] }],
      refinement: { results: 'r1', turns: [{ start: 0, end: 5, voice: 'a', channel: 'mono' }], turnsFrom: 't1', voices: { 'diar-a': ['a'] } },
    });

  it.each([
    ['a change that reaches the vault is saved', null, [{ voiceId: 'diar-a', name: 'Mia' }], 'saved'],
    ['a change whose write fails is not reported as saved', 'disk is full', [{ voiceId: 'diar-a', name: 'Mia' }], 'notSaved'],
    ['no change', null, [], 'nothing'],
  ] as const)('%s', async (_n, failure, assignments, outcome) => {
    const h = harness();
    await opened(h, withVoice());
    h.vault.failWrites = failure;
    expect(await h.controller.voices.commitVoicePanel({ splits: [], assignments: [...assignments] })).toBe(outcome);
    if (outcome !== 'nothing') expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['You', 'Mia']);
    if (outcome === 'saved') expect(h.vault.doc(ID)?.voicesNamed).toBe(true);
  });

  it('saves a voice split into the voices its turns found', async () => {
    const h = harness();
    await opened(h, withVoice());
    const turns: Turn[] = [
      { start: 0, end: 2, voice: 'x', channel: 'mono' },
      { start: 2, end: 5, voice: 'y', channel: 'mono' },
    ];
    expect(await h.controller.voices.commitVoicePanel({ splits: [{ voiceId: 'diar-a', turns }], assignments: [] })).toBe('saved');
    expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['You', 'Voice 1a', 'Voice 1b']);
  });

  it('keeps the name of a named voice it split as a suggestion for the child that speaks most', async () => {
    const h = harness();
    const doc = withVoice();
    doc.speakers[1] = { id: 'voice-1', name: 'Ben', seed: 40 };
    doc.sections[0].entries[0].speakerId = 'voice-1';
    doc.refinement = { ...(doc.refinement as NonNullable<SessionDoc['refinement']>), voices: { 'voice-1': ['a'] } };
    await opened(h, doc);
    const turns: Turn[] = [
      { start: 0, end: 4, voice: 'x', channel: 'mono' },
      { start: 4, end: 5, voice: 'y', channel: 'mono' },
    ];
    expect(await h.controller.voices.commitVoicePanel({ splits: [{ voiceId: 'voice-1', turns }], assignments: [] })).toBe('saved');
    const s = h.controller.st();
    expect(s.speakers.map((x) => x.name)).toEqual(['You', 'Ben', 'Ben (1)', 'Ben (2)']);
    const top = s.speakers[2].id;
    expect(s.refinement?.suggestions).toEqual({ [top]: { speakerId: 'voice-1', name: 'Ben' } });
    expect(h.vault.doc(ID)?.refinement?.suggestions).toEqual({ [top]: { speakerId: 'voice-1', name: 'Ben' } });
  });

  it('is locked while the pipeline runs for the session', async () => {
    const running: PipelinePort = { ...idlePipeline, isRunning: () => true };
    const h = harness({ pipeline: () => running });
    await opened(h, withVoice());
    expect(await h.controller.voices.commitVoicePanel({ assignments: [{ voiceId: 'diar-a', name: 'Mia' }] })).toBe('locked');
  });
});

describe('the engine state once the program answers again', () => {
  it('is asked again when a live window is transcribed after the program did not answer', async () => {
    const h = harness({}, (shell) => shell.on('transcribe_chunk', { text: 'hello', words: [] }));
    await settle();
    const status = vi
      .spyOn(h.controller.bridge, 'engineStatus')
      .mockResolvedValueOnce({ ready: false, hint: 'The Ossler did not answer.', unreachable: true })
      .mockResolvedValue({ ready: true, model: '/m.gguf' });
    await h.controller.refreshEngine();
    expect(h.controller.st().engine?.unreachable).toBe(true);
    const live = h.controller as unknown as { transcribeWindow(wav: Uint8Array, lang: string): Promise<unknown> };
    await live.transcribeWindow(new Uint8Array(44), 'en');
    await settle();
    expect(status).toHaveBeenCalledTimes(2);
    expect(h.controller.st().engine).toEqual({ ready: true, model: '/m.gguf' });
    // While it works, a window does not ask again.
    await live.transcribeWindow(new Uint8Array(44), 'en');
    await settle();
    expect(status).toHaveBeenCalledTimes(2);
  });
});

describe('the engine state when a save fails', () => {
  it('is asked again, so that a program that stopped answering is shown as gone', async () => {
    const h = harness();
    await settle();
    await opened(h);
    const status = vi.spyOn(h.controller.bridge, 'engineStatus').mockResolvedValue({ ready: false, hint: 'The Ossler did not answer.', unreachable: true });
    h.vault.failWrites = 'The Ossler did not answer.';
    h.controller.setTitle('Weekly');
    vi.advanceTimersByTime(3000);
    await settle(60);
    expect(h.controller.st().saveFailures.length).toBe(1);
    expect(status).toHaveBeenCalled();
    expect(h.controller.st().engine?.unreachable).toBe(true);
  });
});

describe('re-transcriptions of the sections of a meeting that ended', () => {
  const decode = async () => [Float32Array.from({ length: 16000 * 3 }, (_, i) => (i % 2 ? 0.1 : -0.1))];
  const sections = ['s0', 's1', 's2', 's3'];
  const ended = (): SessionDoc =>
    stored({
      elapsed: 80,
      sections: sections.map((id, i) => ({ id, title: `Part ${i + 1}`, entries: [{ id: i + 1, speakerId: 'you', text: `line ${i + 1}`, at: i * 20 + 2, src: 'mic' }] })),
      segments: sections.map((id, i) => ({ from: i * 20, to: i * 20 + 20, sectionId: id, speakerId: 'you', tapped: false })),
      audio: sections,
      audioRanges: Object.fromEntries(sections.map((id, i) => [id, [{ from: i * 20, to: i * 20 + 20 }]])),
    });

  /** The program over HTTP: it keeps every transcription open until the test answers it. */
  function program() {
    const open: Array<(r: RouteReply) => void> = [];
    const server = new FakeServer()
      .on('GET /api/vault', { json: { md: null, sidecar: JSON.stringify(ended()) } })
      .on('GET /api/vault/audio', { bytes: new Uint8Array([1, 2, 3, 4]) })
      .on('PUT /api/vault', { json: true })
      .on('GET /api/transcribe', { json: { ready: true } })
      .on('POST /api/transcribe', () => new Promise<RouteReply>((answer) => open.push(answer)));
    return { server, open };
  }

  const refining = { refineSettings: () => ({ provider: 'local' as const, auto: true }), decode };

  /** Each section's work at once, as the end of a meeting starts it, or as clicks on each section's button do. */
  const starts = {
    'at the end of the meeting': async (h: Harness) => {
      await h.controller.refreshEngine();
      return sections.map((id) => h.controller.work.endOfSection(ID, id, 0));
    },
    'from the buttons': async (h: Harness) => {
      expect(await h.controller.openSession(ID)).toBe(true);
      return sections.map((id) => h.controller.work.retranscribe(id));
    },
  };

  it.each([
    ['browser', 'at the end of the meeting'],
    ['hosted', 'at the end of the meeting'],
    ['browser', 'from the buttons'],
  ] as const)('in the %s view, started %s, go to the program one at a time', async (mode, how) => {
    const p = program();
    const h = harness({ ...refining, bridge: createPlatformBridge(fakeDeps(mode, null, p.server)) });
    const jobs = await starts[how](h);
    const sent: number[] = [];
    for (let i = 0; i < sections.length; i++) {
      await settle(200);
      sent.push(p.open.length);
      // A failed piece gives its place back as an answered one does.
      p.open.shift()?.(i === 1 ? { status: 503, text: 'busy' } : { json: { text: `fresh ${i}`, words: [] } });
    }
    await Promise.all(jobs);
    expect(sent).toEqual([1, 1, 1, 1]);
    expect(p.server.calls.filter((c) => c.method === 'POST' && c.path.startsWith('/api/transcribe')).length).toBe(4);
  });

  it('in the browser view, a live window is sent while a re-transcription waits for the program', async () => {
    const p = program();
    const h = harness({ ...refining, bridge: createPlatformBridge(fakeDeps('browser', null, p.server)) });
    await h.controller.refreshEngine();
    for (const id of sections) void h.controller.work.endOfSection(ID, id, 0);
    await settle(200);
    const live = h.controller as unknown as { transcribeWindow(wav: Uint8Array, lang: string): Promise<unknown> };
    void live.transcribeWindow(new Uint8Array(44), 'en');
    await settle(60);
    expect(p.open.length).toBe(2);
  });

  it('in the desktop window all go to the program at once', async () => {
    const open: Array<() => void> = [];
    const h = harness(refining, (shell) => shell.on('transcribe_chunk', () => new Promise((r) => open.push(() => r({ text: 'fresh', words: [] })))));
    h.vault.put(ended());
    for (const id of sections) h.vault.sessions.get(ID)?.audio.set(id, new Uint8Array([1, 2, 3, 4]));
    await h.controller.refreshEngine();
    for (const id of sections) void h.controller.work.endOfSection(ID, id, 0);
    await settle(200);
    expect(open.length).toBe(4);
  });
});
