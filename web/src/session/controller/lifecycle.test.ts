import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionDoc } from '../doc/types';
import { doc } from '../testing/fixtures';
import { harness, seed, settle, stored as storedSession, type Harness } from './testing/harness';
import { REVISED_MARK_MS } from './live';

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  vi.useRealTimers();
});

async function live(h: Harness, title = 'Q3 Planning'): Promise<string> {
  const c = h.controller;
  expect(c.newMeeting()).toBe(true);
  c.setTitle(title);
  c.begin();
  await settle();
  return c.st().sessionId as string;
}

async function listen(h: Harness): Promise<void> {
  await h.controller.toggleListening({ agreed: true });
  await settle();
}

describe('starting a meeting', () => {
  it.each([
    ['a title', 'Q3 Planning', 'Q3 Planning', /^2026-01-05-q3-planning-[0-9a-z]{4}$/],
    ['a blank title', '   ', 'Meeting', /^2026-01-05-meeting-[0-9a-z]{4}$/],
  ])('begin with %s', async (_name, typed, title, id) => {
    const h = harness();
    const sid = await live(h, typed);
    const s = h.controller.st();
    expect(s.phase).toBe('live');
    expect(s.title).toBe(title);
    expect(sid).toMatch(id);
    expect(s.active).toBe(true);
    expect(s.listening).toBe(false);
    expect(h.holds()).toEqual([false, true]);
    // Nothing captured or noted yet: nothing is written (a start whose
    // microphone fails leaves no empty meeting behind).
    vi.advanceTimersByTime(20_000);
    await settle();
    expect(h.vault.doc(sid)).toBeNull();
    // The first note saves the session: note and sidecar reach the vault.
    await h.controller.voices.addNote('s0', { speakerId: 'you', text: 'Agenda first', at: 0 }, 1);
    vi.advanceTimersByTime(2600);
    await settle();
    expect(h.vault.doc(sid)).toMatchObject({ id: sid, title, phase: 'live' });
  });

  it('keeps the lines in time order when a heard line comes after a note typed later', async () => {
    const h = harness();
    await live(h);
    // Typed at 1:06 while the line said at 1:02 is still being heard.
    await h.controller.voices.addNote('s0', { speakerId: 'you', text: 'Agenda first', at: 66 }, 1);
    h.controller.appendEntry('s0', 'you', 'The budget is capped', 62, 'mic');
    await h.controller.voices.addNote('s0', { speakerId: 'you', text: 'Then the plan', at: 70 }, 2);
    const entries = h.controller.st().sections.find((x) => x.id === 's0')?.entries ?? [];
    expect(entries.map((x) => [x.at, x.text])).toEqual([
      [62, 'The budget is capped'],
      [66, 'Agenda first'],
      [70, 'Then the plan'],
    ]);
  });

  it('refuses a new meeting while one is live and changes nothing', async () => {
    const h = harness();
    const sid = await live(h);
    expect(h.controller.newMeeting()).toBe(false);
    expect(h.controller.st()).toMatchObject({ phase: 'live', sessionId: sid });
  });

  it('asks whether everyone agreed before the first listening run of a session', async () => {
    const h = harness();
    await live(h);
    await h.controller.toggleListening();
    expect(h.controller.st().listenAsk).toEqual({ kind: 'agree', audience: 'remote' });
    expect(h.mic.starts).toBe(0);
    await h.controller.toggleListening({ agreed: true });
    await settle();
    expect(h.controller.st()).toMatchObject({ listening: true, listenAsk: null });
    await h.controller.toggleListening();
    await h.controller.toggleListening();
    await settle();
    expect(h.mic.starts).toBe(2);
  });

  it.each([
    ['online call', true, 'call', 'remote'],
    ['online room', true, 'room', 'both'],
    ['here only', false, 'call', 'here'],
  ] as const)('the agree question names the audience: %s', async (_n, online, mode, audience) => {
    const h = harness();
    await live(h);
    h.controller.setOnline(online);
    h.controller.setMode(mode);
    await h.controller.toggleListening();
    expect(h.controller.st().listenAsk).toEqual({ kind: 'agree', audience });
  });
});

