// Section recordings that grow in the vault while the meeting runs: every few seconds the
// audio each section gained is appended to its recording there, so a page that goes away
// (closed, reloaded, crashed) loses at most those seconds. The end of the meeting stores the
// whole recording as always.

import type { GrowingPiece, GrowingRecording } from '../../platform/vault';
import { SAMPLE_RATE } from '../audio/pcm';
import type { Range, Segment } from '../doc/types';
import type { SessionRecorder } from './recorder';
import { closeOpenSegments, sectionRanges } from './ranges';

export type { GrowingPiece, GrowingRecording };

export interface GrowingOptions {
  recorder: Pick<SessionRecorder, 'render' | 'channels' | 'heldUntil' | 'reached' | 'held' | 'cursors' | 'laneHeld'>;
  /** The session's sections and segments as they are now. */
  sectionIds: () => readonly string[];
  segments: () => readonly Segment[];
  /** Session clock, seconds. */
  clock: () => number;
  /** Sends one piece to the vault; null when a newer write holds the section. */
  append: (section: string, piece: GrowingPiece) => Promise<GrowingRecording | null>;
  /** The vault holds the section's audio over these ranges now, in this format. */
  onGrown: (section: string, ranges: Range[], format: string | null) => void;
  /**
   * This page wrote a whole recording of the section after its latest append was sent (a
   * section's recording for its words): that write, not another page's, refused the append.
   */
  overtaken?: (section: string) => boolean;
  /**
   * The session second up to which a whole recording of the section that this page stored
   * after its latest append holds audio (a section's recording for its words), or null: while
   * the section has nothing past it, that recording stays as it is.
   */
  storedUntil?: (section: string) => number | null;
  /**
   * A whole recording of the section is being stored now: an append with a newer generation
   * would make the vault refuse it, so the section waits for the next round.
   */
  storingWhole?: (section: string) => boolean;
  /** Sections that must not grow (their stored recording could not be put back in memory). */
  keep?: (section: string) => boolean;
  /** The capture receives system audio now (it holds growth back while it runs behind). */
  systemRunning?: () => boolean;
  intervalMs?: number;
  onError?: (error: unknown) => void;
}

/** Seconds the newest audio may still be on its way to the recorder. */
const IN_FLIGHT = 1;
/** Frames sent at most in one request (30 s), so a long section that starts afresh goes in parts. */
const MOST_FRAMES = 30 * SAMPLE_RATE;

type Span = [number, number];

/** A section's growing WAV as the vault served it, and the ranges it was put back over. */
export interface StoredGrowth {
  channels: 1 | 2;
  /** Sample frames the file holds. */
  frames: number;
  ranges: readonly Range[];
  /** A converted recording (not a WAV): the next append cannot continue it, only replace it. */
  converted?: true;
}

/** What the vault holds of one section: sample spans of the session clock, back to back. */
interface Grown {
  channels: 1 | 2;
  frames: number;
  /** The session sample up to which the section was looked at. */
  upTo: number;
  spans: Span[];
}

const rangesOf = (spans: readonly Span[]): Range[] => spans.map(([a, b]) => ({ from: a / SAMPLE_RATE, to: b / SAMPLE_RATE }));

/** The spans cut into parts of at most `most` samples in all; the first part holds up to `first` when more. */
function parts(spans: readonly Span[], most: number, first = 0): Span[][] {
  const out: Span[][] = [];
  let part: Span[] = [];
  let size = 0;
  let limit = Math.max(most, first);
  for (const [a0, b] of spans) {
    let a = a0;
    while (a < b) {
      const n = Math.min(b - a, limit - size);
      part.push([a, a + n]);
      size += n;
      a += n;
      if (size === limit) {
        out.push(part);
        part = [];
        size = 0;
        limit = most;
      }
    }
  }
  if (part.length > 0) out.push(part);
  return out;
}

function joined(spans: readonly Span[], more: readonly Span[]): Span[] {
  const out = spans.map((s): Span => [s[0], s[1]]);
  for (const [a, b] of more) {
    const last = out[out.length - 1];
    if (last && last[1] === a) last[1] = b;
    else out.push([a, b]);
  }
  return out;
}

