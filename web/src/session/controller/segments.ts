// Speaker segments: at most the last one is open (to null).

import type { Segment } from '../doc/types';

/** Closes the open segment at `at`; the list itself when none is open. */
export function closeSegment(segments: readonly Segment[], at: number): Segment[] {
  const last = segments[segments.length - 1];
  if (!last || last.to !== null) return segments as Segment[];
  return [...segments.slice(0, -1), { ...last, to: Math.max(last.from, at) }];
}

/** Closes the open segment and opens a new one from `at`. */
export function openSegment(segments: readonly Segment[], at: number, sectionId: string, speakerId: string, tapped: boolean): Segment[] {
  return [...closeSegment(segments, at), { from: at, to: null, sectionId, speakerId, tapped }];
}