describe('listening and lines', () => {
  it('appends microphone and system lines with word times on the session clock', async () => {
    const h = harness();
    const sid = await live(h);
    await listen(h);
    vi.advanceTimersByTime(3000);
    h.segs.final('mic', ' Hello there everyone ', 1.5, [{ w: 'Hello', t0: 0, t1: 300 }, { w: 'there', t0: 400, t1: 700 }, { w: 'everyone', t0: 800, t1: 1200 }]);
    h.segs.final('sys', 'Good morning from the office', 2.0);
    h.segs.final('mic', '  ...  ', 2.5);
    const entries = h.controller.st().sections[0].entries;
    expect(entries.map((e) => [e.speakerId, e.text, e.src])).toEqual([
      ['you', 'Hello there everyone', 'mic'],
      ['sp-2', 'Good morning from the office', 'sys'],
    ]);
    expect(entries[0].words).toEqual([
      { w: 'Hello', t: 1.5 },
      { w: 'there', t: 1.9 },
      { w: 'everyone', t: 2.3 },
    ]);
    // The other side of the call became "Speaker 2" and stays the remembered one.
    expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['You', 'Speaker 2']);
    vi.advanceTimersByTime(2500);
    await settle();
    expect(h.vault.doc(sid)?.sections[0].entries).toHaveLength(2);
  });

  const CUT = 'Cut your chair in the numbers. ';
  const BUDGET = 'The budget is red.';
  const COULD = [{ w: 'Could', t0: 100, t1: 300 }, { w: 'share', t0: 600, t1: 900 }];
  type Revision = ['mic' | 'sys', string, string, number, typeof COULD?];

  it.each<[string, Revision[], (h: Harness) => Promise<unknown>, string[], [number, string][]]>([
    ['the line before the latest as a later decode heard it', [['mic', CUT, 'Could you share the numbers?', 1.5, COULD]], async () => undefined, ['Could you share the numbers?', BUDGET], [[1, 'Could you share the numbers?']]],
    [
      'both lines as a long pause heard them together',
      [
        ['mic', CUT, 'Could you share the numbers?', 1.5, COULD],
        ['mic', BUDGET, 'The budget is ready.', 4],
      ],
      async () => undefined,
      ['Could you share the numbers?', 'The budget is ready.'],
      [[1, 'Could you share the numbers?'], [2, 'The budget is ready.']],
    ],
    [
      'the lines but one the user edited meanwhile',
      [
        ['mic', CUT, 'Could you share the numbers?', 1.5, COULD],
        ['mic', BUDGET, 'The budget is ready.', 4],
      ],
      (h) => h.controller.voices.editEntryText('s0', 1, 'Can you share the numbers?'),
      ['Can you share the numbers?', 'The budget is ready.'],
      [[2, 'The budget is ready.']],
    ],
    ['no line for a line of the other stream', [['sys', BUDGET, 'Something else entirely.', 4]], async () => undefined, [CUT.trim(), BUDGET], []],
    ['no line for a start no line of the stream has', [['mic', BUDGET, 'Something else entirely.', 3]], async () => undefined, [CUT.trim(), BUDGET], []],
    ['no line whose text is no longer the one heard', [['mic', 'Cut your hair.', 'Something else entirely.', 1.5]], async () => undefined, [CUT.trim(), BUDGET], []],
  ])('a revision gives %s, in the saved meeting, its note and the live share', async (_n, revisions, meanwhile, texts, revised) => {
    const h = harness();
    const sid = await live(h);
    await listen(h);
    const mirrored: [number, string][] = [];
    // The live share only sees what the controller mirrors; a stand-in records it.
    h.controller.sharing.mirrorEntryText = (_s, id, text) => void mirrored.push([id, text]);
    h.segs.final('mic', CUT, 1.5, [{ w: 'Cut', t0: 0, t1: 300 }]);
    h.segs.final('mic', BUDGET, 4);
    await meanwhile(h);
    const edited = mirrored.length;
    for (const r of revisions) h.segs.revise(...r);
    await settle();
    const entries = h.controller.st().sections[0].entries;
    expect(entries.map((e) => e.text)).toEqual(texts);
    expect(mirrored.slice(edited)).toEqual(revised);
    // The lines that changed are marked for a moment; an edited line that kept its text is not.
    expect(h.controller.st().revisedLines).toEqual(revised.map(([id]) => id));
    if (revised.some(([id]) => id === 1)) {
      expect(entries[0]).toMatchObject({ src: 'mic', words: [{ w: 'Could', t: 1.6 }, { w: 'share', t: 2.1 }] });
      expect(entries[0].edited).toBeUndefined();
    }
    vi.advanceTimersByTime(2500);
    await settle();
    expect(h.vault.doc(sid)?.sections[0].entries.map((e) => e.text)).toEqual(texts);
    const note = h.vault.sessions.get(sid)?.md ?? '';
    for (const text of texts) expect(note).toContain(text);
    vi.advanceTimersByTime(REVISED_MARK_MS - 2500);
    expect(h.controller.st().revisedLines).toEqual([]);
  });

  it('remembers that speech came back without text until a line comes or listening starts again', async () => {
    const h = harness();
    await live(h);
    await listen(h);
    const heard = () => h.controller.st().heardNoText;
    expect(heard()).toBe(false);
    h.segs.latest('mic').onNoText?.(0.1, 1, h.segs.latest('mic').meta?.());
    expect(heard()).toBe(true);
    h.segs.final('sys', 'Good morning from the office', 2.0);
    expect(heard()).toBe(false);
    h.segs.final('mic', '  ...  ', 2.5);
    expect(heard()).toBe(true);
    await h.controller.toggleListening();
    await settle();
    expect(h.controller.st().listening).toBe(false);
    await listen(h);
    expect(heard()).toBe(false);
  });

  it.each([
    ['a microphone line repeating system audio is dropped', ['sys', 'mic'], [['sys', 'the quarterly numbers look really good today']]],
    ['a system line removes an earlier microphone copy', ['mic', 'sys'], [['sys', 'the quarterly numbers look really good today']]],
  ] as const)('echo: %s', async (_n, order, expected) => {
    const h = harness();
    await live(h);
    await listen(h);
    let at = 10;
    for (const stream of order) h.segs.final(stream, 'the quarterly numbers look really good today', (at += 2));
    const s = h.controller.st();
    expect(s.sections[0].entries.map((e) => [e.src, e.text])).toEqual(expected);
    expect(s.echoFiltered).toBe(true);
  });

  // The last windows of a run become lines after the stop; the microphone's window was heard
  // while system audio played, and the same echo rule holds for it.
  it('echo: the last microphone window of a stopped run repeating system audio is dropped', async () => {
    const h = harness();
    await live(h);
    await listen(h);
    const text = 'the quarterly numbers look really good today';
    // The system line comes first, the microphone's after it.
    h.segs.onFlush = async (o) => {
      if (o.gate !== undefined) await settle(5);
      o.onFinal(text, 0.1, o.gate === undefined ? 10 : 11, o.meta?.());
    };
    await h.controller.toggleListening();
    await settle(60);
    const s = h.controller.st();
    expect(s.listening).toBe(false);
    expect(s.sections[0].entries.map((e) => [e.src, e.text])).toEqual([['sys', text]]);
  });

  it('keeps one continuous clock across a pause', async () => {
    const h = harness();
    await live(h);
    await listen(h);
    vi.advanceTimersByTime(5000);
    await h.controller.toggleListening();
    expect(h.controller.st().listening).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(h.controller.now()).toBeCloseTo(5, 5);
    await listen(h);
    vi.advanceTimersByTime(2000);
    expect(h.controller.now()).toBeCloseTo(7, 5);
    expect(h.controller.st().elapsed).toBe(7);
    const segs = h.controller.st().segments;
    expect(segs.map((g) => [g.from, g.to])).toEqual([
      [0, 5],
      [5, null],
    ]);
  });

  it('a second Listen press during the microphone start cancels the start', async () => {
    const h = harness();
    await live(h);
    h.mic.holdNext = true;
    const first = h.controller.toggleListening({ agreed: true });
    await settle();
    expect(h.controller.st().micStarting).toBe(true);
    await h.controller.toggleListening();
    await first;
    await settle();
    expect(h.controller.st()).toMatchObject({ listening: false, micStarting: false, micError: null });
    expect(h.mic.starts).toBe(1);
  });

  it.each([
    ['blocked', { name: 'NotAllowedError' }, 'ossler.mic.blocked'],
    ['missing', { name: 'NotFoundError' }, 'ossler.mic.missing'],
    ['other', new Error('weird'), 'ossler.listen.micUnavailable'],
  ])('a microphone that does not start (%s) shows its message and the session stays live', async (_n, error, key) => {
    const { translate } = await import('../texts');
    const h = harness();
    await live(h);
    h.mic.failNext = error;
    await listen(h);
    expect(h.controller.st()).toMatchObject({ phase: 'live', listening: false, micError: translate(key) });
    // Nothing was heard or noted: no empty meeting of 0:00 lands in the
    // vault, not by the 15 s save and not when the page is hidden.
    vi.advanceTimersByTime(20_000);
    await h.controller.saveHeld();
    await settle();
    expect(h.calls('vault_save')).toEqual([]);
  });

  it('a window given up shows its error while the meeting has no text, until the next partial', async () => {
    const h = harness();
    await live(h);
    await listen(h);
    const mic = h.segs.latest('mic');
    mic.onError?.('engine down', false);
    expect(h.controller.st().micError).toBeNull();
    mic.onError?.('engine down', true);
    expect(h.controller.st().micError).toBe('Transcription failed: engine down');
    mic.onPartial('');
    expect(h.controller.st().micError).toBe('Transcription failed: engine down');
    mic.onPartial('hello');
    expect(h.controller.st().micError).toBeNull();
    // Once the meeting has text, a window the model could not hear costs it nothing to see.
    h.segs.final('mic', 'hello there', 1);
    mic.onError?.('engine down', true);
    expect(h.controller.st().micError).toBeNull();
  });
});

