// Cuts one 16 kHz stream into speech windows, sends each to the speech engine, shows a
// growing partial text while a window is open and reports one final line when it ends.

import type { TranscribeFn, WordOut } from '../bridge';
import { encodeWav, floatsTo16, rms, SAMPLE_RATE } from '../audio/pcm';
import { StreamResampler } from '../audio/resampler';
import { errorMessage } from '../save/errors';
import { betterHearing, betterPartial, type Hearing } from './judge';
import { sameWords, splitAmongLines, splitAtSeam } from './seam';

export const FRAME = 4000;
export const SPEECH_RMS = 0.008;
const SHORTEST_TICK_WINDOW = 0.6;
const SILENT_DROP_SECONDS = 4;
const PARTIAL_PAUSE = 0.75;
/**
 * Audio kept from before the first loud frame when a silent window is dropped: the start of
 * a word is quieter than the threshold, and a window that began on the loud part would cut
 * the word's start off.
 */
export const PRE_ROLL = 0.5;
/**
 * Quiet audio after the last loud frame that a window keeps when it ends on a pause (and that
 * a decode must hold before its text stands for the window): the end of the last word is
 * quieter than the threshold too. The rest of the pause opens the next window, so the next
 * speech starts there with the pause before it as its pre-roll, however late the window ends.
 */
const HANGOVER = 0.5;
/** The shortest pause a window that grew too long is cut in, and how long the first part is at least. */
const SHORTEST_PAUSE = 0.5;
const SHORTEST_CUT = 4;
/**
 * Speech of the lines before a window that its final decode hears in front of it: the small
 * models tip words on a sentence heard alone that they get right with the sentences before
 * it. What the decode hears stays within one piece of the engine (20 s).
 */
export const CONTEXT_SECONDS = 12;
const LONGEST_HEARD = 19;

/**
 * A pause after which the latest lines are heard again together, in one decode: the small
 * models tip words on a sentence heard in pieces that they get right hearing the sentences
 * around it at once, as a whole recording is heard.
 */
export const REHEAR_PAUSE = 2.5;
/**
 * What a re-hearing hears at most, counting each pause as at most ENGINE_PAUSE (the engine
 * shortens longer ones): one piece of the engine (20 s), with room to spare.
 */
const REHEAR_SECONDS = 19;
const ENGINE_PAUSE = 1;

export type FinalHandler<M> = (text: string, rms: number, startAt: number, meta: M | undefined, words?: WordOut[]) => void;

/**
 * A line heard again: `was` is the text it was given, `text` what the model heard with the
 * speech after it; word times count from the line's start, `startAt`.
 */
export type ReviseHandler<M> = (was: string, text: string, startAt: number, meta: M | undefined, words?: WordOut[]) => void;

export interface SegmenterOptions<M = unknown> {
  transcribe: TranscribeFn;
  tickMs?: number;
  silenceCommit?: number;
  maxWindow?: number;
  /** Seconds of the earlier lines' audio a final decode hears in front of its window (0: none). */
  context?: number;
  lang?: string;
  /** Session clock, seconds. */
  now?: () => number;
  meta?: () => M;
  onPartial: (text: string) => void;
  onFinal: FinalHandler<M>;
  /**
   * A line heard again, when the words differ: the line just before a window as that window's
   * decode heard it (called before the window's own line), and the latest lines as a long
   * pause or a flush heard them together. Without it, lines are not heard again together.
   */
  onRevise?: ReviseHandler<M>;
  /**
   * A failed decode; `gaveUp` when the window's audio is dropped without a line (a window
   * that fails is heard once more with the next window before that).
   */
  onError?: (message: string, gaveUp: boolean) => void;
  /** A window with speech whose decode gave no text (not called for a failed decode). */
  onNoText?: (rms: number, startAt: number, meta: M | undefined) => void;
  gate?: (rms: number) => boolean;
  /** Wall clock, milliseconds. */
  wallMs?: () => number;
  /** Whether long pauses and flushes hear the latest lines again together (default true; needs `onRevise`). */
  rehear?: boolean;
  /**
   * Whether a line's new hearing replaces its text, given all the line's hearings before it
   * (default `betterHearing`).
   */
  judge?: (shown: string, candidate: Hearing, hearings: readonly Hearing[]) => boolean;
}

