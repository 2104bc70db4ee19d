// The timeline's arithmetic: its window over the session clock, the activity strip, the
// section and speaker lanes and the limits of dragging their boundaries.

import type { Entry, Level, Section, Segment, Speaker } from '../../../session/doc/types';
import { displayWordTimes, sectionSpans, textWords } from '../../../session/transcript/lines';

export const ZOOMS = [
  { id: '5m', seconds: 300 },
  { id: '15m', seconds: 900 },
  { id: 'all', seconds: Infinity },
] as const;
export type ZoomId = (typeof ZOOMS)[number]['id'];

export const SHORTEST_SPAN = 90;
export const AUTO_ZOOM_AFTER = 940;
export const BINS = 180;
export const JOIN_GAP = 0.75;
export const SECTION_HOLD = 0.5;
export const SECTION_MOVE_MIN = 0.4;
export const SPEAKER_HOLD = 0.2;
export const SPEAKER_MOVE_MIN = 0.15;
export const CONTEXT_WORDS = 4;
export const CONTEXT_REACH = 2;

export const SPEAKER_COLOURS = ['var(--moss)', 'oklch(0.52 0.06 50)', 'oklch(0.5 0.05 250)', 'oklch(0.55 0.06 110)', 'oklch(0.47 0.05 75)'];

export function speakerColour(seed: number): string {
  return SPEAKER_COLOURS[((Math.trunc(seed) % 5) + 5) % 5];
}

export interface TimelineWindow {
  /** The whole span S. */
  span: number;
  /** Window start E and length C. */
  start: number;
  length: number;
}

/**
 * Span S = max(now, 90) while the meeting runs, the meeting's own length
 * (at least 1 s) once it ended; window length C = min(zoom, S); start E by
 * following or the chosen start.
 */
export function timelineWindow(now: number, zoom: ZoomId, following: boolean, chosenStart: number, ended = false): TimelineWindow {
  const span = ended ? Math.max(now, 1) : Math.max(now, SHORTEST_SPAN);
  const zoomSeconds = ZOOMS.find((z) => z.id === zoom)?.seconds ?? Infinity;
  const length = Math.min(zoomSeconds, span);
  const start = following ? Math.max(0, now - length) : Math.max(0, Math.min(chosenStart, span - length));
  return { span, start, length };
}

/** The zoom after a change of time: "all" turns into "15m" once past 940 s, unless the user chose. */
export function autoZoom(zoom: ZoomId, userChose: boolean, switched: boolean, now: number): ZoomId {
  if (userChose || switched || zoom !== 'all') return zoom;
  return Math.max(now, SHORTEST_SPAN) > AUTO_ZOOM_AFTER ? '15m' : zoom;
}

/** A time's place in the window, 0 to 1. */
export function placeOf(w: TimelineWindow, t: number): number {
  const clamped = Math.min(Math.max(t, w.start), w.start + w.length);
  return w.length > 0 ? (clamped - w.start) / w.length : 0;
}

/** The time under a pointer. */
export function timeAtPointer(w: TimelineWindow, x: number, left: number, width: number): number {
  const f = width > 0 ? Math.min(1, Math.max(0, (x - left) / width)) : 0;
  return w.start + f * w.length;
}

export interface ActivityBars {
  mic: number[];
  sys: number[];
  /** The window holds computer sound. */
  hasSys: boolean;
}

/** The activity strip: 180 bins of the highest level per source, each series scaled to its own peak. */
export function activityBars(activity: readonly Level[], w: TimelineWindow): ActivityBars {
  const mic = new Array<number>(BINS).fill(0);
  const sys = new Array<number>(BINS).fill(0);
  let hasSys = false;
  const end = w.start + w.length;
  for (const a of activity) {
    if (a.t < w.start || a.t > end) continue;
    const bin = Math.min(BINS - 1, Math.floor(((a.t - w.start) / w.length) * BINS));
    if (a.src === 'sys') {
      hasSys = true;
      sys[bin] = Math.max(sys[bin], a.v);
    } else mic[bin] = Math.max(mic[bin], a.v);
  }
  const scale = (list: number[]) => {
    const top = Math.max(0.05, ...list);
    return list.map((v) => v / top);
  };
  return { mic: scale(mic), sys: scale(sys), hasSys };
}

export const BAR_FLOOR = 0.04;

