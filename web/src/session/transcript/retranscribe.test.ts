import { describe, expect, it } from 'vitest';
import type { Entry, Segment, Speaker } from '../doc/types';
import { IdCounter } from '../ids';
import { entry, section } from '../testing/fixtures';
import { joined, silence, tone } from '../testing/pcm';
import { ScriptedTranscriber } from '../testing/transcriber';
import { readRefineSettings, writeRefineSettings } from './refineSettings';
import { cutPieces, mergeRetranscribed, readSection, retranscribe, speakerForLine } from './retranscribe';

describe('cutPieces', () => {
  it.each([
    ['silence only', [silence(3)], []],
    ['speech opens one frame early and closes one frame after', [silence(1), tone(1), silence(2)], [[0.75, 2.25]]],
    ['0.75 s of silence keeps one piece', [tone(1), silence(0.75), tone(1)], [[0, 2.75]]],
    ['1 s of silence splits', [tone(1), silence(1), tone(1)], [[0, 1.25], [1.75, 3]]],
    ['speech at the end runs to the track end', [silence(0.5), tone(0.6)], [[0.25, 1.1]]],
    ['long speech is cut at 18 s, the next piece opening a frame early', [tone(20)], [[0, 18], [17.75, 20]]],
  ])('%s', (_name, parts, want) => {
    const pieces = cutPieces(joined(...(parts as Float32Array[])));
    expect(pieces.map((p) => [p.start, p.start + p.samples.length / 16000])).toEqual(want);
  });
});

const people: Speaker[] = [
  { id: 'you', name: 'Me', seed: 31 },
  { id: 'sp-1', name: 'Anna', seed: 34 },
  { id: 'diar-x', name: 'Voice 1', seed: 37, auto: true },
];
const seg = (from: number, to: number | null, speakerId: string, tapped = true): Segment => ({ from, to, sectionId: 's0', speakerId, tapped });

describe('speakerForLine', () => {
  it.each([
    ['call, system line, tapped other', 'call', [seg(0, null, 'sp-1')], 5, 'sys', 'sp-1'],
    ['call, system line, tapped you', 'call', [seg(0, null, 'you')], 5, 'sys', 'sp-1'],
    ['call, microphone line', 'call', [seg(0, null, 'sp-1')], 5, 'mic', 'you'],
    ['room, tapped segment', 'room', [seg(0, 10, 'sp-1')], 5, 'mono', 'sp-1'],
    ['room, untapped segment', 'room', [seg(0, 10, 'sp-1', false)], 5, 'mono', ''],
    ['room, 0.05 s before a segment', 'room', [seg(5.04, 10, 'sp-1')], 5, 'mono', 'sp-1'],
    ['room, automatic voice segment', 'room', [seg(0, 10, 'diar-x')], 5, 'mono', ''],
    ['room, no segment', 'room', [], 5, 'mono', ''],
  ] as const)('%s', (_name, mode, segments, time, channel, want) => {
    expect(speakerForLine(mode, segments, people, time, channel)).toBe(want);
  });
});

describe('retranscribe', () => {
  it('transcribes the pieces of both tracks, drops microphone echoes, maps times and reports progress', async () => {
    const mic = joined(tone(1), silence(2), tone(1), silence(1));
    const sys = joined(silence(3), tone(1), silence(1));
    const t = new ScriptedTranscriber(
      { text: 'hello anna', words: [{ w: 'hello', t0: 250, t1: 500 }, { w: 'anna', t0: 600, t1: 900 }] },
      'please share the screen now',
      'Please share the screen now.',
    );
    const progress: string[] = [];
    const ids = new IdCounter();
    const entries = await retranscribe({
      decode: async () => [mic, sys],
      transcribe: t.transcribe,
      nextId: () => ids.next(),
      onProgress: (p) => progress.push(p),
      bytes: new Uint8Array(1),
      lang: 'en',
      ranges: [
        { from: 100, to: 102 },
        { from: 200, to: 210 },
      ],
      mode: 'call',
      segments: [seg(0, null, 'sp-1')],
      speakers: people,
    });
    expect(entries).toEqual([
      { id: 1, speakerId: 'you', text: 'hello anna', at: 100, src: 'mic', words: [{ w: 'hello', t: 100.25 }, { w: 'anna', t: 100.6 }] },
      { id: 2, speakerId: 'sp-1', text: 'Please share the screen now.', at: 200.75, src: 'sys' },
    ]);
    expect(progress[0]).toBe('Decoding the recording');
    expect(progress.at(-1)).toBe('Transcribing with the live model. Segment 3 of 3.');
    expect(t.calls.map((c) => c.lang)).toEqual(['en', 'en', 'en']);
  });

  // The recording holds the section's ranges back to back: speech that goes on over the end of
  // one range goes on at the start of the next, seconds later on the session clock.
  it('places each word on the session clock through the ranges, also after a range ends inside the piece', async () => {
    const t = new ScriptedTranscriber({
      text: 'so we go on after the break',
      words: [
        { w: 'so', t0: 0, t1: 200 },
        { w: 'we', t0: 400, t1: 600 },
        { w: 'go', t0: 1100, t1: 1300 },
        { w: 'on', t0: 1900, t1: 2100 },
      ],
    });
    const entries = await retranscribe({
      decode: async () => [joined(silence(1), tone(3), silence(2))],
      transcribe: t.transcribe,
      nextId: () => 1,
      bytes: new Uint8Array(1),
      lang: 'en',
      // Recording seconds 0 to 2 are session 100 to 102, from 2 on session 200 on.
      ranges: [
        { from: 100, to: 102 },
        { from: 200, to: 210 },
      ],
      mode: 'room',
      segments: [],
      speakers: people,
    });
    expect(entries).toHaveLength(1);
    // The piece opens at 0.75 s of the recording.
    expect(entries[0].at).toBe(100.75);
    const times = entries[0].words?.map((w) => w.t) ?? [];
    [100.75, 101.15, 101.85, 200.65].forEach((want, i) => expect(times[i]).toBeCloseTo(want, 6));
  });

  it('marks lines of the refinement model and their channel, and fails when nothing was heard', async () => {
    const base = {
      decode: async () => [tone(1)],
      nextId: () => 7,
      bytes: new Uint8Array(1),
      lang: 'auto',
      ranges: [],
      mode: 'room' as const,
      segments: [],
      speakers: people,
    };
    const t = new ScriptedTranscriber('one line');
    const refined = await retranscribe({ ...base, transcribe: t.transcribe, source: 'refine', model: 'big' });
    expect(refined).toEqual([{ id: 7, speakerId: '', text: 'one line', at: 0, src: 'refine' }]);
    const deaf = new ScriptedTranscriber('  ');
    await expect(retranscribe({ ...base, transcribe: deaf.transcribe })).rejects.toThrow('The engine heard nothing in the recording.');
  });
});

