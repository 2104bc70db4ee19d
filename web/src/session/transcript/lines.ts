// Time spans of transcript lines and the times of their words.

import type { Channel, Entry, Range } from '../doc/types';

export interface Span {
  start: number;
  end: number;
}

export const SECONDS_PER_WORD = 0.6;
export const SHORTEST_UNTIMED_LINE = 8;
export const AFTER_LAST_WORD = 0.35;

export function textWords(text: string): string[] {
  return text.split(/\s+/u).filter((w) => w !== '');
}

/** A line is kept as written when the user typed, edited or seeded it. */
export function keptAsWritten(e: Entry): boolean {
  return e.src === 'seed' || e.src === undefined || e.edited === true;
}

export function entryChannel(e: Entry): Channel | null {
  if (e.ch) return e.ch;
  return e.src === 'mic' || e.src === 'sys' ? e.src : null;
}

/** The text's words paired with stored times, when both counts agree. */
export function timedWordsOf(e: Entry): { w: string; t: number }[] | null {
  if (!e.words || e.words.length === 0) return null;
  const words = textWords(e.text);
  if (words.length !== e.words.length) return null;
  return words.map((w, i) => ({ w, t: (e.words as { t: number }[])[i].t }));
}

export function lineSpan(e: Entry, limit = Infinity): Span {
  if (e.words && e.words.length > 0) {
    const first = e.words[0].t;
    const last = e.words[e.words.length - 1].t;
    const start = Math.min(e.at, first);
    const natural = Math.max(e.at, last) + AFTER_LAST_WORD;
    const end = limit > last ? Math.max(start, Math.min(natural, limit)) : natural;
    return { start, end };
  }
  const n = textWords(e.text).length;
  return { start: e.at, end: Math.max(e.at, Math.min(e.at + Math.max(SHORTEST_UNTIMED_LINE, SECONDS_PER_WORD * n), limit)) };
}

const spanCache = new WeakMap<readonly Entry[], Span[]>();

/** Spans of every entry of a section, each limited by the next line's start; cached per list. */
export function sectionSpans(entries: readonly Entry[]): Span[] {
  const hit = spanCache.get(entries);
  if (hit) return hit;
  const starts = new Map<number, number>();
  for (const e of entries) {
    const s = lineSpan(e).start;
    starts.set(e.at, Math.min(starts.get(e.at) ?? Infinity, s));
  }
  const ats = [...starts.keys()].sort((a, b) => a - b);
  const suffixMin = new Array<number>(ats.length + 1).fill(Infinity);
  for (let i = ats.length - 1; i >= 0; i--) suffixMin[i] = Math.min(suffixMin[i + 1], starts.get(ats[i]) as number);
  const firstAfter = (at: number): number => {
    let lo = 0;
    let hi = ats.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ats[mid] > at) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  };
  const spans = entries.map((e) => lineSpan(e, suffixMin[firstAfter(e.at)]));
  spanCache.set(entries, spans);
  return spans;
}

/** Times of an entry's words: the stored ones, else the text spread evenly over the span. */
export function displayWordTimes(e: Entry, span: Span): number[] {
  const timed = timedWordsOf(e);
  if (timed) return timed.map((w) => w.t);
  const n = textWords(e.text).length;
  return Array.from({ length: n }, (_, i) => span.start + ((i + 0.5) / n) * (span.end - span.start));
}

export interface LineHit {
  entry: Entry;
  index: number;
  span: Span;
  /** Index of the last timed word at or before the time. */
  word?: number;
}

function recordedPartHolds(e: Entry, span: Span, ranges: readonly Range[], t: number): boolean {
  const timed = timedWordsOf(e);
  for (const r of ranges) {
    if (r.to <= span.start || r.from >= span.end) continue;
    let from = span.start;
    if (span.start < r.from) {
      const inside = timed?.find((w) => w.t >= r.from && w.t < r.to && w.t >= span.start && w.t < span.end);
      from = inside ? inside.t : r.from;
    }
    const to = Math.min(span.end, r.to);
    if (t >= from && t < to) return true;
  }
  return false;
}

/** The line playing at a time: the latest-starting line whose span (and recorded part) holds it. */
export function lineAt(entries: readonly Entry[], t: number, ranges?: readonly Range[]): LineHit | null {
  const spans = sectionSpans(entries);
  let best: LineHit | null = null;
  entries.forEach((entry, index) => {
    const span = spans[index];
    if (!(t >= span.start && t < span.end)) return;
    if (ranges && !recordedPartHolds(entry, span, ranges, t)) return;
    if (best && best.span.start > span.start) return;
    best = { entry, index, span };
  });
  if (!best) return null;
  const hit = best as LineHit;
  const timed = timedWordsOf(hit.entry);
  if (timed) {
    let w = -1;
    timed.forEach((x, i) => {
      if (x.t <= t) w = i;
    });
    if (w >= 0) hit.word = w;
  }
  return hit;
}
