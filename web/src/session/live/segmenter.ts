// Cuts one 16 kHz stream into speech windows, sends each to the speech engine, shows a
// growing partial text while a window is open and reports one final line when it ends.

import type { TranscribeFn, WordOut } from '../bridge';
import { encodeWav, floatsTo16, resample, rms, SAMPLE_RATE } from '../audio/pcm';
import { errorMessage } from '../save/errors';

export const FRAME = 4000;
export const SPEECH_RMS = 0.008;
const SHORTEST_TICK_WINDOW = 0.6;
const SILENT_DROP_SECONDS = 4;
const PARTIAL_PAUSE = 0.75;

export type FinalHandler<M> = (text: string, rms: number, startAt: number, meta: M | undefined, words?: WordOut[]) => void;

export interface SegmenterOptions<M = unknown> {
  transcribe: TranscribeFn;
  tickMs?: number;
  silenceCommit?: number;
  maxWindow?: number;
  lang?: string;
  /** Session clock, seconds. */
  now?: () => number;
  meta?: () => M;
  onPartial: (text: string) => void;
  onFinal: FinalHandler<M>;
  onError?: (message: string) => void;
  /** A window with speech whose decode gave no text (not called for a failed decode). */
  onNoText?: (rms: number, startAt: number, meta: M | undefined) => void;
  gate?: (rms: number) => boolean;
  /** Wall clock, milliseconds. */
  wallMs?: () => number;
}

interface Decoded {
  samples: number;
  text: string;
  words: WordOut[];
}

export class LiveSegmenter<M = unknown> {
  private readonly o: Required<Pick<SegmenterOptions<M>, 'tickMs' | 'silenceCommit' | 'maxWindow'>> & SegmenterOptions<M>;
  private window: Float32Array[] = [];
  private windowSamples = 0;
  private frame = new Float32Array(FRAME);
  private frameFill = 0;
  private frameEnergy: number[] = [];
  private timer: ReturnType<typeof setInterval> | null;
  private decoding = false;
  private queue: Promise<unknown> = Promise.resolve();
  private dirty = false;
  private lastPartial = '';
  private stopped = false;
  private discarded = false;
  private startAt = 0;
  private windowMeta: M | undefined = undefined;
  private lastDecoded: Decoded | null = null;
  private lastDecodeMs = 0;
  private decodeEndAt = 0;

  constructor(options: SegmenterOptions<M>) {
    this.o = { tickMs: 800, silenceCommit: 1.1, maxWindow: 18, ...options };
    this.timer = setInterval(() => void this.tick(), this.o.tickMs);
  }

  feed(samples: Float32Array | Int16Array, rate = SAMPLE_RATE): void {
    if (this.stopped) return;
    let block: Float32Array;
    if (samples instanceof Int16Array) {
      block = new Float32Array(samples.length);
      for (let i = 0; i < samples.length; i++) block[i] = samples[i] / 32768;
    } else block = Float32Array.from(samples);
    if (rate !== SAMPLE_RATE) block = resample(block, rate);
    this.append(block);
  }

  flush(): Promise<void> {
    return this.commit();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  discard(): void {
    this.discarded = true;
    this.stop();
    this.reset();
  }

  // ---- measures ------------------------------------------------------------------------

  private windowSeconds(): number {
    return this.windowSamples / SAMPLE_RATE;
  }

  private windowRms(): number {
    const n = this.frameEnergy.length;
    if (n === 0) return 0;
    let sum = 0;
    for (const e of this.frameEnergy) sum += e;
    return sum / n;
  }

  private hasSpeech(countOpenFrame: boolean): boolean {
    if (this.frameEnergy.some((e) => e > SPEECH_RMS)) return true;
    return countOpenFrame && this.frameFill > 0 && rms(this.frame, 0, this.frameFill) > SPEECH_RMS;
  }

  private trailingSilence(): number {
    let n = 0;
    for (let i = this.frameEnergy.length - 1; i >= 0 && this.frameEnergy[i] <= SPEECH_RMS; i--) n++;
    return n * 0.25;
  }

  private speechEndSamples(): number {
    return this.windowSamples - Math.floor(this.trailingSilence() * SAMPLE_RATE);
  }

  private lastDecodeCoversSpeech(): boolean {
    return this.lastDecoded !== null && this.lastDecoded.samples >= this.speechEndSamples();
  }

  // ---- window --------------------------------------------------------------------------

  private append(block: Float32Array): void {
    if (block.length === 0) return;
    if (this.windowSamples === 0) {
      this.startAt = this.o.now ? this.o.now() : 0;
      this.windowMeta = this.o.meta ? this.o.meta() : undefined;
    }
    this.window.push(block);
    this.windowSamples += block.length;
    this.dirty = true;
    for (let i = 0; i < block.length; i++) {
      this.frame[this.frameFill++] = block[i];
      if (this.frameFill === FRAME) {
        this.frameEnergy.push(rms(this.frame));
        this.frameFill = 0;
      }
    }
  }

  private reset(): void {
    this.window = [];
    this.windowSamples = 0;
    this.frameFill = 0;
    this.frameEnergy = [];
    this.dirty = false;
    this.lastDecoded = null;
    if (this.lastPartial !== '') {
      this.lastPartial = '';
      this.o.onPartial('');
    }
  }

  private drainWav(): Uint8Array {
    const joined = new Float32Array(this.windowSamples);
    let at = 0;
    for (const b of this.window) {
      joined.set(b, at);
      at += b.length;
    }
    return encodeWav(floatsTo16(joined), 1);
  }

  // ---- decoding ------------------------------------------------------------------------

  private wall(): number {
    return this.o.wallMs ? this.o.wallMs() : Date.now();
  }

  private async decodeTracked(): Promise<Decoded> {
    const samples = this.windowSamples;
    const started = this.wall();
    try {
      const reply = await this.o.transcribe(this.drainWav(), this.o.lang);
      const decoded = { samples, text: reply.text ?? '', words: reply.words ?? [] };
      this.lastDecoded = decoded;
      return decoded;
    } finally {
      const end = this.wall();
      this.lastDecodeMs = end - started;
      this.decodeEndAt = end;
    }
  }

  private enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = this.queue.then(job, job);
    // The job's caller gets its failure; this chain only keeps the jobs in order.
    this.queue = run.catch(() => undefined);
    return run;
  }

