import { describe, expect, it } from 'vitest';
import type { Segment } from '../doc/types';
import { cutSections } from './cuts';
import { recordingTimeOf, sectionRanges, sessionTimeOf, totalDuration } from './ranges';
import { SessionRecorder } from './recorder';

const seg = (from: number, to: number | null, sectionId = 's0'): Segment => ({ from, to, sectionId, speakerId: 'you', tapped: false });

function recorderAt() {
  const clock = { now: 0 };
  return { clock, rec: new SessionRecorder(() => clock.now) };
}

const fill = (n: number, v: number) => new Float32Array(n).fill(v);
const ints = (n: number, v: number) => new Int16Array(n).fill(v);

describe('SessionRecorder.slice', () => {
  it('renders stereo with the microphone left and writes exact WAV bytes', () => {
    const { clock, rec } = recorderAt();
    rec.feedMic(fill(4000, 0.5));
    clock.now = 0.1;
    rec.feedSys(ints(3200, 1000));
    const cuts = cutSections(rec, ['s0'], [seg(0, null)], 0.25);
    expect(cuts).toHaveLength(1);
    const { wav, ranges } = cuts[0];
    expect(ranges).toEqual([{ from: 0, to: 0.25 }]);
    const expected = new Uint8Array(44 + 4000 * 4);
    const v = new DataView(expected.buffer);
    [...'RIFF'].forEach((c, i) => (expected[i] = c.charCodeAt(0)));
    v.setUint32(4, 36 + 16000, true);
    [...'WAVEfmt '].forEach((c, i) => (expected[8 + i] = c.charCodeAt(0)));
    v.setUint32(16, 16, true);
    v.setUint16(20, 1, true);
    v.setUint16(22, 2, true);
    v.setUint32(24, 16000, true);
    v.setUint32(28, 64000, true);
    v.setUint16(32, 4, true);
    v.setUint16(34, 16, true);
    [...'data'].forEach((c, i) => (expected[36 + i] = c.charCodeAt(0)));
    v.setUint32(40, 16000, true);
    for (let i = 0; i < 4000; i++) {
      v.setInt16(44 + 4 * i, 16382, true);
      v.setInt16(46 + 4 * i, i >= 1600 ? 999 : 0, true);
    }
    expect(wav).toEqual(expected);
  });

  it('renders mono from the system lane when only system audio was recorded', () => {
    const { rec } = recorderAt();
    rec.feedSys(ints(8000, -200));
    const s = rec.slice([{ from: 0, to: 0.5 }]);
    expect(s?.channels).toBe(1);
    expect(s?.pcm.length).toBe(8000);
    expect(s?.pcm[0]).toBe(-200);
  });

  it('keeps a section recorded before system audio stereo with a silent right side', () => {
    const { clock, rec } = recorderAt();
    rec.feedMic(fill(8000, 0.25));
    clock.now = 5;
    rec.pause();
    rec.feedSys(ints(8000, 500));
    const s = rec.slice(sectionRanges([seg(0, 0.5)], 's0', 10));
    expect(s?.channels).toBe(2);
    expect(Array.from(s?.pcm.subarray(0, 4) ?? [])).toEqual([8190, 0, 8190, 0]);
  });

  it('places a lane restarted after a pause at the clock time, and leaves the time between out', () => {
    const { clock, rec } = recorderAt();
    rec.feedMic(fill(4000, 0.5));
    rec.pause();
    clock.now = 1;
    rec.feedMic(fill(4000, -0.5));
    const s = rec.slice([{ from: 0, to: 1.25 }]);
    expect(s?.ranges).toEqual([
      { from: 0, to: 0.25 },
      { from: 1, to: 1.25 },
    ]);
    const pcm = s?.pcm as Int16Array;
    expect(pcm.length).toBe(8000);
    expect([pcm[0], pcm[3999], pcm[4000], pcm[7999]]).toEqual([16382, 16382, -16384, -16384]);
  });

  it('keeps only the time a restored recording holds, however long its stored ranges say it is', () => {
    const { clock, rec } = recorderAt();
    // The vault holds 9 s of a section whose ranges were stored as 0-12 (the last seconds were lost).
    rec.restore([fill(9 * 16000, 0.25)], [{ from: 0, to: 12 }]);
    clock.now = 10;
    rec.feedMic(fill(3 * 16000, -0.25));
    const [cut] = cutSections(rec, ['s0'], [seg(0, 10), seg(10, null)], 13);
    expect(cut.ranges).toEqual([
      { from: 0, to: 9 },
      { from: 10, to: 13 },
    ]);
    const s = rec.slice(cut.ranges);
    const pcm = s?.pcm as Int16Array;
    expect(pcm.length).toBe(12 * 16000);
    // The later run follows the earlier one in the recording and maps back to its own time.
    expect(recordingTimeOf(cut.ranges, 10)).toBe(9);
    expect([pcm[9 * 16000 - 1], pcm[9 * 16000]]).toEqual([8190, -8192]);
  });

  it.each([
    ['a range shorter than 0.2 s', [{ from: 0, to: 0.1 }], null],
    ['ranges outside the audio', [{ from: 5, to: 6 }], null],
    ['a range clipped to the audio', [{ from: -1, to: 0.3 }], [{ from: 0, to: 0.3 }]],
    ['short ranges dropped, long kept', [{ from: 0, to: 0.15 }, { from: 0.5, to: 0.9 }], [{ from: 0.5, to: 0.9 }]],
  ])('%s', (_name, ranges, want) => {
    const { rec } = recorderAt();
    rec.feedMic(fill(16000, 0.1));
    const s = rec.slice(ranges);
    expect(s ? s.ranges : null).toEqual(want);
  });

  it('holds two ranges back to back', () => {
    const { rec } = recorderAt();
    rec.feedMic(Float32Array.from({ length: 32000 }, (_, i) => (i < 16000 ? 0.25 : -0.25)));
    const s = rec.slice([
      { from: 0.5, to: 0.75 },
      { from: 1.5, to: 1.75 },
    ]);
    expect(s?.pcm.length).toBe(8000);
    expect([s?.pcm[3999], s?.pcm[4000]]).toEqual([8190, -8192]);
  });
});