/** Height of a bar in percent. */
export function barHeight(v: number, hasSys: boolean): number {
  return hasSys ? Math.max(6, 50 * v) : Math.max(8, 100 * v);
}

export interface Block {
  sectionId: string;
  from: number;
  to: number;
}

/** Consecutive segments of one section joined when less than 0.75 s apart; open ones end at now. */
export function sectionBlocks(segments: readonly Segment[], now: number): Block[] {
  const sorted = [...segments].map((g) => ({ sectionId: g.sectionId, from: g.from, to: g.to === null ? Math.max(g.from, now) : g.to })).sort((a, b) => a.from - b.from);
  const out: Block[] = [];
  for (const g of sorted) {
    const last = out[out.length - 1];
    if (last && last.sectionId === g.sectionId && g.from - last.to < JOIN_GAP) last.to = Math.max(last.to, g.to);
    else out.push({ ...g });
  }
  return out;
}

/** Where a dragged section boundary may go, and whether a release moves it. */
export function sectionDragLimits(before: Block, after: Block): { min: number; max: number } {
  return { min: before.from + SECTION_HOLD, max: after.to - SECTION_HOLD };
}

export function clampTo(t: number, limits: { min: number; max: number }): number {
  return Math.min(limits.max, Math.max(limits.min, t));
}

export const sectionMoved = (from: number, to: number): boolean => Math.abs(to - from) > SECTION_MOVE_MIN;
export const speakerMoved = (from: number, to: number): boolean => Math.abs(to - from) > SPEAKER_MOVE_MIN;

export interface Bar {
  index: number;
  speakerId: string;
  from: number;
  to: number;
}

export interface SpeakerChange {
  /** Index of the later bar. */
  index: number;
  before: Bar;
  after: Bar;
  /** The change's time: the later bar's start. */
  at: number;
  limits: { min: number; max: number };
}

export function speakerBars(segments: readonly Segment[], now: number): Bar[] {
  return segments
    .map((g, index) => ({ index, speakerId: g.speakerId, from: g.from, to: g.to === null ? Math.max(g.from, now) : g.to }))
    .sort((a, b) => a.from - b.from);
}

/** A handle at the start of every bar that follows another speaker's bar within 0.75 s. */
export function speakerChanges(bars: readonly Bar[]): SpeakerChange[] {
  const out: SpeakerChange[] = [];
  for (let i = 1; i < bars.length; i++) {
    const a = bars[i - 1];
    const b = bars[i];
    if (a.speakerId === b.speakerId || b.from - a.to >= JOIN_GAP) continue;
    out.push({ index: i, before: a, after: b, at: b.from, limits: { min: a.from + SPEAKER_HOLD, max: b.to - SPEAKER_HOLD } });
  }
  return out;
}

export interface ContextWords {
  before: string[];
  after: string[];
}

/** The last four words before and the first four at or after a time, of two speakers' lines near a change. */
export function contextWords(sections: readonly Section[], change: SpeakerChange, t: number): ContextWords {
  const from = change.before.from - CONTEXT_REACH;
  const to = change.after.to + CONTEXT_REACH;
  const words: { w: string; t: number; speaker: string }[] = [];
  for (const s of sections) {
    const spans = sectionSpans(s.entries);
    s.entries.forEach((e: Entry, i) => {
      if (e.speakerId !== change.before.speakerId && e.speakerId !== change.after.speakerId) return;
      const span = spans[i];
      if (span.end <= from || span.start >= to) return;
      const times = displayWordTimes(e, span);
      textWords(e.text).forEach((w, k) => words.push({ w, t: times[k] ?? span.start, speaker: e.speakerId }));
    });
  }
  words.sort((a, b) => a.t - b.t);
  const before = words.filter((w) => w.t < t).slice(-CONTEXT_WORDS).map((w) => w.w);
  const after = words.filter((w) => w.t >= t).slice(0, CONTEXT_WORDS).map((w) => w.w);
  return { before, after };
}

/** The window start that centres the window on a time in the overview; following again near the end. */
export function overviewStart(t: number, w: TimelineWindow): { start: number; following: boolean } {
  const start = Math.max(0, Math.min(w.span - w.length, t - w.length / 2));
  return { start, following: start + w.length >= w.span - 1 };
}

export const speakerName = (speakers: readonly Speaker[], id: string): string | null => speakers.find((s) => s.id === id)?.name ?? null;
