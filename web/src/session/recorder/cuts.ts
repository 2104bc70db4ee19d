// Section recordings cut from the session recorder.

import { encodeWav } from '../audio/pcm';
import type { Segment } from '../doc/types';
import type { Cut } from '../save/queue';
import type { SessionRecorder } from './recorder';
import { closeOpenSegments, sectionRanges } from './ranges';

/** What cutting needs of a recorder: the session recorder, or the recorder of a meeting's voices. */
export type SectionAudio = Pick<SessionRecorder, 'slice' | 'clip'>;

/** One cut per section whose ranges the recorder covers; open segments end at `cap`. */
export function cutSections(
  recorder: SectionAudio,
  sectionIds: readonly string[],
  segments: readonly Segment[],
  cap: number,
): Cut[] {
  const closed = closeOpenSegments(segments, cap);
  const cuts: Cut[] = [];
  for (const sectionId of sectionIds) {
    const slice = recorder.slice(sectionRanges(closed, sectionId, cap));
    if (slice) cuts.push({ sectionId, wav: encodeWav(slice.pcm, slice.channels), ranges: slice.ranges });
  }
  return cuts;
}
