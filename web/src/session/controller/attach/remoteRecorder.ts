// The audio of an online meeting: one lane per meeting voice, each chunk placed on the
// session clock, mixed into one mono 16 kHz signal when a section is cut.

import { floatsTo16, SAMPLE_RATE } from '../../audio/pcm';
import { StreamResampler } from '../../audio/resampler';
import type { Range } from '../../doc/types';
import type { Slice } from '../../recorder/recorder';

const SHORTEST_RANGE = 0.2;
const DRIFT = 2;

interface Chunk {
  at: number;
  samples: Float32Array;
}

interface Lane {
  chunks: Chunk[];
  cursor: number | null;
  /** Brings the voice's blocks at the audio device's rate to 16 kHz, its state running on across blocks. */
  converter: StreamResampler | null;
}

/** The lane's next chunk starts at the clock, and with an empty converter: what it held was before the gap. */
function restart(lane: Lane): void {
  lane.cursor = null;
  lane.converter = null;
}

export class RemoteVoiceRecorder {
  private readonly lanes = new Map<string, Lane>();

  /** `now` is the session clock in seconds. */
  constructor(private readonly now: () => number) {}

  /** 16-bit samples are scaled to -1..1; any rate is brought to 16 kHz. */
  feed(identity: string, samples: Float32Array | Int16Array, rate: number): void {
    let floats: Float32Array;
    if (samples instanceof Int16Array) {
      floats = new Float32Array(samples.length);
      for (let i = 0; i < samples.length; i++) floats[i] = samples[i] / 32768;
    } else floats = Float32Array.from(samples);
    let lane = this.lanes.get(identity);
    if (!lane) this.lanes.set(identity, (lane = { chunks: [], cursor: null, converter: null }));
    const clock = this.now();
    if (lane.cursor !== null && Math.abs(lane.cursor - clock) > DRIFT) restart(lane);
    if (rate !== SAMPLE_RATE) {
      if (lane.converter?.from !== rate) lane.converter = new StreamResampler(rate);
      floats = lane.converter.push(floats);
    }
    if (floats.length === 0) return;
    if (lane.cursor === null) lane.cursor = clock;
    lane.chunks.push({ at: lane.cursor, samples: floats });
    lane.cursor += floats.length / SAMPLE_RATE;
  }

  /** The voice left: its next chunk starts at the clock. */
  drop(identity: string): void {
    const lane = this.lanes.get(identity);
    if (lane) restart(lane);
  }

  pause(): void {
    for (const lane of this.lanes.values()) restart(lane);
  }

  hasAudio(): boolean {
    for (const lane of this.lanes.values()) if (lane.chunks.length > 0) return true;
    return false;
  }

  /** The ranges clipped to the recorded time; ranges shorter than 0.2 s are dropped. */
  clip(ranges: readonly Range[]): Range[] {
    let lo = Infinity;
    let hi = -Infinity;
    for (const lane of this.lanes.values()) {
      for (const c of lane.chunks) {
        lo = Math.min(lo, c.at);
        hi = Math.max(hi, c.at + c.samples.length / SAMPLE_RATE);
      }
    }
    if (lo === Infinity) return [];
    const out: Range[] = [];
    for (const r of ranges) {
      const from = Math.max(r.from, lo);
      const to = Math.min(r.to, hi);
      if (to - from < SHORTEST_RANGE) continue;
      out.push({ from, to: from + Math.round((to - from) * SAMPLE_RATE) / SAMPLE_RATE });
    }
    return out;
  }

  /** Every lane mixed over the ranges, back to back; null when nothing remains. */
  slice(ranges: readonly Range[]): Slice | null {
    const clipped = this.clip(ranges);
    if (clipped.length === 0) return null;
    const counts = clipped.map((r) => Math.round((r.to - r.from) * SAMPLE_RATE));
    const mix = new Float32Array(counts.reduce((a, b) => a + b, 0));
    let base = 0;
    clipped.forEach((r, i) => {
      const n = counts[i];
      for (const lane of this.lanes.values()) {
        for (const c of lane.chunks) {
          const end = c.at + c.samples.length / SAMPLE_RATE;
          if (end <= r.from || c.at >= r.to) continue;
          const offset = Math.round((c.at - r.from) * SAMPLE_RATE);
          const first = Math.max(0, -offset);
          const last = Math.min(c.samples.length, n - offset);
          for (let k = first; k < last; k++) mix[base + offset + k] += c.samples[k];
        }
      }
      base += n;
    });
    return { pcm: floatsTo16(mix), channels: 1, ranges: clipped };
  }
}
