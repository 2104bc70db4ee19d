import { describe, expect, it } from 'vitest';
import { readRefineRecord, type RefineRecord, writeRefineRecord, emptyRecord } from './record';
import { DIARIZER, gate, harness, until, WORDS_PLUGIN, type Harness } from './testing/backend';
import { callDoc, running, SESSION_KEY, SPEAKERS_DONE, say, turn, WORDS_DONE } from './testing/session';
import { stepProgressText } from './view';
import { nameSpeaker } from '../voices/edits';

const lines = (h: Harness) => h.sessions.get('sess').sections.map((s) => s.entries.map((e) => `${e.speakerId}|${e.src ?? ''}|${e.text}`));
const stored = (h: Harness): RefineRecord => readRefineRecord(h.backend.records.get('sess')) as RefineRecord;

function start(h: Harness, over = {}, record?: RefineRecord) {
  h.auto.on = false;
  h.sessions.put(callDoc(over));
  if (record) h.backend.records.set('sess', writeRefineRecord(record));
}

// A cut of section s0 stored during the meeting, as the recorder hands it over for its words.
const cut = (over: Partial<Parameters<Harness['pipeline']['startMidMeetingWords']>[0]> = {}) => ({
  sessionId: 'sess',
  sectionId: 's0',
  ranges: [{ from: 0, to: 20 }],
  lang: 'de',
  attached: false,
  stored: Promise.resolve(),
  generation: () => 4 as number | null | undefined,
  ...over,
});