describe('section ranges and time mapping', () => {
  it.each([
    ['segments 0.4 s apart merge', [seg(0, 1), seg(1.4, 2)], [{ from: 0, to: 2 }]],
    ['segments 0.6 s apart stay apart', [seg(0, 1), seg(1.6, 2)], [{ from: 0, to: 1 }, { from: 1.6, to: 2 }]],
    ['open segment and late end cut at the cap', [seg(0, 20), seg(25, null)], [{ from: 0, to: 10 }]],
    ['other sections and empty segments left out', [seg(3, 3), seg(1, 2, 's1'), seg(4, 5)], [{ from: 4, to: 5 }]],
    ['unsorted segments sorted', [seg(6, 7), seg(0, 1)], [{ from: 0, to: 1 }, { from: 6, to: 7 }]],
  ])('%s', (_name, segments, want) => {
    expect(sectionRanges(segments, 's0', 10)).toEqual(want);
  });

  const ranges = [
    { from: 10, to: 12 },
    { from: 20, to: 23 },
  ];
  it.each([
    [0, 10],
    [1.5, 11.5],
    [2, 20],
    [4.9, 22.9],
    [5, 23],
    [9, 23],
  ])('recording %f s is session %f s', (x, t) => {
    expect(sessionTimeOf(ranges, x)).toBeCloseTo(t, 9);
  });

  it.each([
    [5, 0],
    [11, 1],
    [15, 2],
    [21, 3],
    [30, 5],
  ])('session %f s is recording %f s', (t, x) => {
    expect(recordingTimeOf(ranges, t)).toBeCloseTo(x, 9);
  });

  it('answers the recording time itself without ranges and sums durations', () => {
    expect(sessionTimeOf([], 4)).toBe(4);
    expect(recordingTimeOf([], 4)).toBe(0);
    expect(totalDuration(ranges)).toBe(5);
  });
});

/** 16-bit samples that count how often their length is read: the recorder reads it for every block it looks at. */
class CountedPcm extends Int16Array {
  static reads = 0;
  override get length(): number {
    CountedPcm.reads++;
    return super.length;
  }
}

