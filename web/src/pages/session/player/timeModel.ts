// The recording player's time model: how the file's own seconds map onto the
// meeting's seconds, which parts have no sound, which parts only have words,
// and where playback can go from a given second.

import { recordingTimeOf, sessionTimeOf, totalDuration } from '../../../session/recorder/ranges';
import { cutAway } from '../../../session/voices/intervals';

export interface TimeSpan {
  from: number;
  to: number;
}

export type GapReason = 'paused' | 'org-deleted' | 'retention-deleted' | 'held' | 'not-recorded';

export interface Gap {
  startSeconds: number;
  endSeconds: number;
  reason: GapReason;
  actorName?: string;
  retentionDays?: number;
}

export type Axis = 'meeting' | 'recording';

/** A part that plays: recorded sound, or a transcript without sound ("words only"). */
export interface Play extends TimeSpan {
  wordsOnly: boolean;
}

export interface TimeModelInput {
  ranges?: readonly TimeSpan[];
  gaps?: readonly Gap[];
  wordsOnly?: readonly TimeSpan[];
  totalSeconds?: number | null;
  axis?: Axis;
  /** The file's duration once the media knows it. */
  duration?: number | null;
}

/** Parts without sound shorter than this are ignored; jumps within it are not notices. */
export const GAP_TOLERANCE = 0.25;
/** How close the file position must come to its end to count as ended. */
export const END_EPSILON = 0.00001;
/** A file at most this much shorter than its ranges still reaches their end. */
export const SHORT_FILE_SLACK = 0.1;
export const STEP_SECONDS = 10;

export interface TimeModel {
  axis: Axis;
  /** The file's ranges on the meeting axis (a file without ranges covers 0 to its duration). */
  ranges: TimeSpan[];
  duration: number | null;
  /** Length of the slider's axis. */
  total: number;
  gaps: Gap[];
  plays: Play[];
  heard: Play[];
}

function validFile(d: number | null | undefined): number | null {
  return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : null;
}

/** What is left of `spans` once `cuts` are taken out; pieces of `min` or less dropped. */
function subtractAll<T extends TimeSpan>(spans: readonly T[], cuts: readonly TimeSpan[], min = 0): T[] {
  const out: T[] = [];
  for (const s of spans) out.push(...cutAway(s, cuts, min, (p, from, to) => ({ ...p, from, to })));
  return out;
}

const gapSpan = (g: Gap): TimeSpan => ({ from: g.startSeconds, to: g.endSeconds });

export function buildTimeModel(input: TimeModelInput): TimeModel {
  const axis = input.axis ?? 'meeting';
  const duration = validFile(input.duration);
  const given = (input.ranges ?? []).filter((r) => r.to > r.from);
  const ranges: TimeSpan[] = given.length > 0 ? given.map((r) => ({ from: r.from, to: r.to })) : duration !== null ? [{ from: 0, to: duration }] : [];
  const fileTotal = duration ?? totalDuration(ranges);
  const lastEnd = ranges.length > 0 ? ranges[ranges.length - 1].to : null;

  if (axis === 'recording') {
    const gaps = (input.gaps ?? []).filter((g) => g.endSeconds > g.startSeconds);
    const plays: Play[] = ranges.map((r) => ({ ...r, wordsOnly: false }));
    return { axis, ranges, duration, total: fileTotal, gaps, plays, heard: subtractAll(plays, gaps.map(gapSpan)) };
  }

  const total = validFile(input.totalSeconds) ?? lastEnd ?? fileTotal;
  const given0 = (input.gaps ?? []).filter((g) => g.endSeconds > g.startSeconds);
  const words = (input.wordsOnly ?? []).filter((w) => w.to > w.from).map((w) => ({ from: w.from, to: w.to }));
  // Holes of the ranges up to the total that no given gap explains.
  const holes: TimeSpan[] = [];
  let at = 0;
  for (const r of ranges) {
    if (r.from > at) holes.push({ from: at, to: r.from });
    at = Math.max(at, r.to);
  }
  if (total > at) holes.push({ from: at, to: total });
  const unexplained = subtractAll(holes, given0.map(gapSpan), GAP_TOLERANCE).map(
    (h): Gap => ({ startSeconds: h.from, endSeconds: h.to, reason: 'not-recorded' }),
  );
  const all = [...given0, ...unexplained].sort((a, b) => a.startSeconds - b.startSeconds);
  const gaps: Gap[] = [];
  for (const g of all) {
    for (const piece of subtractAll([gapSpan(g)], words, GAP_TOLERANCE)) gaps.push({ ...g, startSeconds: piece.from, endSeconds: piece.to });
  }
  const plays: Play[] = [...ranges.map((r) => ({ ...r, wordsOnly: false })), ...words.map((w) => ({ ...w, wordsOnly: true }))].sort(
    (a, b) => a.from - b.from || Number(a.wordsOnly) - Number(b.wordsOnly),
  );
  return { axis, ranges, duration, total, gaps, plays, heard: subtractAll(plays, gaps.map(gapSpan)) };
}

