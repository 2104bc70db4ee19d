// Re-transcription of a stored section recording into fresh lines, merged into the section
// without touching what the user wrote or edited.

import { encodeWav, floatsTo16, rms, SAMPLE_RATE } from '../audio/pcm';
import type { TranscribeFn, WordOut } from '../bridge';
import type { Entry, EntrySrc, Mode, Range, Section, Segment, Speaker, Word } from '../doc/types';
import { isEcho } from '../live/echo';
import { sessionTimeOf } from '../recorder/ranges';
import { translate } from '../texts';
import { entryChannel, keptAsWritten, sectionSpans, type Span } from './lines';

export type Track = 'mic' | 'sys' | 'mono';

export interface Piece {
  /** Seconds from the start of the recording. */
  start: number;
  samples: Float32Array;
}

const FRAME = 4000;
const SPEECH = 0.008;
const CLOSING_SILENCE = 0.8;
const LONGEST = 18;

/** Speech pieces of one track: silence-bounded, at most 18 s each. */
export function cutPieces(track: Float32Array): Piece[] {
  const frames = Math.floor(track.length / FRAME);
  const pieces: Piece[] = [];
  let open = -1;
  let last = -1;
  let silence = 0;
  const close = (endSample: number) => {
    if (endSample > open * FRAME) pieces.push({ start: (open * FRAME) / SAMPLE_RATE, samples: track.slice(open * FRAME, endSample) });
    open = -1;
  };
  for (let f = 0; f < frames; f++) {
    const speech = rms(track, f * FRAME, (f + 1) * FRAME) > SPEECH;
    if (open < 0) {
      if (!speech) continue;
      open = Math.max(0, f - 1);
      last = f;
      silence = 0;
    } else if (speech) {
      last = f;
      silence = 0;
    } else {
      silence += 0.25;
      if (silence >= CLOSING_SILENCE) {
        close(Math.min(track.length, (last + 2) * FRAME));
        continue;
      }
    }
    if ((f - open + 1) * 0.25 >= LONGEST) close((f + 1) * FRAME);
  }
  if (open >= 0) close(track.length);
  return pieces;
}

export function tracksOf(channels: readonly Float32Array[]): { track: Track; samples: Float32Array }[] {
  if (channels.length >= 2) return [{ track: 'mic', samples: channels[0] }, { track: 'sys', samples: channels[1] }];
  return channels.length === 1 ? [{ track: 'mono', samples: channels[0] }] : [];
}

/** The tapped speaker at a time: the first segment holding it, when picked by hand. */
export function tappedSpeakerAt(segments: readonly Segment[], time: number, speakers: readonly Speaker[]): string | null {
  const seg = segments.find((s) => s.from - 0.05 <= time && time < (s.to === null ? Infinity : s.to));
  if (!seg || seg.tapped === false || !seg.speakerId) return null;
  return speakers.some((s) => s.id === seg.speakerId) ? seg.speakerId : null;
}

/** Who a re-transcribed line belongs to; the empty id when nobody fits. */
export function speakerForLine(mode: Mode, segments: readonly Segment[], speakers: readonly Speaker[], time: number, channel: Track | null): string {
  const people = speakers.filter((s) => !s.auto);
  const tapped = tappedSpeakerAt(segments, time, people);
  if (mode === 'call' && channel === 'sys') {
    if (tapped && tapped !== 'you') return tapped;
    return people.find((s) => s.id !== 'you')?.id ?? '';
  }
  if (mode === 'call' && channel === 'mic' && people.some((s) => s.id === 'you')) return 'you';
  return tapped ?? '';
}

export interface RetranscribeJob {
  /** The recording bytes decoded and rendered at 16 kHz, one array per channel (at most two). */
  decode: (bytes: Uint8Array) => Promise<Float32Array[]>;
  transcribe: TranscribeFn;
  nextId: () => number;
  onProgress?: (text: string) => void;
  bytes: Uint8Array;
  lang: string;
  /** A chosen refinement model; its lines get `src` "refine". */
  model?: string;
  source?: EntrySrc;
  /** The session ranges the recording holds. */
  ranges: readonly Range[];
  mode: Mode;
  segments: readonly Segment[];
  speakers: readonly Speaker[];
}

interface Heard {
  track: Track;
  start: number;
  text: string;
  words: WordOut[];
}