describe('mergeRetranscribed', () => {
  const ids = () => {
    const c = new IdCounter();
    c.raise(100);
    return () => c.next();
  };

  it('keeps edited lines, splits new lines around them on the same channel and drops old automatic lines', () => {
    const edited = entry(2, 'you', 10, 'my own words', { edited: true, ch: 'mic', words: [{ w: 'x', t: 10 }, { w: 'y', t: 10.5 }, { w: 'z', t: 11 }] });
    const s = section('s0', 'A', [entry(1, 'you', 0, 'old auto'), edited, entry(3, 'you', 20, 'old auto too')]);
    const read = readSection(s, 30);
    const words = [8, 9, 10.2, 11.2, 12, 13].map((t, i) => ({ w: `n${i}`, t }));
    const fresh: Entry[] = [
      { id: 50, speakerId: 'you', text: 'n0 n1 n2 n3 n4 n5', at: 8, src: 'mic', words },
      { id: 51, speakerId: 'sp-1', text: 'other side', at: 10.4, src: 'sys', words: [{ w: 'other', t: 10.4 }, { w: 'side', t: 10.8 }] },
      { id: 52, speakerId: 'you', text: 'no words', at: 11, src: 'mic' },
    ];
    const merged = mergeRetranscribed(s, read, fresh, ids());
    expect(merged?.entries.map((e) => [e.id, e.at, e.text])).toEqual([
      [50, 8, 'n0 n1'],
      [2, 10, 'my own words'],
      [51, 10.4, 'other side'],
      [101, 12, 'n4 n5'],
    ]);
  });

  // A line given to a speaker keeps its machine text; the new words over it replace it, so the
  // text is there once, and the speaker the user gave stays with them.
  const given = (over: Partial<Entry> = {}) =>
    entry(2, 'sp-1', 2, 'hello there how are', { edited: true, words: [2.1, 2.5, 3.0, 3.4].map((t, i) => ({ w: ['hello', 'there', 'how', 'are'][i], t })), ...over });
  const heard = (words: [string, number][], over: Partial<Entry> = {}): Entry => ({
    id: 50,
    speakerId: 'you',
    text: words.map(([w]) => w).join(' '),
    at: words[0][1],
    src: 'mic',
    words: words.map(([w, t]) => ({ w, t })),
    ...over,
  });
  it.each([
    [
      'the new words over a line given to a speaker replace it and keep the speaker',
      [entry(1, 'you', 0, 'before'), given()],
      [heard([['hello', 1.95], ['there', 2.4], ['how', 2.9], ['are', 3.5], ['you', 3.9]])],
      [[50, 'sp-1', 'hello there how are you', true]],
    ],
    [
      'words far from the given line keep the speaker the recording says',
      [given()],
      [heard([['hello', 2.1], ['there', 2.5], ['how', 3.0], ['are', 3.4], ['next', 6], ['one', 6.4]])],
      [
        [50, 'sp-1', 'hello there how are', true],
        [101, 'you', 'next one', undefined],
      ],
    ],
    [
      // The new hearing puts the end of the sentence before the given line a little later
      // than before: the sentence stays whole, with the speaker of most of its words.
      'a sentence that ends near a given line keeps its speaker and its words',
      [given()],
      [heard([['we', 0.2], ['agreed', 0.6], ['on', 1.0], ['that.', 1.5], ['hello', 2.1], ['there', 2.5], ['how', 3.0], ['are', 3.4]])],
      [
        [50, 'you', 'we agreed on that.', undefined],
        [101, 'sp-1', 'hello there how are', true],
      ],
    ],
    [
      'a sentence that starts in a given line stays with its speaker',
      [given()],
      [heard([['hello', 2.1], ['there', 2.5], ['how', 3.0], ['are', 3.4], ['you?', 3.8], ['Fine', 4.5], ['thanks', 4.9], ['all', 5.2], ['good.', 5.5]])],
      [
        [50, 'sp-1', 'hello there how are you?', true],
        [101, 'you', 'Fine thanks all good.', undefined],
      ],
    ],
    ['a given line that no new word falls on stays as it is', [given()], [heard([['later', 9], ['words', 9.5]])], [[2, 'sp-1', 'hello there how are', true], [50, 'you', 'later words', undefined]]],
    [
      'a line whose text the user changed stays, and the copy of its words goes',
      [given({ text: 'hello there, how are you' })],
      [heard([['hello', 2.1], ['there', 2.5], ['how', 3.0], ['are', 3.4]])],
      [[2, 'sp-1', 'hello there, how are you', true]],
    ],
    ['a given line on the other channel is not replaced', [given({ ch: 'sys', src: 'refine' })], [heard([['hello', 2.1]])], [[2, 'sp-1', 'hello there how are', true], [50, 'you', 'hello', undefined]]],
  ] as const)('%s', (_name, entries, fresh, want) => {
    const s = section('s0', 'A', [...entries]);
    const merged = mergeRetranscribed(s, readSection(s, 30), [...fresh], ids());
    expect(merged?.entries.map((e) => [e.id, e.speakerId, e.text, e.edited])).toEqual(want);
  });

  it('keeps lines added after the job read the section and refuses when a read line is gone', () => {
    const s = section('s0', 'A', [entry(1, 'you', 0, 'auto')]);
    const read = readSection(s, 5);
    const later = { ...s, entries: [...s.entries, entry(9, 'you', 6, 'arrived later')] };
    const merged = mergeRetranscribed(later, read, [{ id: 60, speakerId: 'you', text: 'new', at: 0.5, src: 'redo' }], ids());
    expect(merged?.entries.map((e) => e.id)).toEqual([60, 9]);
    expect(mergeRetranscribed({ ...s, entries: [] }, read, [], ids())).toBeNull();
    expect(mergeRetranscribed(s, read, [], ids(), false)).toBeNull();
  });

  // A typed note stands at the moment the user wrote it, in the middle of speech: it covers
  // no heard words, so the new words around it stay.
  it('keeps the new words heard while the user typed a note', () => {
    const s = section('s0', 'A', [entry(1, 'you', 0, 'auto'), entry(2, 'you', 10, 'call Bob', { src: undefined, edited: true }), entry(3, 'you', 20, 'auto too')]);
    const words = [10.5, 11, 12].map((t, i) => ({ w: `n${i}`, t }));
    const merged = mergeRetranscribed(s, readSection(s, 30), [{ id: 60, speakerId: 'you', text: 'n0 n1 n2', at: 10.5, src: 'mic', words }], ids());
    expect(merged?.entries.map((e) => [e.id, e.text])).toEqual([
      [2, 'call Bob'],
      [60, 'n0 n1 n2'],
    ]);
  });

  // A note the user typed is not a line the job read: deleting it meanwhile changes nothing
  // the new lines replace.
  it('goes on when the user deleted a typed note meanwhile', () => {
    const s = section('s0', 'A', [entry(1, 'you', 0, 'auto'), entry(2, 'you', 3, 'my note', { src: undefined, edited: true })]);
    const read = readSection(s, 5);
    const without = { ...s, entries: s.entries.filter((e) => e.id !== 2) };
    const merged = mergeRetranscribed(without, read, [{ id: 60, speakerId: 'you', text: 'new', at: 0.5, src: 'redo' }], ids());
    expect(merged?.entries.map((e) => e.id)).toEqual([60]);
  });
});

describe('RefineSettings', () => {
  const store = (v: string | null) => ({ getItem: () => v });
  it.each([
    [null, { provider: 'off', auto: true }],
    ['not json', { provider: 'off', auto: true }],
    ['{"provider":"cloud"}', { provider: 'off', auto: true }],
    ['{"provider":"local","auto":false,"localModel":"m"}', { provider: 'local', auto: false, localModel: 'm' }],
    ['{"provider":"local","auto":"no"}', { provider: 'local', auto: true }],
  ])('%s reads as %o', (raw, want) => {
    expect(readRefineSettings(store(raw))).toEqual(want);
  });

  it('ignores a failing storage on write', () => {
    expect(() =>
      writeRefineSettings({ provider: 'local', auto: true }, { setItem: () => { throw new Error('full'); } }),
    ).not.toThrow();
  });
});
