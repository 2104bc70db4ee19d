import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GrowingPiece, GrowingRecording } from '../../platform/vault';
import type { Range, Segment } from '../doc/types';
import { tone } from '../testing/pcm';
import { GrowingRecordings, type GrowingOptions } from './growing';
import { SessionRecorder } from './recorder';

const RATE = 16000;
const seg = (from: number, to: number | null, sectionId = 's0'): Segment => ({ from, to, sectionId, speakerId: 'you', tapped: false });

/** The vault's side of growing recordings: offsets must meet the file's length, offset 0 starts afresh. */
class GrowingVault {
  readonly files = new Map<string, { channels: number; frames: number }>();
  readonly sent: { section: string; offset: number; frames: number; channels: number }[] = [];
  /** The samples each section's file holds, interleaved as sent. */
  readonly pcm = new Map<string, Int16Array>();
  fail: Error | null = null;
  refuse = false;
  /** Appends still taken before the page that sends them is gone (every later one fails). */
  appendsLeft: number | null = null;

  append = async (section: string, piece: GrowingPiece): Promise<GrowingRecording | null> => {
    if (piece === 'finish') throw new Error('not sent while growing');
    if (this.fail) throw this.fail;
    if (this.refuse) return null;
    const frames = piece.pcm.byteLength / 2 / piece.channels;
    this.sent.push({ section, offset: piece.offset, frames, channels: piece.channels });
    const file = this.files.get(section);
    if (piece.offset !== 0 && (!file || file.channels !== piece.channels || file.frames !== piece.offset)) {
      return { frames: file?.frames ?? 0, format: 'wav' };
    }
    if (this.appendsLeft !== null && this.appendsLeft-- <= 0) throw new Error('the page is gone');
    const next = { channels: piece.channels, frames: (piece.offset === 0 ? 0 : file!.frames) + frames };
    this.files.set(section, next);
    const before = piece.offset === 0 ? new Int16Array(0) : (this.pcm.get(section) ?? new Int16Array(0));
    const added = new Int16Array(piece.pcm.buffer.slice(piece.pcm.byteOffset, piece.pcm.byteOffset + piece.pcm.byteLength));
    const all = new Int16Array(before.length + added.length);
    all.set(before);
    all.set(added, before.length);
    this.pcm.set(section, all);
    return { frames: next.frames, format: 'wav' };
  };
}

function rig(over: Partial<GrowingOptions> = {}) {
  const clock = { now: 0 };
  const rec = new SessionRecorder(() => clock.now);
  const vault = new GrowingVault();
  const segments: Segment[] = [seg(0, null)];
  const grown = new Map<string, Range[]>();
  const errors: unknown[] = [];
  const growing = new GrowingRecordings({
    recorder: rec,
    sectionIds: () => ['s0', 's1'],
    segments: () => segments,
    clock: () => clock.now,
    append: vault.append,
    onGrown: (section, ranges) => grown.set(section, ranges),
    onError: (e) => errors.push(e),
    intervalMs: 5000,
    ...over,
  });
  /** The microphone delivers `seconds` of audio, a second at a time, while the clock runs. */
  const listen = (seconds: number) => {
    for (let i = 0; i < seconds; i++) {
      rec.feedMic(tone(1));
      clock.now += 1;
    }
  };
  return { clock, rec, vault, segments, grown, errors, growing, listen };
}

/**
 * Puts back `held` seconds of stored audio with the range 0 to `storedTo` (its first segment
 * ran 0 to `firstTo`); the meeting then goes on at 10 s for 3 s of microphone, and grows.
 */