export async function retranscribe(job: RetranscribeJob): Promise<Entry[]> {
  job.onProgress?.(translate('ossler.task.decoding'));
  const channels = await job.decode(job.bytes);
  const plan = tracksOf(channels.slice(0, 2)).flatMap((t) => cutPieces(t.samples).map((p) => ({ track: t.track, piece: p })));
  const total = plan.length;
  const progressKey = job.model ? 'ossler.task.transcribingRefine' : 'ossler.task.transcribingLive';
  const progress = (done: number) => job.onProgress?.(translate(progressKey, { segment: Math.min(done + 1, total), total }));
  const heard: Heard[] = [];
  for (let i = 0; i < plan.length; i++) {
    progress(i);
    const { track, piece } = plan[i];
    const reply = await job.transcribe(encodeWav(floatsTo16(piece.samples), 1), job.lang, job.model);
    const text = (reply.text ?? '').trim();
    if (text !== '') heard.push({ track, start: piece.start, text, words: reply.words ?? [] });
    progress(i + 1);
  }
  heard.sort((a, b) => a.start - b.start);
  if (heard.length === 0) throw new Error(translate('ossler.error.heardNothing'));

  const system = heard.filter((h) => h.track === 'sys');
  const entries: Entry[] = [];
  for (const h of heard) {
    if (h.track === 'mic') {
      const refs = system.filter((s) => Math.abs(s.start - h.start) < 45).map((s) => s.text);
      if (isEcho(h.text, refs)) continue;
    }
    const at = sessionTimeOf(job.ranges, h.start);
    const entry: Entry = {
      id: job.nextId(),
      speakerId: speakerForLine(job.mode, job.segments, job.speakers, at, h.track),
      text: h.text,
      at,
      src: job.source ?? (h.track === 'mono' ? 'redo' : h.track),
    };
    // A piece may go on past the end of one range into the next: each word is placed through
    // the ranges, not at its distance from the piece's start.
    if (h.words.length > 0) entry.words = h.words.map((w) => ({ w: w.w, t: sessionTimeOf(job.ranges, h.start + w.t0 / 1000) }));
    if (job.source && h.track !== 'mono') entry.ch = h.track;
    entries.push(entry);
  }
  return entries;
}

/** What a re-transcription read from its section when it started. */
export interface SectionRead {
  ids: Set<number>;
  elapsed: number;
}

/** The lines the job will replace are those the machine wrote: typed notes and seed lines are not among them. */
export function readSection(section: Section, elapsed: number): SectionRead {
  return { ids: new Set(section.entries.filter((e) => e.src !== undefined && e.src !== 'seed').map((e) => e.id)), elapsed };
}

/**
 * A line the machine wrote that the user gave to a speaker (or whose speaker change moved it)
 * without touching its text: its text is still exactly its timed words.
 */
export function speakerOnlyEdit(e: Entry): boolean {
  if (e.edited !== true || e.src === undefined || e.src === 'seed' || e.src === 'room' || !e.words || e.words.length === 0) return false;
  const compact = (t: string) => t.replace(/\s+/gu, '');
  return compact(e.text) === compact(e.words.map((w) => w.w).join(''));
}

/** Within this distance of a line the user gave a speaker, a new word is taken as part of it. */
const GIVEN_NEAR = 1;