interface Decoded {
  samples: number;
  text: string;
  words: WordOut[];
}

/** A window decoded with the lines before it, and the line before it heard again when that differs. */
interface InContext<M> extends Decoded {
  revised: { line: Heard<M>; text: string; words: WordOut[] } | null;
  /** Samples of the earlier lines heard in front of the window. */
  before: number;
}

/** Where a window ends: the samples it keeps and where their speech ended. */
interface CutPoint {
  window: number;
  samples: number;
  speechEnd: number;
}

/** The audio of a line already shown and its text, heard again in front of the next window. */
interface Heard<M = unknown> {
  audio: Float32Array;
  text: string;
  startAt: number;
  meta: M | undefined;
  /** Its words, times from its start. */
  words?: WordOut[];
  /** Seconds of its audio as the engine hears them (long pauses shortened). */
  seconds?: number;
  /** Where the latest re-hearing that revised it began (the start of that one's first line); absent before one. */
  reheardFrom?: number;
  /** Every text the model gave for its speech: its window's partial texts, its line, each hearing again. */
  hearings: Hearing[];
}

/** What a window's decode hears in front of it: the end of the latest lines. */
interface Context<M> {
  audio: Float32Array;
  text: string;
  /** The line just before the window, when the context holds whole lines only. */
  last: Heard<M> | null;
  /** The text of the lines in front of that one in the context. */
  earlier: string;
  /** The lines the context holds, the first of them without its first `cut` samples. */
  lines: Heard<M>[];
  cut: number;
}

/** A window of speech the model did not hear (its decode failed or came back empty), heard again in front of the next window. */
interface Carried<M> {
  /** Why its decode failed; null when it came back without text. */
  failure: string | null;
  level: number;
  audio: Float32Array;
  startAt: number;
  meta: M | undefined;
}

export class LiveSegmenter<M = unknown> {
  private readonly o: Required<Pick<SegmenterOptions<M>, 'tickMs' | 'silenceCommit' | 'maxWindow' | 'context'>> & SegmenterOptions<M>;
  /** Lines are heard again together (someone takes their revisions). */
  private readonly together: boolean;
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
  /** The texts of the open window's partial decodes, shown or not. */
  private partialTexts: Hearing[] = [];
  private stopped = false;
  private discarded = false;
  private startAt = 0;
  private windowMeta: M | undefined = undefined;
  private lastDecoded: Decoded | null = null;
  private lastDecodeMs = 0;
  private decodeEndAt = 0;
  private carried: Carried<M> | null = null;
  /** The latest lines with their audio, at most the context's length of it. */
  private heard: Heard<M>[] = [];
  /** The latest lines with their audio, as much as a re-hearing hears. */
  private recent: Heard<M>[] = [];
  /** The latest lines a re-hearing has not heard yet. */
  private unheard = 0;
  /** Counts the windows, so a cut point taken earlier is known to belong to this one. */
  private windowNumber = 0;
  private commitsPending = 0;
  /** Brings blocks at another rate (a meeting voice at the audio device's rate) to 16 kHz. */
  private toSpeechRate: StreamResampler | null = null;
  private readonly judge: NonNullable<SegmenterOptions['judge']>;

  constructor(options: SegmenterOptions<M>) {
    this.o = { tickMs: 800, silenceCommit: 1.1, maxWindow: 18, context: CONTEXT_SECONDS, ...options };
    this.together = options.onRevise !== undefined && options.rehear !== false;
    this.judge = options.judge ?? betterHearing;
    this.timer = setInterval(() => void this.tick(), this.o.tickMs);
  }