describe('sections and speakers while live', () => {
  it('picking a section opens a segment for it; the first section ends', async () => {
    const h = harness();
    await live(h);
    h.controller.addSectionNow('Budget');
    const budget = h.controller.st().sections[1].id;
    expect(budget).toMatch(/^s-\d+$/);
    expect(h.controller.st().currentSection).toBe(budget);
    await listen(h);
    vi.advanceTimersByTime(4000);
    h.controller.pickSection('s0');
    const segs = h.controller.st().segments;
    expect(segs.map((g) => [g.sectionId, g.from, g.to])).toEqual([
      [budget, 0, 4],
      ['s0', 4, null],
    ]);
  });

  it('room mode: lines go to the picked speaker, or to nobody', async () => {
    const h = harness();
    await live(h);
    h.controller.setOnline(false);
    expect(h.controller.st()).toMatchObject({ mode: 'room', currentSpeaker: '' });
    await listen(h);
    h.segs.final('mic', 'nobody picked yet', 1);
    h.controller.addSpeaker('Anna');
    const anna = h.controller.st().speakers[1].id;
    h.controller.pickSpeaker(anna);
    h.segs.final('mic', 'now Anna speaks', 2);
    expect(h.controller.st().sections[0].entries.map((e) => e.speakerId)).toEqual(['', anna]);
    expect(h.controller.st().segments.at(-1)).toMatchObject({ speakerId: anna, tapped: true });
  });

  it('does not add the owner as a second speaker', async () => {
    const h = harness();
    await live(h);
    h.controller.addSpeaker('You');
    h.controller.addSpeaker('  ');
    h.controller.addSpeaker(' Bob ');
    expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['You', 'Bob']);
    h.controller.removeSpeaker('you');
    expect(h.controller.st().speakers).toHaveLength(2);
  });
});

