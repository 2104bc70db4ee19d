// Converts a stream of audio blocks at the capture's rate (44.1 or 48 kHz, as the audio
// device runs) to 16 kHz for the speech engine, the way a good offline converter does: a
// windowed-sinc low-pass below 8 kHz, so that nothing above it folds back into the speech
// band, with the filter's history and the fractional read position kept across blocks, so
// that block edges neither click nor let the stream drift in time.

import { SAMPLE_RATE } from './pcm';

/** Zero crossings of the sinc on each side; more gives a steeper edge at more cost. */
const ZEROS = 12;
/** Table steps per input sample; the kernel between steps is interpolated linearly. */
const STEPS = 256;
/** The filter's edge as a share of the output rate (just below its Nyquist frequency of 0.5). */
const CUTOFF = 0.475;

export class StreamResampler {
  /** Input samples per output sample. */
  private readonly step: number;
  /** Half the kernel's width, in input samples. */
  private readonly half: number;
  private readonly kernel: Float32Array;
  /** Input not yet behind the kernel; starts with `half` samples of silence before the first. */
  private pending: Float32Array;
  /** Where, in `pending`, the next output sample lies. */
  private at: number;

  constructor(
    readonly from: number,
    readonly to = SAMPLE_RATE,
  ) {
    if (!(from > 0 && to > 0)) throw new RangeError(`cannot resample from ${from} Hz to ${to} Hz`);
    this.step = from / to;
    // Below the input's own Nyquist frequency too, when the output rate is the higher one.
    const band = (2 * CUTOFF * Math.min(from, to)) / from;
    this.half = Math.ceil(ZEROS / band);
    this.kernel = new Float32Array(this.half * STEPS + 2);
    for (let i = 0; i < this.kernel.length; i++) {
      const d = i / STEPS;
      const x = Math.PI * d * band;
      const sinc = x === 0 ? 1 : Math.sin(x) / x;
      const r = Math.min(1, d / this.half);
      const blackman = 0.42 + 0.5 * Math.cos(Math.PI * r) + 0.08 * Math.cos(2 * Math.PI * r);
      this.kernel[i] = band * sinc * blackman;
    }
    this.pending = new Float32Array(this.half);
    this.at = this.half;
  }

  /** The output for one more block of input (the last few input samples wait for the next). */
  push(input: Float32Array): Float32Array {
    if (this.from === this.to) return Float32Array.from(input);
    const buf = new Float32Array(this.pending.length + input.length);
    buf.set(this.pending);
    buf.set(input, this.pending.length);
    const count = Math.max(0, Math.ceil((buf.length - this.half - this.at) / this.step));
    const out = new Float32Array(count);
    const k = this.kernel;
    for (let n = 0; n < count; n++) {
      const x = this.at + n * this.step;
      const lo = Math.ceil(x - this.half);
      const hi = Math.min(buf.length - 1, Math.floor(x + this.half));
      let sum = 0;
      for (let j = Math.max(0, lo); j <= hi; j++) {
        const t = Math.abs(j - x) * STEPS;
        const i = Math.floor(t);
        sum += buf[j] * (k[i] + (k[i + 1] - k[i]) * (t - i));
      }
      out[n] = sum;
    }
    this.at += count * this.step;
    const drop = Math.max(0, Math.floor(this.at - this.half));
    this.pending = buf.slice(drop);
    this.at -= drop;
    return out;
  }
}