  feed(samples: Float32Array | Int16Array, rate = SAMPLE_RATE): void {
    if (this.stopped) return;
    let block: Float32Array;
    if (samples instanceof Int16Array) {
      block = new Float32Array(samples.length);
      for (let i = 0; i < samples.length; i++) block[i] = samples[i] / 32768;
    } else block = Float32Array.from(samples);
    if (rate !== SAMPLE_RATE) {
      if (this.toSpeechRate?.from !== rate) this.toSpeechRate = new StreamResampler(rate);
      block = this.toSpeechRate.push(block);
    }
    this.append(block);
  }

  /** Commits the open window, then hears the lines not heard together yet. */
  flush(): Promise<void> {
    const committed = this.commit();
    const reheard = this.enqueue(() => this.rehear());
    return Promise.all([committed, reheard]).then(() => undefined);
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
    this.carried = null;
    this.heard = [];
    this.recent = [];
    this.unheard = 0;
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

  private trailingFrames(): number {
    let n = 0;
    for (let i = this.frameEnergy.length - 1; i >= 0 && this.frameEnergy[i] <= SPEECH_RMS; i--) n++;
    return n;
  }

  private trailingSilence(): number {
    return this.trailingFrames() * 0.25;
  }

  /** The end of the last loud frame (the frame still filling is not measured yet). */
  private speechEndSamples(): number {
    return (this.frameEnergy.length - this.trailingFrames()) * FRAME;
  }

  /** Whether samples from..to of the window lie in measured frames that are all quiet. */
  private quietBetween(from: number, to: number): boolean {
    if (to > this.frameEnergy.length * FRAME) return false;
    for (let f = Math.floor(from / FRAME); f * FRAME < to; f++) if (this.frameEnergy[f] > SPEECH_RMS) return false;
    return true;
  }

  /**
   * Where the window would end now: after its speech and the quiet end of its last word when
   * it ends on a pause, in its last pause when it grew too long, else all of it.
   */
  private cutPoint(): CutPoint {
    const speechEnd = this.speechEndSamples();
    if (this.trailingSilence() >= this.o.silenceCommit) {
      return { window: this.windowNumber, samples: Math.min(this.windowSamples, speechEnd + HANGOVER * SAMPLE_RATE), speechEnd };
    }
    if (this.windowSeconds() >= this.o.maxWindow) return this.lastPause() ?? { window: this.windowNumber, samples: this.windowSamples, speechEnd };
    return { window: this.windowNumber, samples: this.windowSamples, speechEnd };
  }

  /**
   * Where a window that grew too long ends: in its last pause (at least SHORTEST_PAUSE of quiet
   * frames after the first few seconds), keeping half of it at most HANGOVER, rather than
   * in the middle of a word; null when it has no such pause.
   */
  private lastPause(): CutPoint | null {
    const e = this.frameEnergy;
    let end = e.length;
    while (end > 0) {
      while (end > 0 && e[end - 1] > SPEECH_RMS) end--;
      let start = end;
      while (start > 0 && e[start - 1] <= SPEECH_RMS) start--;
      if (start * FRAME < SHORTEST_CUT * SAMPLE_RATE) return null;
      if ((end - start) * 0.25 >= SHORTEST_PAUSE) {
        const keep = Math.min(HANGOVER * SAMPLE_RATE, ((end - start) * FRAME) / 2);
        return { window: this.windowNumber, samples: start * FRAME + keep, speechEnd: start * FRAME };
      }
      end = start;
    }
    return null;
  }

  /**
   * The latest decode heard the speech up to the cut and the quiet end of its last word, and
   * nothing loud after it (the start of the next speech belongs to the next window).
   */
  private lastDecodeCovers(at: CutPoint): boolean {
    const needed = Math.min(at.samples, at.speechEnd + HANGOVER * SAMPLE_RATE);
    const heard = this.lastDecoded?.samples ?? 0;
    return heard >= needed && (heard <= at.samples || this.quietBetween(at.samples, heard));
  }

  /** The window ends: enough quiet after its speech, or long enough. */
  private ends(): boolean {
    return this.trailingSilence() >= this.o.silenceCommit || this.windowSeconds() >= this.o.maxWindow;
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
    let measured = false;
    for (let i = 0; i < block.length; i++) {
      this.frame[this.frameFill++] = block[i];
      if (this.frameFill === FRAME) {
        this.frameEnergy.push(rms(this.frame));
        this.frameFill = 0;
        measured = true;
      }
    }
    if (measured) this.endOnPause();
  }

  /**
   * Ends the window as soon as its pause is long enough, not at the next tick: a tick every
   * 0.8 s looks at a pause of 1.5 s when it has lasted 1.0 s and again when the next sentence
   * has begun, and sentences with such pauses ran together into one line.
   */
  private endOnPause(): void {
    if (this.stopped || this.discarded || this.commitsPending > 0 || this.windowSeconds() < SHORTEST_TICK_WINDOW) return;
    if (this.trailingSilence() < this.o.silenceCommit || !this.hasSpeech(false)) return;
    // A window the gate refuses is left to the tick, which drops it.
    if (this.o.gate && !this.o.gate(this.windowRms())) return;
    this.commit(this.cutPoint()).catch((error) => this.o.onError?.(errorMessage(error) || String(error), false));
  }

  private reset(): void {
    this.windowNumber += 1;
    this.window = [];
    this.windowSamples = 0;
    this.frameFill = 0;
    this.frameEnergy = [];
    this.dirty = false;
    this.lastDecoded = null;
    this.partialTexts = [];
    if (this.lastPartial !== '') {
      this.lastPartial = '';
      this.o.onPartial('');
    }
  }

  /** Keeps the last `seconds` of the window (and its open frame) as a window of its own. */
  private keepTail(seconds: number): void {
    const keep = Math.min(this.windowSamples, Math.floor(seconds * SAMPLE_RATE) + this.frameFill);
    const tail = this.joined().subarray(this.windowSamples - keep);
    this.reset();
    if (keep === 0) return;
    this.append(Float32Array.from(tail));
    // The kept audio ended as the last block arrived, now.
    this.startAt -= keep / SAMPLE_RATE;
  }

  /** A carried window that no later speech came to: it is given up. */
  private dropCarried(): void {
    const carried = this.carried;
    this.carried = null;
    if (!carried || this.discarded) return;
    if (carried.failure !== null) this.o.onError?.(carried.failure, true);
    else this.o.onNoText?.(carried.level, carried.startAt, carried.meta);
  }

  /** The window's first `samples` samples (all of them by default) as one buffer. */
  private joined(samples = this.windowSamples): Float32Array {
    const joined = new Float32Array(Math.min(samples, this.windowSamples));
    let at = 0;
    for (const b of this.window) {
      if (at >= joined.length) break;
      const part = b.length <= joined.length - at ? b : b.subarray(0, joined.length - at);
      joined.set(part, at);
      at += part.length;
    }
    return joined;
  }

  /** The window's first `samples` samples as a mono WAV, behind a carried window when there is one. */
  private drainWav(samples: number): Uint8Array {
    return wavOf(this.carried?.audio, this.joined(samples));
  }

  /**
   * The earlier lines' audio to hear in front of a window of `samples` samples, and their
   * text: the end of the latest lines, at most the context's length and no more than keeps
   * the whole within one piece of the engine; null without lines or room.
   */
  private context(samples: number): Context<M> | null {
    const room = Math.min(this.o.context, LONGEST_HEARD - samples / SAMPLE_RATE);
    if (this.heard.length === 0 || room < 1) return null;
    const want = Math.floor(room * SAMPLE_RATE);
    const used: Heard<M>[] = [];
    let length = 0;
    for (let i = this.heard.length - 1; i >= 0 && length < want; i--) {
      used.unshift(this.heard[i]);
      length += this.heard[i].audio.length;
    }
    const audio = new Float32Array(Math.min(want, length));
    let at = audio.length;
    for (let i = used.length - 1; i >= 0 && at > 0; i--) {
      const part = used[i].audio;
      const take = Math.min(at, part.length);
      audio.set(part.subarray(part.length - take), at - take);
      at -= take;
    }
    const whole = audio.length === length;
    const earlier = used.slice(0, -1).map((h) => h.text).join(' ');
    return { audio, text: used.map((h) => h.text).join(' '), last: whole ? used[used.length - 1] : null, earlier, lines: used, cut: length - audio.length };
  }

  /** Remembers a line and its audio for the windows after it, as much as the context holds. */
  private remember(line: Heard<M>): void {
    if (this.together) {
      line.seconds = engineSeconds(line.audio);
      this.recent.push(line);
      this.unheard = Math.min(this.unheard + 1, this.recent.length);
      let length = 0;
      let first = this.recent.length;
      while (first > 0 && length + (this.recent[first - 1].seconds ?? 0) <= REHEAR_SECONDS) length += this.recent[--first].seconds ?? 0;
      this.recent = this.recent.slice(first);
      this.unheard = Math.min(this.unheard, this.recent.length);
    }
    if (this.o.context <= 0) return;
    this.heard.push(line);
    const keep = this.o.context * SAMPLE_RATE;
    let length = 0;
    let first = this.heard.length;
    while (first > 0 && length < keep) length += this.heard[--first].audio.length;
    this.heard = this.heard.slice(first);
  }

  // ---- decoding ------------------------------------------------------------------------

  private wall(): number {
    return this.o.wallMs ? this.o.wallMs() : Date.now();
  }

  /** Decodes the window's first `samples` samples (all by default). */
  private async decodeTracked(samples = this.windowSamples): Promise<Decoded> {
    const wav = this.drainWav(samples);
    const started = this.wall();
    try {
      const reply = await this.o.transcribe(wav, this.o.lang);
      const decoded = { samples, text: reply.text ?? '', words: reply.words ?? [] };
      this.lastDecoded = decoded;
      return decoded;
    } finally {
      const end = this.wall();
      this.lastDecodeMs = end - started;
      this.decodeEndAt = end;
    }
  }

  /**
   * The window's first `samples` samples decoded with the earlier lines in front of them,
   * without the words of those lines; null when there is no context or the seam between the
   * two is not clear in the text (or that decode failed): the window is then heard alone.
   */
  private async decodeInContext(samples: number): Promise<InContext<M> | null> {
    const context = this.context(samples);
    if (!context) return null;
    const started = this.wall();
    try {
      const reply = await this.o.transcribe(wavOf(context.audio, this.joined(samples)), this.o.lang);
      const seam = splitAtSeam(context.text, reply.text ?? '');
      if (seam === null) return null;
      // Word times count from the start of the window.
      const shift = (context.audio.length / SAMPLE_RATE) * 1000;
      const all = reply.words ?? [];
      const words = all.filter((w) => w.t0 >= shift).map((w) => ({ ...w, t0: w.t0 - shift, t1: w.t1 - shift }));
      this.noteHearings(context, seam.before, samples);
      const revised = this.heardAgain(context, seam.before, all, shift, samples);
      return { samples, text: seam.after, words, revised, before: context.audio.length };
    } catch {
      return null;
    } finally {
      const end = this.wall();
      this.lastDecodeMs = end - started;
      this.decodeEndAt = end;
    }
  }

  /**
   * Gives each whole line of the context but the last (which `heardAgain` takes) the text the
   * context decode heard for it, as a vote on later hearings: the decode heard it with the
   * speech after it. `before` is the decoded text of the context, `after` the window's samples.
   */
  private noteHearings(context: Context<M>, before: string, after: number): void {
    const lines = context.lines;
    if (lines.length < 2) return;
    const parts = splitAmongLines(
      lines.map((l) => l.text),
      before,
    );
    if (!parts) return;
    let start = -context.cut;
    lines.forEach((line, i) => {
      const from = start;
      start += line.audio.length;
      // The first line when the context begins inside it, and the last, are not taken here.
      if (from < 0 || i === lines.length - 1 || parts[i].trim() === '') return;
      line.hearings = [...line.hearings, { text: parts[i], heard: `${from}:${context.audio.length - start + after}` }];
    });
  }

  /**
   * The line just before the window as the context decode heard it again (`before`: the words
   * in front of the seam), when that differs from its text: the model tips fewer words on a
   * sentence heard with the speech after it. Only from a context of whole lines (one that
   * begins inside a line is heard worse) and where the earlier lines' words end clearly.
   */
  private heardAgain(context: Context<M>, before: string, words: WordOut[], shift: number, after: number): InContext<M>['revised'] {
    const line = context.last;
    if (!line) return null;
    const text = context.earlier === '' ? before : (splitAtSeam(context.earlier, before)?.after ?? null);
    if (text === null) return null;
    // Another hearing of the line: it votes on later ones (the same words too), and replaces
    // the line only when it is the better one. It heard the context before the line and the
    // window after it.
    const was = line.hearings;
    const hearing = { text, heard: `${context.audio.length - line.audio.length}:${after}` };
    line.hearings = [...was, hearing];
    if (sameWords(line.text, text) !== false || !this.judge(line.text, hearing, was)) return null;
    // Word times count from the start of the line.
    const from = shift - (line.audio.length / SAMPLE_RATE) * 1000;
    const own = words.filter((w) => w.t0 >= from && w.t0 < shift).map((w) => ({ ...w, t0: w.t0 - from, t1: w.t1 - from }));
    return { line, text, words: own };
  }

  /** A pause long enough after lines a re-hearing has not heard yet. */
  private rehearDue(): boolean {
    if (this.unheard === 0 || this.carried || this.hasSpeech(true)) return false;
    // The window began where the last line's quiet end did.
    return this.windowSeconds() + HANGOVER >= REHEAR_PAUSE;
  }

  /**
   * The latest lines heard again together, in one decode, as far back as one piece of the
   * engine holds, and revised where the model heard them differently. A line is revised by
   * the first re-hearing that hears it, and again only by one that hears at least as much of
   * the speech before it (and so more after it); one that begins later heard it with less of
   * what came before, and leaves it as it is.
   */
  private async rehear(): Promise<void> {
    if (this.discarded || this.unheard === 0) return;
    const lines = this.recent;
    this.unheard = 0;
    const begins = lines[0].startAt;
    const revisable = lines.map((l) => l.reheardFrom === undefined || l.reheardFrom >= begins);
    const audio = new Float32Array(lines.reduce((n, l) => n + l.audio.length, 0));
    const offsets: number[] = [];
    let at = 0;
    for (const line of lines) {
      offsets.push(at);
      audio.set(line.audio, at);
      at += line.audio.length;
    }
    let reply: { text?: string; words?: WordOut[] };
    try {
      reply = await this.o.transcribe(wavOf(undefined, audio), this.o.lang);
    } catch {
      // The lines stay as they were heard.
      return;
    }
    if (this.discarded) return;
    const parts = splitAmongLines(lines.map((l) => l.text), reply.text ?? '');
    if (!parts) return;
    lines.forEach((line, i) => {
      if (!revisable[i]) return;
      line.reheardFrom = begins;
      const text = parts[i];
      const heard = line.hearings;
      const hearing = { text, heard: `${offsets[i]}:${audio.length - offsets[i] - line.audio.length}` };
      if (text.trim() !== '') line.hearings = [...heard, hearing];
      if (sameWords(line.text, text) !== false || !this.judge(line.text, hearing, heard)) return;
      const was = line.text;
      const words = wordsOfLine(line, text, reply.words ?? [], offsets[i]);
      line.text = text;
      line.words = words;
      this.o.onRevise?.(was, text, line.startAt, line.meta, words);
    });
  }

  private enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = this.queue.then(job, job);
    // The job's caller gets its failure; this chain only keeps the jobs in order.
    this.queue = run.catch(() => undefined);
    return run;
  }