describe('autosave', () => {
  it('waits 2.5 s after the last change of a saved field; a level alone waits for the 15 s save', async () => {
    const h = harness();
    const sid = await live(h);
    const saves = () => h.calls('vault_save').length;
    await h.controller.voices.addNote('s0', { speakerId: 'you', text: 'Agenda first', at: 0 }, 1);
    vi.advanceTimersByTime(2600);
    await settle();
    const before = saves();
    h.controller.setTitle('Renamed');
    vi.advanceTimersByTime(2000);
    h.controller.setTitle('Renamed again');
    vi.advanceTimersByTime(2000);
    await settle();
    expect(saves()).toBe(before);
    vi.advanceTimersByTime(600);
    await settle();
    expect(saves()).toBe(before + 1);
    expect(h.vault.doc(sid)?.title).toBe('Renamed again');

    await listen(h);
    // Opening the listening run's segment is a change of its own.
    vi.advanceTimersByTime(2600);
    await settle();
    const afterListen = saves();
    h.mic.level(0.5);
    vi.advanceTimersByTime(3000);
    await settle();
    expect(saves()).toBe(afterListen);
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(saves()).toBeGreaterThan(afterListen);
    expect(h.vault.doc(sid)?.activity.length).toBeGreaterThan(0);
  });
});

