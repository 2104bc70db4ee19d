// Section time ranges and the mapping between session-clock time and time inside a section
// recording, which holds the section's ranges back to back.

import type { Range, Segment } from '../doc/types';

const BRIDGED_GAP = 0.5;

/** The merged ranges of one section, open segments and late ends cut at `cap`. */
export function sectionRanges(segments: readonly Segment[], sectionId: string, cap: number): Range[] {
  const ranges = segments
    .filter((s) => s.sectionId === sectionId)
    .map((s) => ({ from: s.from, to: Math.min(s.to === null ? cap : s.to, cap) }))
    .filter((r) => r.to > r.from)
    .sort((a, b) => a.from - b.from);
  const out: Range[] = [];
  for (const r of ranges) {
    const last = out[out.length - 1];
    if (last && r.from <= last.to + BRIDGED_GAP) last.to = Math.max(last.to, r.to);
    else out.push({ ...r });
  }
  return out;
}

export function totalDuration(ranges: readonly Range[]): number {
  return ranges.reduce((sum, r) => sum + (r.to - r.from), 0);
}

/** Session time of a time inside the recording. */
export function sessionTimeOf(ranges: readonly Range[], x: number): number {
  if (ranges.length === 0) return x;
  let s = 0;
  for (const r of ranges) {
    const length = r.to - r.from;
    if (x < s + length) return r.from + (x - s);
    s += length;
  }
  return ranges[ranges.length - 1].to;
}

/** Recording time of a session time; time in a gap maps to the start of the next range. */
export function recordingTimeOf(ranges: readonly Range[], t: number): number {
  let s = 0;
  for (const r of ranges) {
    if (t < r.from) return s;
    if (t <= r.to) return s + (t - r.from);
    s += r.to - r.from;
  }
  return s;
}

/** Segments with the open one closed at `at`. */
export function closeOpenSegments(segments: readonly Segment[], at: number): Segment[] {
  return segments.map((s) => (s.to === null ? { ...s, to: Math.max(s.from, at) } : s));
}
