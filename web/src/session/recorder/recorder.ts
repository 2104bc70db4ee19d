// Keeps the audio of a session in memory as 16-bit blocks on the session clock, one lane for
// the microphone and one for system audio, and renders sections of it on demand.

import { floatTo16, floatsTo16, SAMPLE_RATE } from '../audio/pcm';
import { StreamResampler } from '../audio/resampler';
import type { Range } from '../doc/types';

const SHORTEST_RANGE = 0.2;
/** Blocks closer than half a sample follow each other (the clock's rounding, not a gap). */
const TOUCHING = 0.5 / SAMPLE_RATE;
/** Seconds of the session clock without a block after which a lane's source is taken as stopped. */
const STOPPED_AFTER = 10;

interface Block {
  at: number;
  pcm: Int16Array;
}

const endOf = (b: Block): number => b.at + b.pcm.length / SAMPLE_RATE;

/**
 * Adds the stretch from..to to `held` (sorted, each stretch more than TOUCHING from the next),
 * joined with the stretches it touches, as `SessionRecorder.held` joins blocks.
 */
function cover(held: Range[], from: number, to: number): void {
  let after = held.length;
  while (after > 0 && held[after - 1].from > to + TOUCHING) after--;
  let first = after;
  let lo = from;
  let hi = to;
  while (first > 0 && held[first - 1].to + TOUCHING >= from) {
    first--;
    lo = Math.min(lo, held[first].from);
    hi = Math.max(hi, held[first].to);
  }
  held.splice(first, after - first, { from: lo, to: hi });
}