  private async tick(): Promise<void> {
    if (this.stopped || this.windowSeconds() < SHORTEST_TICK_WINDOW) return;
    // A window already ending is not decoded again nor ended twice.
    if (this.commitsPending > 0) return;
    if (this.decoding) {
      // A slow decode still runs: the window still ends where its speech ended, not where
      // the next speech is when the decode is done.
      const open = !this.o.gate || this.o.gate(this.windowRms());
      if (this.commitsPending === 0 && this.hasSpeech(false) && open && this.ends()) void this.commit(this.cutPoint());
      return;
    }
    if (!this.hasSpeech(false)) {
      if (this.rehearDue()) {
        this.decoding = true;
        try {
          await this.enqueue(() => this.rehear());
        } finally {
          this.decoding = false;
        }
      } else if (this.windowSeconds() > SILENT_DROP_SECONDS) this.keepTail(PRE_ROLL);
      return;
    }
    if (this.o.gate && !this.o.gate(this.windowRms())) {
      if (this.trailingSilence() >= this.o.silenceCommit) this.keepTail(PRE_ROLL);
      return;
    }
    const ends = this.ends();
    this.decoding = true;
    try {
      if (ends) {
        await this.commit(this.cutPoint());
        return;
      }
      const rested = this.wall() - this.decodeEndAt >= PARTIAL_PAUSE * this.lastDecodeMs;
      if (this.dirty && !this.lastDecodeCovers(this.cutPoint()) && rested) {
        this.dirty = false;
        const window = this.windowNumber;
        const decoded = await this.enqueue(() => this.decodeTracked());
        if (window !== this.windowNumber) return;
        // A partial that loops, or rewrites what the one shown said without the other hearings
        // behind it, is not shown: the shown one stays until a better one or the line comes.
        const shows = decoded.text !== this.lastPartial && betterPartial(this.lastPartial, decoded.text, this.partialTexts);
        this.partialTexts.push({ text: decoded.text, heard: `partial ${decoded.samples}`, partial: true });
        if (!this.stopped && this.windowSamples > 0 && shows) {
          this.lastPartial = decoded.text;
          this.o.onPartial(decoded.text);
        }
      }
    } catch (error) {
      this.o.onError?.(errorMessage(error) || String(error), false);
    } finally {
      this.decoding = false;
    }
  }