/** A word that ends a sentence, and the pause (between word starts) that ends one without punctuation. */
const SENTENCE_END = /[.!?…。！？]["'”’)\]]*$/u;
const SENTENCE_PAUSE = 1;

type ChannelSpan = Span & { ch: string | null };
type GivenSpan = ChannelSpan & { speakerId: string };

const fits = (a: string | null, b: string | null) => a === null || b === null || a === b;

/**
 * The section with the new lines in place of its automatic ones, or null when the section
 * changed under the job (a line it read is gone, or the revision claim failed).
 *
 * Lines the user typed or edited stay, and new words inside their spans (same channel) are
 * dropped. A machine line the user only gave to a speaker is replaced like the others, so
 * that its words are not heard twice; the new words over it (and within a second of it) keep
 * the speaker the user gave and stay marked as edited. Such a line stays as it is when no new
 * word falls on it.
 */
export function mergeRetranscribed(
  section: Section,
  read: SectionRead,
  fresh: readonly Entry[],
  nextId: () => number,
  claimed = true,
): Section | null {
  const present = new Set(section.entries.map((e) => e.id));
  for (const id of read.ids) if (!present.has(id)) return null;
  if (!claimed) return null;
  const spans = sectionSpans(section.entries);
  const freshTimes = fresh.flatMap((e) => (e.words && e.words.length > 0 ? e.words.map((w) => ({ t: w.t, ch: entryChannel(e) })) : [{ t: e.at, ch: entryChannel(e) }]));
  const kept: Entry[] = [];
  const protectedSpans: ChannelSpan[] = [];
  const given: GivenSpan[] = [];
  section.entries.forEach((e, i) => {
    const added = !read.ids.has(e.id) && e.at >= read.elapsed;
    const span = { ...spans[i], ch: entryChannel(e) };
    if (!added && speakerOnlyEdit(e) && freshTimes.some((x) => fits(x.ch, span.ch) && x.t >= span.start && x.t < span.end)) {
      given.push({ ...span, speakerId: e.speakerId });
      return;
    }
    if (!keptAsWritten(e) && !added) return;
    kept.push(e);
    // Only heard lines cover speech; a typed note or a seed line stands beside it.
    if (e.src !== undefined && e.src !== 'seed') protectedSpans.push(span);
  });
  const out: Entry[] = [...kept];
  for (const e of fresh) {
    for (const piece of outsideKept(e, protectedSpans, nextId)) out.push(...withGivenSpeakers(piece, given, nextId));
  }
  out.sort((a, b) => a.at - b.at || a.id - b.id);
  return { ...section, entries: out };
}

/** Runs of consecutive words as entries: the first keeps the id (and its `at` when it starts the line). */
function runsOf(e: Entry, runs: Word[][], nextId: () => number, extra: (k: number) => Partial<Entry> = () => ({})): Entry[] {
  return runs.map((ws, k) => {
    const first = k === 0;
    const keepsStart = first && ws[0] === e.words?.[0];
    return { ...e, id: first ? e.id : nextId(), at: keepsStart ? e.at : ws[0].t, text: ws.map((w) => w.w).join(' '), words: ws, ...extra(k) };
  });
}

/** A new entry without the words that lie in kept lines of a compatible channel. */
function outsideKept(e: Entry, spans: readonly ChannelSpan[], nextId: () => number): Entry[] {
  const ch = entryChannel(e);
  const hits = spans.filter((s) => fits(s.ch, ch));
  const inside = (t: number) => hits.some((s) => t >= s.start && t < s.end);
  if (!e.words || e.words.length === 0) return inside(e.at) ? [] : [e];
  const runs: Word[][] = [];
  let run: Word[] = [];
  for (const w of e.words) {
    if (inside(w.t)) {
      if (run.length) runs.push(run);
      run = [];
    } else run.push(w);
  }
  if (run.length) runs.push(run);
  if (runs.length === 1 && runs[0].length === e.words.length) return [e];
  return runsOf(e, runs, nextId);
}

/** A new entry split where the speakers the user gave to the lines it replaces begin and end. */
function withGivenSpeakers(e: Entry, given: readonly GivenSpan[], nextId: () => number): Entry[] {
  const ch = entryChannel(e);
  const mine = given.filter((g) => fits(g.ch, ch));
  if (mine.length === 0) return [e];
  const speakerAt = (t: number): string | null => {
    const inside = mine.find((g) => t >= g.start && t < g.end);
    if (inside) return inside.speakerId;
    let best: GivenSpan | null = null;
    let bestDistance = GIVEN_NEAR;
    for (const g of mine) {
      const d = t < g.start ? g.start - t : t - g.end;
      if (d <= bestDistance) [best, bestDistance] = [g, d];
    }
    return best?.speakerId ?? null;
  };
  const mark = (speakerId: string | null): Partial<Entry> => (speakerId === null ? {} : { speakerId, edited: true });
  if (!e.words || e.words.length === 0) return [{ ...e, ...mark(speakerAt(e.at)) }];
  // A sentence is not split between speakers: it goes to the speaker most of its words fall
  // on (its first word's on a tie), so a word heard a little earlier or later than before
  // does not leave its sentence.
  const runs: Word[][] = [];
  const speakers: (string | null)[] = [];
  for (const sentence of sentencesOf(e.words)) {
    const who = sentenceSpeaker(sentence.map((w) => speakerAt(w.t)));
    if (runs.length > 0 && speakers[speakers.length - 1] === who) runs[runs.length - 1].push(...sentence);
    else {
      runs.push([...sentence]);
      speakers.push(who);
    }
  }
  if (runs.length === 1) return [{ ...e, ...mark(speakers[0]) }];
  return runsOf(e, runs, nextId, (k) => mark(speakers[k]));
}

/** The words in sentences: cut after a word that ends one, and at a pause. */
function sentencesOf(words: readonly Word[]): Word[][] {
  const out: Word[][] = [];
  let current: Word[] = [];
  words.forEach((w, i) => {
    if (current.length > 0 && w.t - words[i - 1].t >= SENTENCE_PAUSE) {
      out.push(current);
      current = [];
    }
    current.push(w);
    if (SENTENCE_END.test(w.w)) {
      out.push(current);
      current = [];
    }
  });
  if (current.length > 0) out.push(current);
  return out;
}

function sentenceSpeaker(who: readonly (string | null)[]): string | null {
  const counts = new Map<string | null, number>();
  for (const w of who) counts.set(w, (counts.get(w) ?? 0) + 1);
  let best = who[0];
  for (const [w, n] of counts) if (n > (counts.get(best) ?? 0)) best = w;
  return best;
}