/** The first block of `run` (blocks in order on the clock) that ends after `t`. */
function firstEndingAfter(run: readonly Block[], t: number): number {
  let lo = 0;
  let hi = run.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (endOf(run[mid]) <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * One lane's blocks. A meeting of hours holds hundreds of thousands of them (the capture hands
 * out one every 10 ms), and the growing recordings ask every few seconds where the audio ends,
 * what it covers and the newest seconds of it: those answers are kept up as blocks come, so
 * that they cost the same at the end of a long meeting as at its start.
 */
class Lane {
  chunks: Block[] = [];
  cursor: number | null = null;
  /** The session clock when the lane's source last delivered a block. */
  fedAt: number | null = null;
  /**
   * The blocks in the order they came, cut where one starts or ends before the one before it:
   * each run is in order on the clock, so a range is found in it by halves.
   */
  private runs: Block[][] = [];
  /** The stretches the blocks cover, joined as `SessionRecorder.held` joins them. */
  private covered: Range[] = [];
  private lo = Infinity;
  private hi = -Infinity;

  append(pcm: Int16Array, now: number): void {
    if (pcm.length === 0) return;
    if (this.cursor === null) this.cursor = now;
    this.fedAt = now;
    this.add({ at: this.cursor, pcm });
    this.cursor += pcm.length / SAMPLE_RATE;
  }

  /**
   * Puts audio stored earlier back at its place on the clock; the cursor stays as it is. Two
   * section recordings can hold the same seconds (a section's ranges bridge a short visit to
   * another one): what the lane already holds is not added a second time.
   */
  place(at: number, pcm: Int16Array): void {
    const end = at + pcm.length / SAMPLE_RATE;
    let from = 0;
    for (const h of this.held()) {
      if (h.to <= at || from >= pcm.length) continue;
      if (h.from >= end) break;
      const until = Math.max(from, Math.min(pcm.length, Math.round((h.from - at) * SAMPLE_RATE)));
      if (until > from) this.add({ at: at + from / SAMPLE_RATE, pcm: pcm.subarray(from, until) });
      from = Math.max(from, Math.min(pcm.length, Math.round((h.to - at) * SAMPLE_RATE)));
    }
    if (from < pcm.length) this.add({ at: at + from / SAMPLE_RATE, pcm: pcm.subarray(from) });
  }

  private add(block: Block): void {
    this.chunks.push(block);
    const end = endOf(block);
    this.lo = Math.min(this.lo, block.at);
    this.hi = Math.max(this.hi, end);
    const run = this.runs[this.runs.length - 1];
    const last = run?.[run.length - 1];
    if (last && block.at >= last.at && end >= endOf(last)) run.push(block);
    else this.runs.push([block]);
    cover(this.covered, block.at, end);
  }

  span(): [number, number] | null {
    return this.chunks.length === 0 ? null : [this.lo, this.hi];
  }

  /** The stretches the lane holds audio over, in order. */
  held(): Range[] {
    return this.covered.map((r) => ({ ...r }));
  }

  /** Mixes the lane over the ranges, which follow each other in the output. */
  render(ranges: readonly Range[], counts: readonly number[]): Float32Array {
    const total = counts.reduce((a, b) => a + b, 0);
    const out = new Float32Array(total);
    let base = 0;
    ranges.forEach((r, i) => {
      const n = counts[i];
      // The blocks in the order they came, as they are mixed; only those over the range.
      for (const run of this.runs) {
        for (let j = firstEndingAfter(run, r.from); j < run.length; j++) {
          const b = run[j];
          if (b.at >= r.to) break;
          const offset = Math.round((b.at - r.from) * SAMPLE_RATE);
          const first = Math.max(0, -offset);
          const last = Math.min(b.pcm.length, n - offset);
          for (let k = first; k < last; k++) out[base + offset + k] += b.pcm[k] / 32768;
        }
      }
      base += n;
    });
    return out;
  }
}

export interface Slice {
  /** 16-bit samples, interleaved microphone left and system right when stereo. */
  pcm: Int16Array;
  channels: 1 | 2;
  ranges: Range[];
}

export class SessionRecorder {
  private readonly mic = new Lane();
  private readonly sys = new Lane();
  /** Brings microphone blocks at another rate to 16 kHz (the capture hands out 16 kHz). */
  private toSpeechRate: StreamResampler | null = null;

  /** `now` is the session clock in seconds. */
  constructor(private readonly now: () => number) {}

  feedMic(samples: Float32Array, rate = SAMPLE_RATE): void {
    let at16 = samples;
    if (rate !== SAMPLE_RATE) {
      if (this.toSpeechRate?.from !== rate) this.toSpeechRate = new StreamResampler(rate);
      at16 = this.toSpeechRate.push(samples);
    }
    this.mic.append(floatsTo16(at16), this.now());
  }

  feedSys(samples: Int16Array): void {
    this.sys.append(samples, this.now());
  }

  pause(): void {
    this.mic.cursor = null;
    this.sys.cursor = null;
    // What the converter holds belongs before the pause.
    this.toSpeechRate = null;
  }

  hasAudio(): boolean {
    return this.mic.chunks.length > 0 || this.sys.chunks.length > 0;
  }

  /** Two channels once system audio holds blocks beside the microphone, as slices render them. */
  channels(): 1 | 2 {
    return this.mic.chunks.length > 0 && this.sys.chunks.length > 0 ? 2 : 1;
  }

  /** The session second up to which the lanes hold audio (the later lane's end), or null. */
  heldUntil(): number | null {
    const ends = [this.mic.span(), this.sys.span()].filter((s): s is [number, number] => s !== null).map((s) => s[1]);
    return ends.length > 0 ? Math.max(...ends) : null;
  }

  /**
   * Per lane, the session second up to which its source has delivered while it runs, else
   * null. A source runs from its first block after a start until the pause, and is taken as
   * stopped once it has delivered nothing for a while.
   */
  reached(): { mic: number | null; sys: number | null } {
    const now = this.now();
    const of = (l: Lane) => (l.cursor !== null && l.fedAt !== null && now - l.fedAt < STOPPED_AFTER ? l.cursor : null);
    return { mic: of(this.mic), sys: of(this.sys) };
  }

  /** Per lane, the session second where its next block goes while a run delivers to it, else null. */
  cursors(): { mic: number | null; sys: number | null } {
    return { mic: this.mic.cursor, sys: this.sys.cursor };
  }

  /** The stretches of the clock one lane holds audio over, in order. */
  laneHeld(lane: 'mic' | 'sys'): Range[] {
    return (lane === 'mic' ? this.mic : this.sys).held();
  }

  /**
   * The stretches of the clock the lanes hold audio over, in order: the time between a stop
   * and the next run, or seconds a put-back recording never got, are left out.
   */
  held(): Range[] {
    const blocks = [...this.mic.held(), ...this.sys.held()].sort((a, b) => a.from - b.from);
    const out: Range[] = [];
    for (const b of blocks) {
      const last = out[out.length - 1];
      if (last && b.from <= last.to + TOUCHING) last.to = Math.max(last.to, b.to);
      else out.push(b);
    }
    return out;
  }

  /**
   * Puts a stored section recording back on the clock: its channels (microphone first) over
   * its ranges, back to back as the recording holds them. A one-channel recording goes into
   * the lane of `mono`.
   */
  restore(channels: readonly Float32Array[], ranges: readonly Range[], mono: 'mic' | 'sys' = 'mic'): void {
    const lanes = channels.length === 1 && mono === 'sys' ? [this.sys] : [this.mic, this.sys];
    channels.slice(0, 2).forEach((samples, c) => {
      let offset = 0;
      for (const r of ranges) {
        const n = Math.min(Math.round((r.to - r.from) * SAMPLE_RATE), samples.length - offset);
        if (n <= 0) break;
        lanes[c].place(r.from, floatsTo16(samples.subarray(offset, offset + n)));
        offset += n;
      }
    });
  }

  /**
   * The lanes over the ranges exactly as asked (nothing clipped or dropped; time without audio
   * is silent), with the given channel count: 16-bit samples, microphone left when stereo.
   */
  render(ranges: readonly Range[], channels: 1 | 2): Int16Array {
    const counts = ranges.map((r) => Math.round((r.to - r.from) * SAMPLE_RATE));
    return this.mixed(ranges, counts, channels);
  }

  /**
   * The requested ranges cut to the time the lanes hold audio over and made sample-exact, so
   * that a recording of them holds no stretch that was never heard.
   */
  clip(ranges: readonly Range[]): Range[] {
    const held = this.held();
    const out: Range[] = [];
    for (const r of ranges) {
      for (const h of held) {
        const from = Math.max(r.from, h.from);
        const to = Math.min(r.to, h.to);
        if (to - from < SHORTEST_RANGE) continue;
        const n = Math.round((to - from) * SAMPLE_RATE);
        out.push({ from, to: from + n / SAMPLE_RATE });
      }
    }
    return out;
  }

  slice(ranges: readonly Range[]): Slice | null {
    const clipped = this.clip(ranges);
    if (clipped.length === 0) return null;
    const counts = clipped.map((r) => Math.round((r.to - r.from) * SAMPLE_RATE));
    const channels = this.channels();
    return { pcm: this.mixed(clipped, counts, channels), channels, ranges: clipped };
  }

  private mixed(ranges: readonly Range[], counts: readonly number[], channels: 1 | 2): Int16Array {
    if (channels === 2) {
      const left = this.mic.render(ranges, counts);
      const right = this.sys.render(ranges, counts);
      const pcm = new Int16Array(left.length * 2);
      for (let i = 0; i < left.length; i++) {
        pcm[2 * i] = floatTo16(left[i]);
        pcm[2 * i + 1] = floatTo16(right[i]);
      }
      return pcm;
    }
    const lane = this.mic.chunks.length > 0 ? this.mic : this.sys;
    return floatsTo16(lane.render(ranges, counts));
  }
}