describe('improve-transcript run', () => {
  it('times the words, separates the speakers, merges both and stores the record', async () => {
    const h = harness();
    start(h);
    h.backend.script = { words: [[running(0.5, 1), WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    await h.pipeline.startPipeline('sess');

    const [words, speakers] = h.backend.jobs.map((j) => j.req);
    expect(words).toEqual({
      sessionId: 'sess',
      steps: ['words'],
      sections: [
        { sectionId: 's0', ranges: [{ from: 0, to: 20 }] },
        { sectionId: 's1', ranges: [{ from: 20, to: 40 }] },
      ],
      channel: 'stereo',
      lang: 'auto',
      wordsPluginId: 'words-1',
    });
    expect(speakers).toMatchObject({ steps: ['diarize'], channel: 'stereo', sections: words.sections });
    expect(speakers).not.toHaveProperty('maxVoices');
    expect(lines(h)).toEqual([
      ['you|refine|hello there my friend', 'sp-1|refine|good to see you'],
      ['you|refine|let us begin', 'you||A note I typed.'],
    ]);
    const doc = h.sessions.get('sess');
    const record = stored(h);
    expect(record).toMatchObject({
      words: { status: 'done', pluginId: 'words-1', pluginVersion: '2.0' },
      speakers: { status: 'done', pluginId: 'diar-1', pluginVersion: '1.1' },
      sectionAudioKey: { s0: '0.00-20.00', s1: '20.00-40.00' },
      turnsAudioKey: SESSION_KEY,
      voices: 2,
      sectionLayout: { s0: 'stereo', s1: 'stereo' },
    });
    expect(doc.refinement).toMatchObject({ results: record.results, turnsFrom: record.turnsId, voices: { you: ['A'], 'sp-1': ['B'] } });
    expect(doc.updatedAt).toBe('2023-11-14T22:13:20.000Z');
    expect(h.pipeline.stateOf('sess')).toMatchObject({ running: false, combining: 'done', canContinue: false, error: null, voices: 2 });
    expect(h.pipeline.sectionRevision('sess', 's0')).toBe(1);
    expect(h.finished).toEqual([{ id: 'sess', unnamed: false }]);
  });

  it('shows the progress of a running step', async () => {
    const h = harness();
    start(h);
    h.backend.script = { words: [[running(0.5, 1), running(0.5, 1), WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    const texts = new Set<string>();
    const run = h.pipeline.startPipeline('sess');
    await until(() => {
      const t = stepProgressText(h.pipeline.stateOf('sess')?.words ?? { status: 'pending' });
      if (t) texts.add(t);
      return !h.pipeline.isRunning('sess');
    });
    await run;
    expect(texts).toContain('50% (1 of 2 sections)');
    expect(h.views.some((v) => v.running && v.jobId === 'job-1')).toBe(true);
  });

  type Case = [
    name: string,
    words: Record<string, unknown>[],
    speakers: Record<string, unknown>[] | null,
    expected: {
      words: string;
      speakers: string;
      error?: string | null;
      canContinue: boolean;
      merged: boolean;
      sectionErrors?: Record<string, string>;
    },
  ];
  const cases: Case[] = [
    [
      'a section the words step could not read',
      [{ ...WORDS_DONE, state: 'done', sectionWords: { s0: WORDS_DONE.sectionWords.s0 }, sectionErrors: { s1: 'The recording changed.' } }],
      [SPEAKERS_DONE],
      { words: 'done', speakers: 'done', canContinue: true, merged: true, sectionErrors: { s1: 'The recording changed.' } },
    ],
    [
      'a failed words job',
      [{ state: 'failed', error: 'The words model crashed.', words: { status: 'failed', error: 'The words model crashed.' } }],
      [SPEAKERS_DONE],
      { words: 'failed', speakers: 'done', canContinue: true, merged: true, sectionErrors: { s0: 'The words model crashed.', s1: 'The words model crashed.' } },
    ],
    [
      'a failed speaker job',
      [WORDS_DONE],
      [{ state: 'failed', error: 'parlsift exited with code 3.' }],
      { words: 'done', speakers: 'failed', error: 'parlsift exited with code 3.', canContinue: true, merged: false },
    ],
    [
      'a speaker job that failed without a reason',
      [WORDS_DONE],
      [{ state: 'done', speakers: { status: 'failed' } }],
      { words: 'done', speakers: 'failed', error: 'The speaker separation did not finish. Try again.', canContinue: true, merged: false },
    ],
    ['a words job the back end cancelled', [running(0.2, 0), { state: 'cancelled' }], null, { words: 'pending', speakers: 'pending', canContinue: true, merged: false }],
    ['a speaker job the back end cancelled', [WORDS_DONE], [{ state: 'cancelled' }], { words: 'done', speakers: 'pending', canContinue: true, merged: false }],
    ['a status in no known state', [{ state: 'weird' }], [SPEAKERS_DONE], { words: 'failed', speakers: 'done', canContinue: true, merged: true }],
  ];

  it.each(cases)('ends %s as the record says', async (_name, words, speakers, expected) => {
    const h = harness();
    start(h);
    h.backend.script = { words: [words], diarize: speakers ? [speakers] : [] };
    await h.pipeline.startPipeline('sess');

    expect(h.backend.started('diarize')).toHaveLength(speakers ? 1 : 0);
    const record = stored(h);
    expect(record.words.status).toBe(expected.words);
    expect(record.speakers.status).toBe(expected.speakers);
    if (expected.sectionErrors) expect(record.sectionErrors).toEqual(expected.sectionErrors);
    const view = h.pipeline.stateOf('sess');
    expect(view).toMatchObject({ running: false, canContinue: expected.canContinue, combining: expected.merged ? 'done' : 'pending' });
    if (expected.error !== undefined) expect(view?.error).toBe(expected.error);
    expect(h.sessions.get('sess').refinement !== undefined).toBe(expected.merged);
    expect(h.finished).toHaveLength(expected.merged ? 1 : 0);
  });

  it('drops the answer of a job the user cancelled while it ran', async () => {
    const h = harness();
    start(h);
    const late = gate<Record<string, unknown>>();
    h.backend.script = { words: [[running(0.3, 0), () => late.promise]] };
    const run = h.pipeline.startPipeline('sess');
    await until(() => (h.backend.jobs[0]?.polls ?? 0) >= 2);
    h.pipeline.cancel('sess');
    expect(h.pipeline.stateOf('sess')).toMatchObject({ running: false, canContinue: true });
    expect(h.backend.cancels).toEqual(['job-1']);
    late.open(WORDS_DONE);
    await run;

    expect(h.sessions.commits).toBe(0);
    expect(h.backend.started('diarize')).toHaveLength(0);
    expect(stored(h).words.status).toBe('pending');
    expect(stored(h).sectionWords).toEqual({});
    expect(h.pipeline.isRunning('sess')).toBe(false);
  });

  it('finishes saving the merged document before a cancel takes effect', async () => {
    const h = harness();
    start(h);
    h.backend.script = { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    const saving = gate<void>();
    h.sessions.beforeCommit = () => saving.promise;
    const run = h.pipeline.startPipeline('sess');
    await until(() => h.pipeline.stateOf('sess')?.combining === 'running' && h.backend.saved.length >= 3);
    h.pipeline.cancel('sess');
    expect(h.pipeline.isRunning('sess')).toBe(true);
    saving.open();
    await run;
    expect(h.sessions.commits).toBe(1);
    expect(h.pipeline.stateOf('sess')).toMatchObject({ running: false, canContinue: true, combining: 'done' });
    expect(h.finished).toEqual([]);
  });

  it('runs only the speaker step again when a section was cut again after the turns', async () => {
    const h = harness();
    const words = { s0: WORDS_DONE.sectionWords.s0, s1: WORDS_DONE.sectionWords.s1 } as unknown as RefineRecord['sectionWords'];
    start(h, {}, {
      ...emptyRecord(),
      words: { status: 'done' },
      speakers: { status: 'done' },
      sectionWords: words,
      sectionAudioKey: { s0: '0.00-20.00', s1: '20.00-40.00' },
      turns: [turn('A', 0.5, 3, 'mic')],
      turnsId: 'old',
      turnsAudioKey: 's0:0.00-18.00|s1:20.00-40.00',
      sectionLayout: { s0: 'stereo', s1: 'stereo' },
    });
    h.backend.script = { diarize: [[SPEAKERS_DONE]] };
    await h.pipeline.startPipeline('sess');

    expect(h.backend.jobs.map((j) => j.req.steps[0])).toEqual(['diarize']);
    expect(stored(h)).toMatchObject({ turnsAudioKey: SESSION_KEY, sectionWords: { s1: expect.any(Array) } });
    expect(lines(h)[0][0]).toBe('you|refine|hello there my friend');
  });

  it('repeats only what is missing when continued', async () => {
    const h = harness();
    start(h);
    h.backend.script = {
      words: [[{ ...WORDS_DONE, sectionWords: { s0: WORDS_DONE.sectionWords.s0 }, sectionErrors: { s1: 'The recording changed.' } }], [WORDS_DONE]],
      diarize: [[SPEAKERS_DONE]],
    };
    await h.pipeline.startPipeline('sess');
    await h.pipeline.startPipeline('sess', { retryStep: 'words' });

    const [, again] = h.backend.started('words');
    expect(again.req.sections?.map((s) => s.sectionId)).toEqual(['s1']);
    expect(h.backend.started('diarize')).toHaveLength(1);
    expect(stored(h).sectionErrors).toEqual({});
    expect(h.pipeline.stateOf('sess')?.canContinue).toBe(false);
  });

  it('changes nothing for a session without recordings', async () => {
    const h = harness();
    start(h, { audio: [], audioRanges: undefined });
    await h.pipeline.startPipeline('sess');
    expect(h.backend.shell.calls.filter((c) => c.cmd.startsWith('refine_') || c.cmd === 'vault_save_refine')).toEqual([]);
    expect(h.sessions.commits).toBe(0);
    expect(h.pipeline.stateOf('sess')).toMatchObject({ running: false, canContinue: false });
  });

  it('takes the speakers of a meeting room from the meeting and still merges the words', async () => {
    const h = harness();
    const d = callDoc();
    d.sections[0].entries[1] = { ...d.sections[0].entries[1], src: 'room' };
    start(h, { sections: d.sections });
    h.backend.script = { words: [[WORDS_DONE]] };
    await h.pipeline.startPipeline('sess');

    expect(h.backend.started('diarize')).toHaveLength(0);
    expect(stored(h).speakers).toEqual({ status: 'skipped', detail: 'The speakers come from the hosted meeting.' });
    expect(h.pipeline.stateOf('sess')?.missingPlugins).toEqual([]);
    expect(h.sessions.get('sess')).toMatchObject({ attached: true, refinement: { turns: [] } });
    expect(lines(h)[1][0]).toBe('you|refine|let us begin');
  });

  it.each([
    ['no plugins', { plugins: [], recommendedWordsPlugin: null }, ['words', 'speakers'], 'The words model is not installed.', 'The speaker separator is not installed.'],
    ['an unreadable list', null, ['words', 'speakers'], 'The words model is not installed.', 'The speaker separator is not installed.'],
    [
      'a separator this machine cannot run',
      { plugins: [WORDS_PLUGIN, { ...DIARIZER, usable: false, state: 'unsupported', unsupportedReason: 'Needs a newer system.' }] },
      [],
      undefined,
      'Needs a newer system.',
    ],
  ])('skips the steps it has no plugin for: %s', async (_name, plugins, missing, wordsDetail, speakersDetail) => {
    const h = harness();
    start(h);
    h.backend.plugins = plugins;
    h.backend.script = { words: [[WORDS_DONE]] };
    await h.pipeline.startPipeline('sess');

    expect(h.backend.started('diarize')).toHaveLength(0);
    const view = h.pipeline.stateOf('sess');
    expect(view?.missingPlugins).toEqual(missing);
    expect(view?.words.detail).toBe(wordsDetail);
    expect(view?.speakers).toEqual({ status: 'skipped', detail: speakersDetail });
  });

  it('joins a run already going instead of starting a second one', async () => {
    const h = harness();
    start(h);
    h.backend.script = { words: [[running(0.1, 0), WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    const a = h.pipeline.startPipeline('sess');
    const b = h.pipeline.startPipeline('sess');
    expect(b).toBe(a);
    await a;
    expect(h.backend.started('words')).toHaveLength(1);
  });

  it('saves a step that runs as pending', async () => {
    const h = harness();
    start(h);
    const hold = gate<Record<string, unknown>>();
    h.backend.script = { words: [[WORDS_DONE]], diarize: [[() => hold.promise]] };
    const run = h.pipeline.startPipeline('sess');
    await until(() => h.backend.saved.length > 0 && h.pipeline.stateOf('sess')?.speakers.status === 'running');
    const record = h.pipeline.recordOf('sess') as RefineRecord;
    const written = readRefineRecord(writeRefineRecord({ ...record, speakers: { status: 'running' } }));
    expect(written?.speakers).toEqual({ status: 'pending' });
    hold.open(SPEAKERS_DONE);
    await run;
  });

  it('shows an unexpected failure, keeps the record and can continue', async () => {
    const h = harness();
    start(h);
    h.backend.failStart = 'The Ossler could not start this task. Try again.';
    await h.pipeline.startPipeline('sess');
    expect(h.pipeline.stateOf('sess')).toMatchObject({ error: 'The Ossler could not start this task. Try again.', canContinue: true, running: false });
    // The words step that could not start no longer shows as running.
    expect(h.pipeline.stateOf('sess')?.words.status).toBe('pending');
    expect(h.backend.saved).toHaveLength(1);
  });

  it('marks a record it could not save, retries it before closing and can give it up', async () => {
    const h = harness();
    start(h);
    h.backend.failSaves = true;
    h.backend.script = { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    await h.pipeline.startPipeline('sess');
    expect(h.pipeline.stateOf('sess')).toMatchObject({ notSaved: true, canContinue: true, combining: 'pending' });
    expect(h.sessions.commits).toBe(0);
    expect(h.pipeline.holdsWork()).toBe(true);

    expect(await h.pipeline.saveAndCancelAll()).toBe(false);
    h.backend.failSaves = false;
    expect(await h.pipeline.saveAndCancelAll()).toBe(true);
    expect(stored(h).turns).toHaveLength(3);
    expect(h.pipeline.holdsWork()).toBe(false);

    h.backend.failSaves = true;
    await h.pipeline.startPipeline('sess', { forceWords: true });
    expect(h.pipeline.unsaved()).toBe(true);
    h.pipeline.discardUnsaved();
    expect(h.pipeline.unsaved()).toBe(false);
    expect(h.pipeline.stateOf('sess')?.notSaved).toBe(false);
  });

  it('asks for as many voices as the room lists people', async () => {
    const h = harness();
    start(h, {
      mode: 'room',
      speakers: [
        { id: 'you', name: 'Me', seed: 31 },
        { id: 'sp-1', name: 'Anna', seed: 34 },
        { id: 'sp-2', name: 'Ben', seed: 37 },
      ],
    });
    h.backend.script = { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    await h.pipeline.startPipeline('sess');
    expect(h.backend.started('diarize')[0].req.maxVoices).toBe(3);
  });

  it('sends the generations of the stored recordings with each job', async () => {
    const h = harness({ audioGenerations: () => ({ s0: 7, s1: 9, other: 1 }) });
    start(h);
    h.backend.script = { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    await h.pipeline.startPipeline('sess');
    expect(h.backend.jobs.map((j) => j.req.audioGenerations)).toEqual([
      { s0: 7, s1: 9 },
      { s0: 7, s1: 9 },
    ]);
  });

  it('restores the view of a session from its stored record', async () => {
    const h = harness();
    start(h, {}, {
      ...emptyRecord(),
      words: { status: 'failed', error: 'The words model crashed.' },
      speakers: { status: 'done' },
      sectionWords: { s0: say('hello', 1, 'mic', 's0') as never },
      results: 'r2',
      voices: 3,
    });
    const record = await h.pipeline.hydrateSession('sess');
    expect(record.results).toBe('r2');
    expect(h.pipeline.stateOf('sess')).toMatchObject({
      running: false,
      combining: 'pending',
      voices: 3,
      error: 'The words model crashed.',
      canContinue: true,
    });
  });
});

describe('words during the meeting', () => {
  it('times the words of a stored cut and keeps them in the record', async () => {
    const h = harness();
    start(h);
    h.backend.script = { words: [[WORDS_DONE]] };
    await h.pipeline.startMidMeetingWords(cut());
    expect(h.backend.jobs[0].req).toEqual({
      sessionId: 'sess',
      steps: ['words'],
      sections: [{ sectionId: 's0', ranges: [{ from: 0, to: 20 }] }],
      channel: 'stereo',
      lang: 'de',
      wordsPluginId: 'words-1',
      live: true,
      audioGenerations: { s0: 4 },
    });
    expect(stored(h)).toMatchObject({ words: { status: 'done', pluginId: 'words-1', pluginVersion: '2.0' }, sectionAudioKey: { s0: '0.00-20.00' } });
    expect(stored(h).sectionWords.s1).toBeUndefined();
  });

  it.each([
    ['a cut without a generation', () => ({ generation: () => null })],
    ['an attached session', () => ({ attached: true })],
    ['a cut that was not stored', () => ({ stored: Promise.reject(new Error('disk full')) })],
  ])('does nothing for %s', async (_name, over) => {
    const h = harness();
    start(h);
    await h.pipeline.startMidMeetingWords(cut(over() as never));
    expect(h.backend.jobs).toHaveLength(0);
  });

  it('leaves out a generation that is not known', async () => {
    const h = harness();
    start(h);
    await h.pipeline.startMidMeetingWords(cut({ generation: () => undefined }));
    expect(h.backend.jobs[0].req).not.toHaveProperty('audioGenerations');
  });

  it('lets a newer cut of the section supersede an older one', async () => {
    const h = harness();
    start(h);
    const first = gate<void>();
    h.backend.script = { words: [[WORDS_DONE]] };
    const a = h.pipeline.startMidMeetingWords(cut({ stored: first.promise }));
    const b = h.pipeline.startMidMeetingWords(cut({ ranges: [{ from: 0, to: 21 }] }));
    first.open();
    await Promise.all([a, b]);
    expect(h.backend.jobs.map((j) => j.req.sections?.[0].ranges)).toEqual([[{ from: 0, to: 21 }]]);
  });

  it('does not keep the page from closing while a cut is still being stored', async () => {
    const h = harness();
    start(h);
    const never = gate<void>();
    const job = h.pipeline.startMidMeetingWords(cut({ stored: never.promise }));
    expect(h.pipeline.worksOn('sess')).toBe(true);
    expect(await h.pipeline.saveAndCancelAll()).toBe(true);
    await job;
    expect(h.backend.jobs).toHaveLength(0);
    expect(h.pipeline.isBusy()).toBe(false);
  });

  it('skips a section whose words fit the cut already', async () => {
    const h = harness();
    start(h);
    h.backend.script = { words: [[WORDS_DONE]] };
    await h.pipeline.startMidMeetingWords(cut());
    await h.pipeline.startMidMeetingWords(cut());
    expect(h.backend.jobs).toHaveLength(1);
  });
});

describe('a refine record that could not be read', () => {
  // What a full run stores: both sections timed and the speakers separated.
  async function fullRecord(): Promise<string> {
    const h = harness();
    start(h);
    h.backend.script = { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    await h.pipeline.startPipeline('sess');
    return h.backend.records.get('sess') as string;
  }
  const midMeeting = cut({ ranges: [{ from: 0, to: 19 }] });

  it.each([
    ['words timed during the meeting', (h: Harness) => {
      h.backend.script = { words: [[WORDS_DONE]] };
      return h.pipeline.startMidMeetingWords(midMeeting);
    }],
    ['an improvement run', (h: Harness) => h.pipeline.startPipeline('sess')],
    ['an improvement run after the session was shown', async (h: Harness) => {
      await h.pipeline.hydrateSession('sess').catch(() => undefined);
      await h.pipeline.startPipeline('sess');
    }],
  ])('is not written over by %s', async (_name, act) => {
    const before = await fullRecord();
    const h = harness();
    start(h);
    h.backend.records.set('sess', before);
    h.backend.failLoads = 1;
    await act(h);
    const kept = readRefineRecord(before) as RefineRecord;
    expect(stored(h).sectionWords).toEqual(kept.sectionWords);
    expect(stored(h).turns).toEqual(kept.turns);
  });

  it('ends an improvement run with the failure instead of starting from nothing', async () => {
    const h = harness();
    start(h);
    h.backend.records.set('sess', await fullRecord());
    h.backend.failLoads = 1;
    await h.pipeline.startPipeline('sess');
    expect(h.backend.jobs).toHaveLength(0);
    expect(h.pipeline.stateOf('sess')).toMatchObject({ running: false, canContinue: true });
    expect(h.pipeline.stateOf('sess')?.error).toBeTruthy();
  });
});

describe('voice jobs', () => {
  it('answers the last status of a finished job', async () => {
    const h = harness();
    h.backend.script = { split: [[{ state: 'running' }, { state: 'done', turns: [turn('x', 1, 2, 'sys')], voices: 2 }]] };
    const job = h.pipeline.startSplit('sess', { sessionId: 'sess', steps: ['split'], spans: [], channel: 'sys' });
    expect(h.pipeline.worksOn('sess')).toBe(true);
    const status = await job.result;
    expect(status).toMatchObject({ state: 'done', voices: 2, turns: [{ voice: 'x' }] });
    expect(h.pipeline.isBusy()).toBe(false);
  });

  it('cancels a running job and answers nothing', async () => {
    const h = harness();
    h.backend.script = { split: [[{ state: 'running' }]] };
    const job = h.pipeline.startSplit('sess', { sessionId: 'sess', steps: ['split'], spans: [], channel: 'sys' });
    await until(() => (h.backend.jobs[0]?.polls ?? 0) > 0);
    job.cancel();
    expect(await job.result).toBeNull();
    expect(h.backend.cancels).toEqual(['job-1']);
  });

  it('stops with every other job before closing', async () => {
    const h = harness();
    h.backend.script = { split: [[{ state: 'running' }]] };
    const job = h.pipeline.startSplit('sess', { sessionId: 'sess', steps: ['split'], spans: [], channel: 'sys' });
    await until(() => (h.backend.jobs[0]?.polls ?? 0) > 0);
    expect(await h.pipeline.saveAndCancelAll()).toBe(true);
    expect(await job.result).toBeNull();
  });
});

describe('improving again after the user named a voice', () => {
  const againCases: [string, Parameters<Harness['pipeline']['startPipeline']>[1], Record<string, unknown>[][]][] = [
    ['from the same speaker turns', undefined, []],
    [
      'from a new speaker separation with other labels',
      { forceSpeakers: true },
      [[{ ...SPEAKERS_DONE, turns: [turn('M', 0.5, 3, 'mic'), turn('N', 9.4, 12.1, 'sys'), turn('M', 21.5, 24, 'mic')] }]],
    ],
  ];
  it.each(againCases)('suggests the given name again for the voice that lost it, %s', async (_name, options, diarize) => {
    const h = harness();
    start(h, { speakers: [{ id: 'you', name: 'Me', seed: 31 }], segments: [] });
    h.backend.script = { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
    await h.pipeline.startPipeline('sess');
    const first = h.sessions.get('sess');
    const voice = first.speakers.find((s) => s.auto);
    expect(voice?.name).toBe('Voice 1');

    const named = nameSpeaker(
      { sections: first.sections, segments: first.segments, speakers: first.speakers, voices: first.refinement?.voices ?? {} },
      voice?.id as string,
      'Ben',
    );
    const draft = named?.draft as NonNullable<typeof named>['draft'];
    const refinement = first.refinement as NonNullable<typeof first.refinement>;
    h.sessions.put({ ...first, ...draft, voicesNamed: true, refinement: { ...refinement, voices: draft.voices } });
    expect(lines(h)[0]).toContain(`${named?.id}|refine|good to see you`);

    h.backend.script = { diarize };
    await h.pipeline.startPipeline('sess', options);
    const again = h.sessions.get('sess');
    const fresh = again.speakers.find((s) => s.auto);
    expect(again.sections[0].entries.find((e) => e.text === 'good to see you')?.speakerId).toBe(fresh?.id);
    expect(again.refinement?.suggestions).toEqual({ [fresh?.id as string]: { speakerId: named?.id, name: 'Ben' } });
  });
});