  /** Ends the window at `at` (all of it as it stands when the commit runs, by default). */
  private commit(at?: CutPoint): Promise<void> {
    this.commitsPending += 1;
    return this.enqueue(async () => {
      try {
        await this.commitNow(at);
      } finally {
        this.commitsPending -= 1;
      }
    });
  }

  private async commitNow(cut?: CutPoint): Promise<void> {
    if (this.discarded) return;
    if (this.windowSamples === 0 || !this.hasSpeech(true) || (this.o.gate && !this.o.gate(this.windowRms()))) {
      // Only a flush commits a window without speech: a carried window waits no longer.
      this.reset();
      this.dropCarried();
      return;
    }
    const level = this.windowRms();
    const carried = this.carried;
    const startAt = carried ? carried.startAt : this.startAt;
    const meta = carried ? carried.meta : this.windowMeta;
    const whole = { window: this.windowNumber, samples: this.windowSamples, speechEnd: this.speechEndSamples() };
    const at = cut && cut.window === this.windowNumber && cut.samples <= this.windowSamples ? cut : whole;
    let text: string;
    let words: WordOut[] = [];
    let failure: string | null = null;
    const inContext = carried ? null : await this.decodeInContext(at.samples);
    const revised = inContext?.revised ?? null;
    const was = revised?.line.text ?? '';
    if (revised) {
      // The later windows hear its new text in front of them.
      revised.line.text = revised.text;
      revised.line.words = revised.words;
    }
    if (inContext) {
      text = inContext.text;
      words = inContext.words;
    } else if (this.lastDecodeCovers(at) && this.lastDecoded) {
      text = this.lastDecoded.text;
      words = this.lastDecoded.words;
    } else {
      try {
        const decoded = await this.decodeTracked(at.samples);
        text = decoded.text;
        words = decoded.words;
      } catch (error) {
        text = this.lastPartial;
        failure = errorMessage(error) || String(error);
      }
    }
    // The window ends at the cut; what lies after it (the rest of the pause, the start of the
    // next speech, audio that arrived during the decode) opens the next window.
    const all = this.joined();
    const rest = all.slice(at.samples);
    if (text.trim() !== '' && failure === null) {
      const audio = joinAudio(carried?.audio, all.subarray(0, at.samples));
      this.remember({ audio, text, startAt, meta, words, hearings: [...this.partialTexts, { text, heard: `${inContext?.before ?? 0}:0` }] });
    }
    this.reset();
    this.carried = null;
    // A window of speech the model did not hear (failed, or no text) is heard once more, in
    // front of the next one; after a stop no next one comes, and it is given up now.
    const again = text.trim() === '' && !carried && !this.stopped;
    if (again) this.carried = { failure, level, audio: all.slice(0, at.samples), startAt, meta };
    if (rest.length > 0) {
      this.append(rest);
      // The rest ended as the last block arrived, now.
      this.startAt -= rest.length / SAMPLE_RATE;
    }
    if (this.discarded) return;
    if (revised) {
      const { line } = revised;
      this.o.onRevise?.(was, revised.text, line.startAt, line.meta, revised.words.length > 0 ? revised.words : undefined);
    }
    if (failure !== null && !again) this.o.onError?.(failure, text === '');
    if (text !== '') this.o.onFinal(text, level, startAt, meta, words.length > 0 ? words : undefined);
    else if (failure === null && !again) this.o.onNoText?.(level, startAt, meta);
  }
}