describe('SessionRecorder over a long meeting', () => {
  // The capture hands out a block every 10 ms, and the growing recordings ask every few
  // seconds where the audio ends, what it covers and the last seconds of it: those answers
  // must look at the newest blocks only, not at every block of the meeting so far.
  const BLOCK = 160;
  const blocksLookedAt = (seconds: number) => {
    const { clock, rec } = recorderAt();
    for (let i = 0; i < seconds * 100; i++) {
      clock.now = i / 100;
      rec.feedSys(new CountedPcm(BLOCK).fill(100));
    }
    CountedPcm.reads = 0;
    const until = rec.heldUntil() ?? 0;
    const held = rec.held();
    const pcm = rec.render([{ from: until - 5, to: until - 1 }], 1);
    return { reads: CountedPcm.reads, until, held, pcm };
  };

  it('answers a round in the 1000th second with no more work than in the 10th, but for a search by halves', () => {
    const early = blocksLookedAt(10);
    const late = blocksLookedAt(1000);
    expect(early.until).toBeCloseTo(10, 6);
    expect(late.until).toBeCloseTo(1000, 6);
    expect(late.held).toHaveLength(1);
    expect(late.pcm.length).toBe(4 * 16000);
    // Every sample of those seconds is there (none silent, none doubled).
    expect(late.pcm.every((v) => v === early.pcm[0] && v !== 0)).toBe(true);
    // Finding the newest seconds among 100,000 blocks by halves looks at 17 blocks more at most, each twice.
    expect(late.reads - early.reads).toBeLessThanOrEqual(2 * Math.ceil(Math.log2(100_000)));
  });

  it('holds and renders audio put back out of order beside later runs as it was placed', () => {
    const { clock, rec } = recorderAt();
    // Two sections put back (the later one first), then two runs with a pause between them.
    rec.restore([fill(16000, 0.5)], [{ from: 3, to: 4 }]);
    rec.restore([fill(8000, -0.5)], [{ from: 0, to: 0.5 }]);
    clock.now = 6;
    for (let i = 0; i < 50; i++) rec.feedMic(fill(160, 0.25));
    rec.pause();
    clock.now = 4.00001;
    for (let i = 0; i < 10; i++) rec.feedMic(fill(160, -0.25));
    expect(rec.heldUntil()).toBeCloseTo(6.5, 9);
    expect(rec.held().map((r) => [r.from, Math.round(r.to * 16000)])).toEqual([
      [0, 8000],
      [3, 65600],
      [6, 104000],
    ]);
    const pcm = rec.render([{ from: 0.25, to: 0.5 }, { from: 3.9, to: 4.2 }, { from: 6.4, to: 6.6 }], 1);
    expect([pcm[0], pcm[3999]]).toEqual([-16384, -16384]);
    expect([pcm[4000], pcm[4000 + 1599], pcm[4000 + 1600], pcm[4000 + 3199], pcm[4000 + 3200], pcm[4000 + 4799]]).toEqual([16382, 16382, -8192, -8192, 0, 0]);
    expect([pcm[8800], pcm[8800 + 1599], pcm[8800 + 1600], pcm[8800 + 3199]]).toEqual([8190, 8190, 0, 0]);
  });
});

describe('SessionRecorder.restore', () => {
  /** The channels of a 16-bit WAV as the page's decoder gives them back. */
  const decoded = (wav: Uint8Array, channels: 1 | 2): Float32Array[] => {
    const pcm = new Int16Array(wav.slice(44).buffer);
    return Array.from({ length: channels }, (_, c) => Float32Array.from({ length: pcm.length / channels }, (_, i) => pcm[i * channels + c] / 32768));
  };

  // Away from one section for less than the bridged gap and back: the first section's recording
  // runs over the second's few tenths of a second, which the second's recording holds as well.
  it.each([1, 2] as const)('puts back sections whose recordings share seconds without adding those seconds up (%i channels)', (channels) => {
    const { clock, rec } = recorderAt();
    for (let i = 0; i < 200; i++) {
      rec.feedMic(fill(1600, 0.25));
      if (channels === 2) rec.feedSys(ints(1600, -4096));
      clock.now += 0.1;
    }
    const segments = [seg(0, 10), seg(10, 10.3, 's1'), seg(10.3, null)];
    const cuts = cutSections(rec, ['s0', 's1'], segments, 20);
    expect(cuts.map((c) => c.ranges)).toEqual([[{ from: 0, to: 20 }], [{ from: 10, to: 10.3 }]]);

    // The page comes back and puts both recordings back on the clock.
    const again = new SessionRecorder(() => 20);
    for (const cut of cuts) again.restore(decoded(cut.wav, channels), cut.ranges);
    const before = rec.render([{ from: 0, to: 20 }], channels);
    const after = again.render([{ from: 0, to: 20 }], channels);
    expect(after.length).toBe(before.length);
    // Going through 16 bits and back moves a sample by a step or two, no more.
    const first = after.findIndex((v, i) => Math.abs(v - before[i]) > 2);
    expect(first === -1 ? null : { second: Math.floor(first / channels) / 16000, was: before[first], now: after[first] }).toBeNull();
  });
});