describe('a change of a finished session waiting for its save', () => {
  it('holds the program until the vault has it, so that a quit meanwhile goes through the page and stores it', async () => {
    const h = harness();
    seed(h, storedSession('2026-01-01-review-abcd', 'Review'));
    expect(await h.controller.openSession('2026-01-01-review-abcd')).toBe(true);
    await settle();
    expect(h.holds().at(-1) ?? false).toBe(false);
    h.controller.setTitle('Review, renamed');
    await settle();
    expect(h.holds().at(-1)).toBe(true);
    vi.advanceTimersByTime(2500);
    await settle();
    expect(h.vault.doc('2026-01-01-review-abcd')?.title).toBe('Review, renamed');
    expect(h.holds().at(-1)).toBe(false);
  });
});

describe('a change the vault refused', () => {
  it('is still written by a retry after the session was left and opened again', async () => {
    const h = harness();
    seed(h, storedSession('2026-01-01-review-abcd', 'Review'), storedSession('2026-01-02-other-efgh', 'Other'));
    expect(await h.controller.openSession('2026-01-01-review-abcd')).toBe(true);
    h.vault.failWrites = 'The disk is full.';
    h.controller.setTitle('Review, renamed');
    vi.advanceTimersByTime(2500);
    await settle();
    expect(h.controller.st().saveFailures.map((f) => f.error)).toEqual(['The disk is full.']);
    expect(await h.controller.openSession('2026-01-02-other-efgh')).toBe(true);
    expect(await h.controller.openSession('2026-01-01-review-abcd')).toBe(true);
    expect(h.controller.st().title).toBe('Review, renamed');
    h.vault.failWrites = null;
    await h.controller.retrySaves();
    await settle();
    expect(h.vault.doc('2026-01-01-review-abcd')?.title).toBe('Review, renamed');
    expect(h.controller.st().saveFailures).toEqual([]);
  });
});

describe('a transcript edit made in a session no longer held', () => {
  it('is stored in that session and leaves the held one as it was', async () => {
    const h = harness();
    seed(h, storedSession('2026-01-01-review-abcd', 'Review'), storedSession('2026-01-02-other-efgh', 'Other'));
    expect(await h.controller.openSession('2026-01-01-review-abcd')).toBe(true);
    expect(await h.controller.openSession('2026-01-02-other-efgh')).toBe(true);
    const edit = { items: [{ id: 1, speakerId: 'you', text: 'hello there', at: 1, same: { speaker: true, at: true, text: false } }], shown: [1], newSpeakers: [] };
    await h.controller.page.applyFlow('s0', edit, '2026-01-01-review-abcd');
    await settle();
    expect(h.vault.doc('2026-01-01-review-abcd')?.sections[0].entries.map((e) => e.text)).toEqual(['hello there']);
    expect(h.controller.st().sections[0].entries.map((e) => e.text)).toEqual(['hello']);
    expect(h.vault.doc('2026-01-02-other-efgh')?.sections[0].entries.map((e) => e.text)).toEqual(['hello']);
  });
});