async function goOnAtTen(r: ReturnType<typeof rig>, held: number, storedTo: number, firstTo: number): Promise<void> {
  r.rec.restore([new Float32Array(held * RATE).fill(0.25)], [{ from: 0, to: storedTo }]);
  r.segments[0] = seg(0, firstTo);
  r.clock.now = 10;
  r.segments.push(seg(10, null));
  r.listen(3);
  await r.growing.grow(true);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('GrowingRecordings', () => {
  it('appends what each section gained every few seconds, leaving the last second on its way', async () => {
    const { vault, grown, growing, listen, segments, clock } = rig();
    growing.start();
    listen(5);
    await vi.advanceTimersByTimeAsync(5000);
    expect(vault.sent).toEqual([{ section: 's0', offset: 0, frames: 4 * RATE, channels: 1 }]);
    listen(3);
    segments[0] = { ...segments[0], to: clock.now };
    segments.push(seg(clock.now, null, 's1'));
    listen(4);
    await vi.advanceTimersByTimeAsync(5000);
    expect(vault.sent.slice(1)).toEqual([
      { section: 's0', offset: 4 * RATE, frames: 4 * RATE, channels: 1 },
      { section: 's1', offset: 0, frames: 3 * RATE, channels: 1 },
    ]);
    expect(grown.get('s0')).toEqual([{ from: 0, to: 8 }]);
    expect(grown.get('s1')).toEqual([{ from: 8, to: 11 }]);
    growing.stop();
    // After the capture stopped, everything it delivered goes.
    await growing.grow(true);
    expect(vault.sent.at(-1)).toEqual({ section: 's1', offset: 3 * RATE, frames: RATE, channels: 1 });
    expect(grown.get('s1')).toEqual([{ from: 8, to: 12 }]);
  });

  it.each([
    ['the vault holds another length (a lost answer)', (v: GrowingVault) => v.files.set('s0', { channels: 1, frames: 7 })],
    ['system audio joined the microphone', (_v: GrowingVault, rec: SessionRecorder) => rec.feedSys(new Int16Array(RATE))],
  ])('sends a section again from its start when %s', async (_n, change) => {
    const { vault, rec, grown, growing, listen } = rig();
    listen(5);
    await growing.grow();
    change(vault, rec);
    listen(5);
    await growing.grow();
    await growing.grow();
    const last = vault.sent.at(-1)!;
    expect(last.offset).toBe(0);
    expect(last.frames).toBe(9 * RATE);
    expect(vault.files.get('s0')?.frames).toBe(9 * RATE);
    expect(grown.get('s0')).toEqual([{ from: 0, to: 9 }]);
  });

  it('sends a long section in parts of at most 30 s', async () => {
    const { vault, growing, listen } = rig();
    listen(71);
    await growing.grow(true);
    expect(vault.sent.map((s) => [s.offset / RATE, s.frames / RATE])).toEqual([
      [0, 30],
      [30, 30],
      [60, 11],
    ]);
  });

  it.each([
    ['system audio joins the microphone', (r: ReturnType<typeof rig>) => r.rec.feedSys(new Int16Array(RATE))],
    ['the vault answers another length', (r: ReturnType<typeof rig>) => r.vault.files.set('s0', { channels: 1, frames: 69 * RATE + 7 })],
    [
      "the page's own whole recording overtook an append",
      async (r: ReturnType<typeof rig>) => {
        r.listen(1);
        r.vault.refuse = true;
        await r.growing.grow();
        r.vault.refuse = false;
      },
    ],
  ])('never leaves the vault a shorter recording when a long section starts afresh (%s)', async (_n, change) => {
    const r = rig({ overtaken: () => true });
    r.listen(70);
    await r.growing.grow();
    expect(r.vault.files.get('s0')?.frames).toBe(69 * RATE);
    await change(r);
    r.listen(5);
    // The page goes away after the first append of the fresh start has landed.
    r.vault.appendsLeft = 1;
    await r.growing.grow();
    await r.growing.grow();
    expect(r.vault.sent.filter((x) => x.offset === 0)).toHaveLength(2);
    expect(r.vault.files.get('s0')!.frames).toBeGreaterThanOrEqual(69 * RATE);
  });

  it('leaves a section that a newer write holds, and sections kept as stored', async () => {
    const { vault, growing, listen } = rig({ keep: (s) => s === 's1' });
    listen(3);
    vault.refuse = true;
    await growing.grow(true);
    vault.refuse = false;
    listen(3);
    await growing.grow(true);
    expect(vault.sent).toEqual([]);
  });

  it('tries again on the next round after a failed append', async () => {
    const { vault, errors, growing, listen } = rig();
    listen(3);
    vault.fail = new Error('disk full');
    await growing.grow(true);
    vault.fail = null;
    await growing.grow(true);
    expect(errors).toHaveLength(1);
    expect(vault.files.get('s0')?.frames).toBe(3 * RATE);
  });

  it('a section recording put back from the vault goes first when the section starts afresh', async () => {
    const r = rig();
    const { rec, vault, grown } = r;
    await goOnAtTen(r, 4, 4, 4);
    expect(vault.sent.map((s) => [s.offset, s.frames])).toEqual([[0, 7 * RATE]]);
    expect(grown.get('s0')).toEqual([
      { from: 0, to: 4 },
      { from: 10, to: 13 },
    ]);
    const pcm = rec.render([{ from: 0, to: 4 }], 1);
    expect(pcm.every((v) => Math.abs(v - 0.25 * 32767) <= 2)).toBe(true);
  });

  it('leaves out the seconds a restored recording lost before the page went away', async () => {
    const r = rig();
    const { vault, grown } = r;
    // Stored ranges 0-12 over 9 s of audio; the meeting goes on at 10 s.
    await goOnAtTen(r, 9, 12, 10);
    expect(vault.files.get('s0')?.frames).toBe(12 * RATE);
    expect(grown.get('s0')).toEqual([
      { from: 0, to: 9 },
      { from: 10, to: 13 },
    ]);
  });
});

describe('a growing recording that an earlier page left in the vault', () => {
  // Odd sample counts, stored as samples / 16000 and read back: 64001 + 79999 frames = 9 s.
  const oddRanges: Range[] = [
    { from: 0, to: 64001 / RATE },
    { from: 88003 / RATE, to: (88003 + 79999) / RATE },
  ];
  const nine: Range[] = [{ from: 0, to: 9 }];

  /**
   * The vault's WAV of s0 holds `vaultFrames`; this page put back `file` (what it read) over
   * `ranges`, resumes from it, and the meeting goes on at 12 s for 3 s (with system audio too
   * when `sys`). Two rounds grow it.
   */
  async function takenOver(ranges: Range[], file: { frames: number; channels: 1 | 2 }, vaultFrames: number, sys = false) {
    const r = rig();
    r.vault.files.set('s0', { channels: file.channels, frames: vaultFrames });
    const samples = Array.from({ length: file.channels }, () => new Float32Array(file.frames).fill(0.25));
    r.rec.restore(samples, ranges);
    r.growing.resume('s0', { ...file, ranges });
    r.segments.splice(0, 1, ...ranges.map((x) => seg(x.from, x.to)));
    r.clock.now = 12;
    r.segments.push(seg(12, null));
    for (let i = 0; i < 3; i++) {
      r.rec.feedMic(tone(1));
      if (sys) r.rec.feedSys(new Int16Array(RATE));
      r.clock.now += 1;
    }
    await r.growing.grow(true);
    await r.growing.grow(true);
    return r;
  }

  it.each([
    ['one range', nine],
    ['ranges of odd sample counts', oddRanges],
  ])('goes on at the end of the file with only the new audio (%s)', async (_n, ranges) => {
    const { vault, grown } = await takenOver(ranges, { frames: 9 * RATE, channels: 1 }, 9 * RATE);
    expect(vault.sent.map((s) => [s.offset / RATE, s.frames / RATE])).toEqual([[9, 3]]);
    expect(vault.files.get('s0')?.frames).toBe(12 * RATE);
    expect(grown.get('s0')).toEqual([...ranges, { from: 12, to: 15 }]);
  });

  it.each([
    // The page went away after an append but before the note recorded its ranges.
    ['the ranges hold less than the file', [{ from: 0, to: 8 }], { frames: 9 * RATE, channels: 1 as const }, 9 * RATE, false, 11],
    ['the file holds less than the ranges', nine, { frames: 8 * RATE, channels: 1 as const }, 8 * RATE, false, 11],
    ['system audio now joins the mono file', nine, { frames: 9 * RATE, channels: 1 as const }, 9 * RATE, true, 12],
  ])('starts the section afresh when %s', async (_n, ranges, file, vaultFrames, sys, total) => {
    const { vault } = await takenOver(ranges, file, vaultFrames, sys);
    expect(vault.sent.map((s) => s.offset)).toEqual([0]);
    expect(vault.files.get('s0')?.frames).toBe(total * RATE);
  });

  it('sends the section from its start when the vault holds another length after all', async () => {
    // Another page grew the file meanwhile: the vault writes nothing and says where it stands.
    const { vault, grown } = await takenOver(nine, { frames: 9 * RATE, channels: 1 }, 10 * RATE);
    expect(vault.sent.map((s) => [s.offset / RATE, s.frames / RATE])).toEqual([
      [9, 3],
      [0, 12],
    ]);
    expect(grown.get('s0')).toEqual([
      { from: 0, to: 9 },
      { from: 12, to: 15 },
    ]);
  });
});

describe('growing while one source runs behind the other', () => {
  const SYS = 8000;

  /**
   * A meeting of 30 s in one section. Each clock second the microphone delivers a second of
   * audio when `mic(t)` (or that many seconds); system audio delivers the seconds `sys(t)`
   * names (on time, late, or none), the capture receiving it throughout. A round grows the
   * recordings every 5 s.
   */
  async function meeting(mic: (t: number) => boolean | number, sys: (t: number) => number[]) {
    const r = rig({ systemRunning: () => true });
    const fedSys = new Set<number>();
    for (let t = 0; t < 30; t++) {
      for (let i = 0; i < Number(mic(t)); i++) r.rec.feedMic(tone(1));
      for (const s of sys(t)) {
        r.rec.feedSys(new Int16Array(RATE).fill(SYS));
        fedSys.add(s);
      }
      r.clock.now += 1;
      if (r.clock.now % 5 === 0) await r.growing.grow();
    }
    return { ...r, fedSys };
  }

  /** Seconds of the file of s0 whose system (or microphone) side is silent (the file starts at second 0). */
  function silentSys(vault: GrowingVault, side = 1): number[] {
    const file = vault.files.get('s0')!;
    const pcm = vault.pcm.get('s0')!;
    const out: number[] = [];
    for (let s = 0; s * RATE < file.frames; s++) {
      let heard = false;
      for (let i = s * RATE; i < Math.min(file.frames, (s + 1) * RATE); i++) if (pcm[2 * i + side] !== 0) heard = true;
      if (!heard) out.push(s);
    }
    return out;
  }

  const lagging = (t: number) => (t < 2 ? [t] : t >= 5 ? [t - 3] : []);

  it('sends no stretch that system audio has not reached yet, and all of it in the end', async () => {
    const { vault, rec, growing } = await meeting(() => true, lagging);
    expect(silentSys(vault)).toEqual([]);
    expect(vault.files.get('s0')).toEqual({ channels: 2, frames: 27 * RATE });
    // The capture stopped: the late seconds come in and everything goes.
    for (let s = 27; s < 30; s++) rec.feedSys(new Int16Array(RATE).fill(SYS));
    rec.pause();
    await growing.grow(true);
    expect(vault.files.get('s0')).toEqual({ channels: 2, frames: 30 * RATE });
    expect(silentSys(vault)).toEqual([]);
  });

  it.each([
    ['the microphone only', () => true, () => [], 1],
    ['system audio only', () => false, (t: number) => [t], 1],
    ['system audio that starts late', () => true, (t: number) => (t >= 12 ? [t] : []), 2],
    ['system audio that stops early', () => true, (t: number) => (t < 6 ? [t] : []), 2],
    // Nothing for 15 s, then those seconds all at once, and on time after that.
    ['system audio that stalls past 10 s and then catches up', () => true, (t: number) => (t < 5 || t > 20 ? [t] : t === 20 ? Array.from({ length: 16 }, (_, i) => 5 + i) : []), 2],
    ['a microphone that stalls past 10 s and then catches up', (t: number) => (t < 5 || t > 20 ? 1 : t === 20 ? 16 : 0), (t: number) => [t], 2],
  ])('keeps growing with %s', async (_n, mic, sys, channels) => {
    const { vault, fedSys } = await meeting(mic, sys);
    // The last round (at 30 s) leaves only the last second for the next one.
    expect(vault.files.get('s0')).toEqual({ channels, frames: 29 * RATE });
    if (channels === 2) {
      const never = Array.from({ length: 29 }, (_, s) => s).filter((s) => !fedSys.has(s));
      expect(silentSys(vault)).toEqual(never);
      // The microphone delivered every second, late or not.
      expect(silentSys(vault, 0)).toEqual([]);
    }
  });
});