/** The parts of the spans that lie inside `held`, in order. */
function within(spans: readonly Span[], held: readonly Span[]): Span[] {
  const out: Span[] = [];
  for (const [a, b] of spans) {
    for (const [c, d] of held) {
      const from = Math.max(a, c);
      const to = Math.min(b, d);
      if (to > from) out.push([from, to]);
    }
  }
  return out;
}

export class GrowingRecordings {
  private timer: ReturnType<typeof setInterval> | null = null;
  private running: Promise<void> | null = null;
  private readonly grown = new Map<string, Grown>();
  private readonly refused = new Set<string>();
  /** Frames the vault holds of a section that starts afresh (what its first append replaces). */
  private readonly lengths = new Map<string, number>();
  /**
   * By source, the session sample from which rounds sent audio without that source while the
   * capture still received it (it had stalled), or null.
   */
  private readonly without: Record<'mic' | 'sys', number | null> = { mic: null, sys: null };

  constructor(private readonly o: GrowingOptions) {}

  start(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => void this.grow(), this.o.intervalMs ?? 5000);
  }

  /** No more rounds on the timer; a round in flight still lands (`settled` waits for it). */
  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /**
   * Goes on from a section's growing WAV that an earlier page left in the vault and that the
   * recorder holds again: the next append continues the file at its end instead of sending it
   * once more from its start (which would replace it). Taken only when the ranges account for
   * every frame of the file, as the recorder placed them; otherwise (and for a converted
   * recording) the section starts afresh, its first append holding no less than the file.
   */
  resume(section: string, file: StoredGrowth): void {
    if (this.grown.has(section) || file.frames <= 0) return;
    this.lengths.set(section, file.frames);
    if (file.converted) return;
    const spans: Span[] = [];
    let frames = 0;
    for (const r of file.ranges) {
      const span: Span = [Math.round(r.from * SAMPLE_RATE), Math.round(r.to * SAMPLE_RATE)];
      const n = span[1] - span[0];
      // The recorder put back round(length) samples at the range's start: the span must hold
      // exactly those, after the span before it.
      if (n <= 0 || n !== Math.round((r.to - r.from) * SAMPLE_RATE)) return;
      if (spans.length > 0 && span[0] < spans[spans.length - 1][1]) return;
      spans.push(span);
      frames += n;
    }
    if (frames !== file.frames) return;
    this.grown.set(section, { channels: file.channels, frames, upTo: spans[spans.length - 1][1], spans: joined([], spans) });
  }

  /** Waits for the round in flight, if any; for at most `withinMs` when given (an append may never answer). */
  async settled(withinMs?: number): Promise<void> {
    const round = this.running?.catch(() => undefined);
    if (!round || withinMs === undefined) return round;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, withinMs);
    });
    await Promise.race([round, limit]).finally(() => clearTimeout(timer));
  }

  /**
   * One round: every section's audio since the last round is appended. While capture runs
   * the last second is left for the next round, and nothing past the point where a running
   * source has delivered; `all` (after the capture stopped) takes everything the recorder
   * holds. A round waits for the one before it.
   */
  grow(all = false): Promise<void> {
    const previous = this.running ?? Promise.resolve();
    const round = previous.then(() => this.round(all));
    const tracked = round.finally(() => {
      if (this.running === tracked) this.running = null;
    });
    this.running = tracked;
    return tracked;
  }

  private async round(all: boolean): Promise<void> {
    const held = this.o.recorder.heldUntil();
    if (held === null) return;
    this.caughtUp();
    const cap = this.o.clock();
    const limit = Math.floor((all ? held : Math.min(held, cap - IN_FLIGHT, this.reached() ?? held)) * SAMPLE_RATE);
    const cursors = this.o.recorder.cursors();
    const delivering = { mic: cursors.mic, sys: this.o.systemRunning?.() ? cursors.sys : null };
    for (const source of ['mic', 'sys'] as const) {
      const at = delivering[source];
      const from = at === null ? null : Math.round(at * SAMPLE_RATE);
      if (from !== null && from < limit) this.without[source] = Math.min(this.without[source] ?? from, from);
    }
    const closed = closeOpenSegments(this.o.segments(), cap);
    const channels = this.o.recorder.channels();
    // Only time the recorder holds audio over grows (not the seconds a reloaded page lost).
    const holds = this.o.recorder.held().map((r): Span => [Math.round(r.from * SAMPLE_RATE), Math.round(r.to * SAMPLE_RATE)]);
    for (const section of this.o.sectionIds()) {
      if (this.refused.has(section) || this.o.keep?.(section) || this.o.storingWhole?.(section)) continue;
      const spans = within(
        sectionRanges(closed, section, cap).map((r): Span => [Math.round(r.from * SAMPLE_RATE), Math.min(Math.round(r.to * SAMPLE_RATE), limit)]),
        holds,
      );
      if (spans.length === 0) continue;
      const stored = this.o.storedUntil?.(section) ?? null;
      if (stored !== null && spans[spans.length - 1][1] <= Math.round(stored * SAMPLE_RATE)) continue;
      try {
        await this.append(section, spans, channels);
      } catch (error) {
        this.o.onError?.(error);
      }
    }
  }

  /**
   * A stalled source that delivers again fills the time it missed (its blocks go on where it
   * stopped): the sections sent over that time without it start afresh, so that the vault gets
   * both sides of it.
   */
  private caughtUp(): void {
    for (const source of ['mic', 'sys'] as const) {
      const from = this.without[source];
      if (from === null) continue;
      const at = (from + 0.5) / SAMPLE_RATE;
      if (!this.o.recorder.laneHeld(source).some((r) => r.from <= at && r.to > at)) continue;
      this.without[source] = null;
      for (const [section, g] of [...this.grown]) {
        if (g.upTo <= from) continue;
        this.lengths.set(section, g.frames);
        this.grown.delete(section);
      }
    }
  }

  /** Where every source that runs has delivered: a stretch is sent once, so it must hold both sides. */
  private reached(): number | null {
    const r = this.o.recorder.reached();
    const ends = [r.mic, this.o.systemRunning?.() ? r.sys : null].filter((e): e is number => e !== null);
    return ends.length > 0 ? Math.min(...ends) : null;
  }

  private async append(section: string, spans: Span[], channels: 1 | 2): Promise<void> {
    let g = this.grown.get(section);
    // Another channel count starts the recording afresh with everything the recorder holds.
    if (g && g.channels !== channels) this.lengths.set(section, g.frames);
    if (!g || g.channels !== channels) g = { channels, frames: 0, upTo: 0, spans: [] };
    const upTo = g.upTo;
    const todo = spans.map(([a, b]): Span => [Math.max(a, upTo), b]).filter(([a, b]) => b > a);
    // The first append of a fresh start replaces the file: it holds at least as much as the
    // file did, so that a page that goes away before the rest is sent leaves no less behind.
    const replaced = g.frames === 0 ? (this.lengths.get(section) ?? 0) : 0;
    for (const part of parts(todo, MOST_FRAMES, replaced)) {
      const pcm = this.o.recorder.render(rangesOf(part), channels);
      const frames = pcm.length / channels;
      const bytes = new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength);
      const answer = await this.o.append(section, { pcm: bytes, channels, offset: g.frames });
      if (answer === null) {
        // A newer write holds the section. One of this page's own whole recordings is followed
        // from the section's start on the next round; another page's (the meeting's end
        // stored it there) is left alone.
        if (!this.o.overtaken?.(section)) this.refused.add(section);
        else this.lengths.set(section, g.frames);
        this.grown.delete(section);
        return;
      }
      if (answer.frames !== g.frames + frames) {
        // The vault holds another length (a lost answer, a crash, another page): the next
        // round sends the section from its start.
        this.grown.delete(section);
        this.lengths.set(section, answer.frames);
        return;
      }
      this.lengths.delete(section);
      g = { channels, frames: answer.frames, upTo: part[part.length - 1][1], spans: joined(g.spans, part) };
      this.grown.set(section, g);
      this.o.onGrown(section, rangesOf(g.spans), answer.format);
    }
  }
}