/** Seconds of audio as the engine hears it: a quiet stretch longer than ENGINE_PAUSE counts as that long. */
function engineSeconds(audio: Float32Array): number {
  let seconds = 0;
  let quiet = 0;
  for (let at = 0; at < audio.length; at += FRAME) {
    const end = Math.min(audio.length, at + FRAME);
    const length = (end - at) / SAMPLE_RATE;
    if (rms(audio, at, end) > SPEECH_RMS) {
      seconds += Math.min(quiet, ENGINE_PAUSE) + length;
      quiet = 0;
    } else quiet += length;
  }
  return seconds + Math.min(quiet, ENGINE_PAUSE);
}

/**
 * The word times of a line heard again, from its start: the re-hearing's own times of its
 * words when they lie in the line's audio (which began `offset` samples into what was
 * heard), else its words spread over the time its words took before; none when it had none.
 * A model without word times gives each word an even share of all the speech it heard.
 */
function wordsOfLine(line: Heard<unknown>, text: string, heard: WordOut[], offset: number): WordOut[] | undefined {
  const tokens = text.split(/\s+/).filter(Boolean);
  const from = (offset / SAMPLE_RATE) * 1000;
  const to = from + (line.audio.length / SAMPLE_RATE) * 1000;
  const own = heard.filter((w) => w.t0 >= from && w.t0 < to);
  if (own.length === tokens.length && own.every((w, i) => w.w === tokens[i])) return own.map((w) => ({ ...w, t0: w.t0 - from, t1: w.t1 - from }));
  const before = line.words ?? [];
  if (before.length === 0) return undefined;
  const t0 = before[0].t0;
  const span = Math.max(1, before[before.length - 1].t1 - t0);
  return tokens.map((w, i) => ({ w, t0: Math.round(t0 + (i * span) / tokens.length), t1: Math.round(t0 + ((i + 1) * span) / tokens.length) }));
}

/** Two stretches of audio one after the other (the first may be missing). */
function joinAudio(front: Float32Array | undefined, back: Float32Array): Float32Array {
  if (!front || front.length === 0) return Float32Array.from(back);
  const all = new Float32Array(front.length + back.length);
  all.set(front);
  all.set(back, front.length);
  return all;
}

function wavOf(front: Float32Array | undefined, back: Float32Array): Uint8Array {
  return encodeWav(floatsTo16(joinAudio(front, back)), 1);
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