describe('ending and saving', () => {
  it('stores the note, the sidecar and one recording per section, then releases the hold', async () => {
    const h = harness();
    const sid = await live(h);
    await listen(h);
    h.mic.pcm(2);
    vi.advanceTimersByTime(2000);
    h.controller.addSectionNow('Next');
    h.mic.pcm(3);
    vi.advanceTimersByTime(3000);
    h.segs.final('mic', 'first words', 0.5);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle(200);
    const stored = h.vault.doc(sid) as SessionDoc;
    expect(stored.phase).toBe('done');
    expect(stored.elapsed).toBe(5);
    expect([...(h.vault.sessions.get(sid)?.audio.keys() ?? [])].sort()).toEqual([stored.sections[1].id, 's0'].sort());
    expect(stored.audio.sort()).toEqual([stored.sections[1].id, 's0'].sort());
    expect(stored.audioRanges?.s0).toEqual([{ from: 0, to: 2 }]);
    expect(h.vault.sessions.get(sid)?.md).toContain('first words');
    expect(h.controller.st()).toMatchObject({ phase: 'done', active: false, listening: false });
    expect(h.holds().at(-1)).toBe(false);
  });

  // Audio the capture hands out after the clock stopped: the tail it still held when End came,
  // or a run whose first block arrived late (its audio ends later than the clock).
  it.each<[string, (h: Harness) => void, { from: number; to: number }, number]>([
    [
      'a capture still holding audio at the end',
      (h) => {
        h.mic.pcm(2);
        vi.advanceTimersByTime(2000);
        h.mic.tailOnStop = 1.5;
      },
      { from: 0, to: 3.5 },
      3,
    ],
    [
      'a first block that came late',
      (h) => {
        vi.advanceTimersByTime(2000);
        h.mic.pcm(3);
        vi.advanceTimersByTime(1000);
      },
      { from: 2, to: 5 },
      5,
    ],
  ])('keeps every sample of %s in the recording', async (_n, capture, range, elapsed) => {
    const h = harness();
    const sid = await live(h);
    await listen(h);
    capture(h);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle(200);
    const stored = h.vault.doc(sid) as SessionDoc;
    expect(stored.audioRanges?.s0).toEqual([range]);
    expect(stored.elapsed).toBe(elapsed);
    const wav = h.vault.sessions.get(sid)?.audio.get('s0');
    expect(((wav?.length ?? 0) - 44) / 2).toBe(Math.round((range.to - range.from) * 16000));
  });

  // The system-audio worker sends whole blocks until its stop returns; the ones still on their
  // way to the page when End was pressed are the other side's last words.
  it('keeps the system audio that was on its way when the run stopped', async () => {
    const block = (seconds: number) => {
      const pcm = new Int16Array(Math.round(seconds * 16000)).fill(3000);
      let text = '';
      for (const b of new Uint8Array(pcm.buffer)) text += String.fromCharCode(b);
      return { b64: btoa(text) };
    };
    let h: Harness | null = null;
    h = harness({}, (shell) =>
      shell.on('stop_system_audio', () => {
        shell.emit('sys-pcm', block(0.5));
        return null;
      }),
    );
    const sid = await live(h);
    await listen(h);
    expect(h.controller.st().listening).toBe(true);
    h.shell.emit('sys-pcm', block(1));
    h.mic.pcm(1);
    vi.advanceTimersByTime(1000);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle(200);
    const sys = h.segs.made.find((m) => m.options.gate === undefined);
    expect(sys?.fed).toBe(1.5 * 16000);
    const stored = h.vault.doc(sid) as SessionDoc;
    expect(stored.audioRanges?.s0).toEqual([{ from: 0, to: 1.5 }]);
  });

  it('ends the meeting when the system-audio tap never answers its stop', async () => {
    const h = harness({}, (shell) => shell.on('stop_system_audio', () => new Promise(() => undefined)));
    const sid = await live(h);
    await listen(h);
    h.mic.pcm(1);
    vi.advanceTimersByTime(1000);
    h.dialogs.answer(true);
    const ended = h.controller.endSession();
    await settle(60);
    await vi.advanceTimersByTimeAsync(3000);
    await ended;
    await settle(200);
    expect(h.vault.doc(sid)?.phase).toBe('done');
  });

  it('a run paused while its capture hands out its last audio lands it before the next run', async () => {
    const h = harness();
    const sid = await live(h);
    await listen(h);
    h.mic.pcm(2);
    vi.advanceTimersByTime(2000);
    h.mic.tailOnStop = 1;
    await h.controller.toggleListening();
    await listen(h);
    h.mic.tailOnStop = 0;
    h.mic.pcm(1);
    vi.advanceTimersByTime(1000);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle(200);
    const stored = h.vault.doc(sid) as SessionDoc;
    // The first run's tail moved the clock on: the second run begins after it, nothing overlaps.
    expect(stored.audioRanges?.s0).toEqual([{ from: 0, to: 4 }]);
  });

  it.each<[string, (h: Harness) => void, (h: Harness) => Promise<void>]>([
    ['waits', (h) => h.vault.hold(), async (h) => h.vault.release()],
    [
      'failed',
      (h) => {
        h.vault.failWrites = 'disk is full';
      },
      async (h) => {
        h.vault.failWrites = null;
        await h.controller.retrySaves();
      },
    ],
  ])('holds after the end while a write %s and lets go once it landed', async (_n, block, unblock) => {
    const h = harness();
    const sid = await live(h);
    block(h);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle(60);
    expect(h.controller.st().active).toBe(false);
    expect(h.holds().at(-1)).toBe(true);
    await unblock(h);
    await settle(60);
    expect(h.holds().at(-1)).toBe(false);
    expect(h.vault.doc(sid)?.phase).toBe('done');
  });

  it('the end question names the meeting; No keeps it live', async () => {
    const h = harness();
    await live(h, 'Retro');
    h.dialogs.answer(false);
    await h.controller.endSession();
    expect(h.dialogs.asked[0]).toMatchObject({ title: 'End the meeting?' });
    expect(h.dialogs.asked[0].lede).toContain('Retro');
    expect(h.controller.st().phase).toBe('live');
  });
});

