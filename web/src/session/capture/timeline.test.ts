import { describe, expect, it } from 'vitest';
import { CaptureTimeline } from './timeline';

/** 10 ms pieces at 48 kHz whose samples count up, so what was handed on can be read back. */
const RATE = 48000;
const PIECE = 480;
const pieceAt = (k: number) => Float32Array.from({ length: PIECE }, (_, i) => (k * PIECE + i + 1) / 1e6);
const stampOf = (k: number) => (k * PIECE * 1e6) / RATE;

interface Case {
  name: string;
  /** Capture timestamps (microseconds) of the pieces, by piece number and an offset. */
  stamps: number[];
  silence: number;
  gaps: number;
  clockSteps: number;
}

describe('CaptureTimeline', () => {
  it.each<Case>([
    { name: 'pieces back to back', stamps: [0, 1, 2, 3].map(stampOf), silence: 0, gaps: 0, clockSteps: 0 },
    // The capture clock of a real device wobbles by a millisecond or two: no silence for that.
    { name: 'a jittering clock', stamps: [stampOf(0), stampOf(1) + 2000, stampOf(2) - 1500, stampOf(3) + 900], silence: 0, gaps: 0, clockSteps: 0 },
    // Fifteen whole 10 ms buffers never arrived: 7200 frames of silence stand for them.
    { name: 'a lost stretch', stamps: [stampOf(0), stampOf(1), stampOf(17), stampOf(18)], silence: 15 * PIECE, gaps: 1, clockSteps: 0 },
    { name: 'a lost stretch twice', stamps: [stampOf(0), stampOf(11), stampOf(12), stampOf(30)], silence: 27 * PIECE, gaps: 2, clockSteps: 0 },
    // A clock that steps by a buffer while the audio runs on: nothing is made up for it.
    { name: 'a clock stepping by one buffer', stamps: [stampOf(0), stampOf(1), stampOf(3), stampOf(4)], silence: 0, gaps: 0, clockSteps: 1 },
    // A clock that goes back or leaps by minutes was set anew: nothing is made up for it.
    { name: 'a clock set back', stamps: [stampOf(10), stampOf(11), stampOf(0), stampOf(1)], silence: 0, gaps: 0, clockSteps: 1 },
    { name: 'a clock leaping ahead', stamps: [stampOf(0), stampOf(1), 600e6, 600e6 + 10000], silence: 0, gaps: 0, clockSteps: 1 },
  ])('$name', ({ stamps, silence, gaps, clockSteps }) => {
    const t = new CaptureTimeline();
    const out: number[] = [];
    stamps.forEach((stamp, k) => {
      for (const p of t.push(stamp, pieceAt(k), RATE).pieces) out.push(...p);
    });
    const delivered = stamps.length * PIECE;
    expect(t.counts).toEqual({ received: delivered, written: delivered + silence, gaps, gapFrames: silence, clockSteps });
    // Every sample that came is handed on once, in order; the silence lies between them.
    expect(out.filter((v) => v !== 0)).toEqual(stamps.flatMap((_, k) => [...pieceAt(k)]));
    expect(out.length).toBe(delivered + silence);
  });

  it('puts the silence where the lost stretch was and says when that was', () => {
    const t = new CaptureTimeline();
    t.push(stampOf(0), pieceAt(0), RATE);
    const { pieces, gap } = t.push(stampOf(21), pieceAt(1), RATE);
    expect(gap).toEqual({ frames: 20 * PIECE, rate: RATE, at: 0.01 });
    expect(pieces.map((p) => p.length)).toEqual([20 * PIECE, PIECE]);
    expect(pieces[0].every((v) => v === 0)).toBe(true);
  });

  it('starts afresh when the rate changes', () => {
    const t = new CaptureTimeline();
    t.push(0, new Float32Array(441), 44100);
    // The same clock at another rate: the next piece is judged at its own rate.
    expect(t.push(50_000, pieceAt(0), RATE).gap).toBeNull();
    expect(t.push(60_000, pieceAt(1), RATE).gap).toBeNull();
    expect(t.counts.gaps).toBe(0);
  });
});