/** The length the file stands for: its ranges when it is at most a little shorter than them. */
function fileSpan(m: TimeModel): number {
  const sum = totalDuration(m.ranges);
  if (m.duration === null) return sum;
  return m.duration >= sum - SHORT_FILE_SLACK ? sum : m.duration;
}

/** Meeting second of a file second. */
export function meetingOfFile(m: TimeModel, x: number): number {
  if (m.duration !== null && m.ranges.length > 0 && x >= m.duration - END_EPSILON && fileSpan(m) === totalDuration(m.ranges)) {
    return m.ranges[m.ranges.length - 1].to;
  }
  return sessionTimeOf(m.ranges, x);
}

/** File second of a meeting second (a second in a hole maps to the start of the next range). */
export function fileOfMeeting(m: TimeModel, t: number): number {
  return recordingTimeOf(m.ranges, t);
}

/** The heard part holding t, or the first one after it. */
export function nextHeard(m: TimeModel, t: number): { part: Play; at: number } | null {
  for (const p of m.heard) {
    if (t < p.to && t >= p.from) return { part: p, at: t };
    if (p.from > t) return { part: p, at: p.from };
  }
  return null;
}

/** Whether a heard point exists at or after t. */
export function reaches(m: TimeModel, t: number): boolean {
  return nextHeard(m, t) !== null;
}

export function wordsPartAt(m: TimeModel, t: number): Play | null {
  return m.heard.find((p) => p.wordsOnly && t >= p.from && t < p.to) ?? null;
}

/** The gaps that lie wholly or partly between two meeting seconds. */
export function gapsBetween(m: TimeModel, from: number, to: number): Gap[] {
  return m.gaps.filter((g) => g.endSeconds > from && g.startSeconds < to);
}

export function gapAt(m: TimeModel, t: number): Gap | null {
  return m.gaps.find((g) => t >= g.startSeconds && t < g.endSeconds) ?? null;
}

/** File position at which playback has ended. */
export function endFilePosition(m: TimeModel): number | null {
  const last = m.heard[m.heard.length - 1];
  const span = fileSpan(m);
  const limit = m.duration ?? span;
  if (!last || last.wordsOnly) return limit;
  return Math.min(limit, Math.min(span, fileOfMeeting(m, last.to)));
}

export function atEnd(m: TimeModel, filePosition: number): boolean {
  const end = endFilePosition(m);
  return end !== null && filePosition >= end - END_EPSILON;
}

/** The meeting second at which the heard material ends. */
export function heardEnd(m: TimeModel): number {
  const last = m.heard[m.heard.length - 1];
  return last ? last.to : 0;
}

export function heardTotal(m: TimeModel): number {
  return m.heard.reduce((s, p) => s + (p.to - p.from), 0);
}

/** Heard seconds before a meeting second. */
export function heardBefore(m: TimeModel, t: number): number {
  let s = 0;
  for (const p of m.heard) {
    if (t <= p.from) break;
    s += Math.min(t, p.to) - p.from;
  }
  return s;
}