  private async tick(): Promise<void> {
    if (this.stopped || this.decoding || this.windowSeconds() < SHORTEST_TICK_WINDOW) return;
    if (!this.hasSpeech(false)) {
      if (this.windowSeconds() > SILENT_DROP_SECONDS) this.reset();
      return;
    }
    if (this.o.gate && !this.o.gate(this.windowRms())) {
      if (this.trailingSilence() >= this.o.silenceCommit) this.reset();
      return;
    }
    const ends = this.trailingSilence() >= this.o.silenceCommit || this.windowSeconds() >= this.o.maxWindow;
    this.decoding = true;
    try {
      if (ends) {
        await this.commit();
        return;
      }
      const rested = this.wall() - this.decodeEndAt >= PARTIAL_PAUSE * this.lastDecodeMs;
      if (this.dirty && !this.lastDecodeCoversSpeech() && rested) {
        this.dirty = false;
        const decoded = await this.enqueue(() => this.decodeTracked());
        if (!this.stopped && this.windowSamples > 0 && decoded.text !== this.lastPartial) {
          this.lastPartial = decoded.text;
          this.o.onPartial(decoded.text);
        }
      }
    } catch (error) {
      this.o.onError?.(errorMessage(error) || String(error));
    } finally {
      this.decoding = false;
    }
  }

  private commit(): Promise<void> {
    return this.enqueue(async () => {
      if (this.discarded || this.windowSamples === 0) return;
      if (!this.hasSpeech(true) || (this.o.gate && !this.o.gate(this.windowRms()))) {
        this.reset();
        return;
      }
      const level = this.windowRms();
      const startAt = this.startAt;
      const meta = this.windowMeta;
      const blocks = this.window.length;
      let text: string;
      let words: WordOut[] = [];
      let failed = false;
      if (this.lastDecodeCoversSpeech() && this.lastDecoded) {
        text = this.lastDecoded.text;
        words = this.lastDecoded.words;
      } else {
        try {
          const decoded = await this.decodeTracked();
          text = decoded.text;
          words = decoded.words;
        } catch (error) {
          text = this.lastPartial;
          failed = true;
          this.o.onError?.(errorMessage(error) || String(error));
        }
      }
      const arrived = this.window.slice(blocks);
      this.reset();
      for (const block of arrived) this.append(block);
      if (this.discarded) return;
      if (text !== '') this.o.onFinal(text, level, startAt, meta, words.length > 0 ? words : undefined);
      else if (!failed) this.o.onNoText?.(level, startAt, meta);
    });
  }
}

export interface Windower {
  feed(samples: Float32Array | Int16Array, rate?: number): void;
  flush(): Promise<void>;
  stop(): void;
  discard(): void;
}

export interface WindowerOptions {
  now: () => number;
  onFinal: (text: string, startAt: number, words?: WordOut[]) => void;
  onError?: (message: string) => void;
}

/** One segmenter per voice of an attached online meeting; partial texts are not shown. */
export function makeWindower(lang: string | undefined, transcribe: TranscribeFn): (o: WindowerOptions) => Windower {
  return ({ now, onFinal, onError }) => {
    const seg = new LiveSegmenter({
      transcribe,
      lang,
      now,
      onPartial: () => undefined,
      onFinal: (text, _rms, startAt, _meta, words) => onFinal(text, startAt, words),
      onError,
    });
    return {
      feed: (samples, rate) => seg.feed(samples, rate),
      flush: () => seg.flush(),
      stop: () => seg.stop(),
      discard: () => seg.discard(),
    };
  };
}