describe('opening stored sessions', () => {
  const stored = (over: Partial<SessionDoc>): SessionDoc =>
    doc({
      id: '2026-01-01-standup-abcd',
      title: 'Standup',
      createdAt: '2026-01-01T09:00:00.000Z',
      updatedAt: '2026-01-01T09:20:00.000Z',
      elapsed: 1234,
      lang: 'de',
      speakers: [
        { id: 'you', name: 'You', seed: 31 },
        { id: 'sp-7', name: 'Ana', seed: 34 },
        { id: 'sp-7', name: 'Dup', seed: 34 },
      ],
      sections: [{ id: 's0', title: 'Notes', entries: [{ id: 41, speakerId: 'sp-7', text: 'hi', at: 3, src: 'sys' }] }],
      ...over,
    });

  it.each([
    ['a finished session opens done', 'done', 'done', false],
    ['an unfinished session opens live and paused', 'live', 'live', true],
  ] as const)('%s', async (_n, phase, shown, holds) => {
    const h = harness();
    h.vault.put(stored({ phase }));
    expect(await h.controller.openSession('2026-01-01-standup-abcd')).toBe(true);
    await settle();
    const s = h.controller.st();
    expect(s).toMatchObject({ phase: shown, listening: false, elapsed: 1234, lang: 'de', active: holds });
    expect(s.speakers.map((x) => x.name)).toEqual(['You', 'Ana']);
    expect(h.controller.now()).toBe(1234);
    expect(h.holds().at(-1) ?? false).toBe(holds);
    // Entry ids keep rising above the loaded ones.
    h.controller.addSectionNow('More');
    expect(Number(h.controller.st().sections.at(-1)?.id.slice(2))).toBeGreaterThan(41);
  });

  it('answers false when the ticket says no or the session is missing, and only the held id while active', async () => {
    const h = harness();
    h.vault.put(stored({}));
    expect(await h.controller.openSession('2026-01-01-standup-abcd', () => false)).toBe(false);
    expect(await h.controller.openSession('2026-01-01-nothing-zzzz')).toBe(false);
    const sid = await live(h);
    expect(await h.controller.openSession('2026-01-01-standup-abcd')).toBe(false);
    expect(await h.controller.openSession(sid)).toBe(true);
  });
});

describe('quitting', () => {
  it('shows the saving question only after 1.5 s; the store finishing closes it and the application quits', async () => {
    const h = harness();
    await live(h);
    h.vault.hold();
    h.controller.setTitle('Unsaved title');
    h.dialogs.answer(true);
    const quitting = h.controller.quit(false);
    await settle();
    expect(h.dialogs.asked.map((q) => q.title)).toEqual(['Close the Ossler?']);
    vi.advanceTimersByTime(1400);
    await settle();
    expect(h.dialogs.asked).toHaveLength(1);
    vi.advanceTimersByTime(200);
    await settle();
    expect(h.dialogs.asked.map((q) => q.title)).toEqual(['Close the Ossler?', 'Saving the meeting']);
    h.vault.release();
    await quitting;
    expect(h.dialogs.open).toHaveLength(0);
    expect(h.calls('session_quit')).toHaveLength(1);
  });

  // The question says it stops listening only while the Ossler listens.
  it.each([
    [true, 'The meeting “Standup” is still running. The Ossler saves it and stops listening.'],
    [false, 'The meeting “Standup” is still open. The Ossler saves it before it closes.'],
  ])('asks before it quits a meeting that is open, listening: %s', async (listening, lede) => {
    const h = harness();
    await live(h);
    h.controller.setTitle('Standup');
    h.controller.forceState({ listening });
    h.dialogs.answer(false);
    await h.controller.quit(false);
    expect(h.dialogs.asked.map((q) => q.lede)).toEqual([lede]);
    expect(h.calls('session_quit')).toHaveLength(0);
  });

  it('a failed save asks before quitting without it; No stays', async () => {
    const h = harness();
    await live(h);
    h.vault.failWrites = 'disk is full';
    h.controller.setTitle('Unsaved title');
    h.dialogs.answer(true, false);
    await h.controller.quit(false);
    expect(h.dialogs.asked[1].lede).toContain('Disk is full.');
    expect(h.calls('session_quit')).toHaveLength(0);
  });
});