/** The meeting second at a heard position. */
export function meetingOfHeard(m: TimeModel, h: number): number {
  let s = 0;
  for (const p of m.heard) {
    const len = p.to - p.from;
    if (h < s + len) return p.from + (h - s);
    s += len;
  }
  return heardEnd(m);
}

export type StepResult = { kind: 'file'; file: number } | { kind: 'meeting'; at: number } | { kind: 'end' };

/**
 * Where "−10" or "+10" goes from a meeting second (and its file second). Without gaps and
 * words-only parts it is the file second ± 10, clamped at 0; otherwise it counts heard time.
 */
export function stepTarget(m: TimeModel, meeting: number, file: number, delta: number): StepResult {
  const plain = m.gaps.length === 0 && !m.heard.some((p) => p.wordsOnly);
  if (plain) {
    const target = Math.max(0, file + delta);
    const end = endFilePosition(m);
    if (delta > 0 && end !== null && target >= end - END_EPSILON) return { kind: 'end' };
    return { kind: 'file', file: target };
  }
  const total = heardTotal(m);
  const target = Math.min(total, Math.max(0, heardBefore(m, meeting) + delta));
  if (delta > 0 && target >= total) return { kind: 'end' };
  return { kind: 'meeting', at: meetingOfHeard(m, target) };
}

export type Tick =
  | { kind: 'none' }
  | { kind: 'words'; part: Play; skipped: Gap[] }
  | { kind: 'jump'; to: number; skipped: Gap[] }
  | { kind: 'stop'; at: Gap[] }
  | { kind: 'skipped'; skipped: Gap[] }
  | { kind: 'end' };

/**
 * What a time update while playing asks for, given the previous and the new meeting second
 * and whether the media reached the end.
 */
export function tick(m: TimeModel, prev: number, now: number, ended: boolean): Tick {
  if (ended) return { kind: 'end' };
  const words = m.heard.find((p) => p.wordsOnly && p.from >= prev - GAP_TOLERANCE && p.from <= now && p.to > prev);
  if (words) return { kind: 'words', part: words, skipped: gapsBetween(m, prev, words.from).filter((g) => g.endSeconds <= words.from + GAP_TOLERANCE) };
  const gap = gapAt(m, now);
  if (gap) {
    const next = nextHeard(m, now);
    if (!next) return { kind: 'stop', at: [gap] };
    if (next.at - now > GAP_TOLERANCE) {
      const skipped = gapsBetween(m, Math.min(prev, gap.startSeconds), next.at);
      return next.part.wordsOnly ? { kind: 'words', part: next.part, skipped } : { kind: 'jump', to: next.at, skipped };
    }
    return { kind: 'none' };
  }
  const crossed = m.gaps.filter((g) => g.startSeconds >= prev - GAP_TOLERANCE && g.endSeconds <= now + GAP_TOLERANCE && g.endSeconds > prev);
  if (crossed.length > 0 && now > prev) return { kind: 'skipped', skipped: crossed };
  return { kind: 'none' };
}

/** Where a seek to a meeting second goes: a heard second, a words-only part, or the end. */
export type SeekPlan = { kind: 'file'; file: number; at: number } | { kind: 'words'; part: Play; at: number } | { kind: 'end'; at: number };

export function seekPlan(m: TimeModel, t: number): SeekPlan {
  const next = nextHeard(m, t);
  if (!next) {
    const last = m.heard[m.heard.length - 1];
    return { kind: 'end', at: last ? last.to : m.total };
  }
  if (next.part.wordsOnly) return { kind: 'words', part: next.part, at: next.at };
  const file = fileOfMeeting(m, next.at);
  return { kind: 'file', file: m.duration !== null ? Math.min(file, m.duration) : file, at: next.at };
}

/** The slider value of a meeting second on the model's axis. */
export function sliderOf(m: TimeModel, meeting: number, file: number): number {
  return m.axis === 'recording' ? file : meeting;
}

/** The meeting second of a slider value. */
export function meetingOfSlider(m: TimeModel, value: number): number {
  if (m.axis === 'meeting') return value;
  return meetingOfFile(m, m.duration !== null ? Math.min(value, m.duration) : value);
}
