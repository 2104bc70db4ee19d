// Section recordings cut from the session recorder, and the periodic checkpoint that stores
// them while the meeting runs, so a crash loses at most the last interval of audio.

import { encodeWav } from '../audio/pcm';
import type { Range, Segment } from '../doc/types';
import type { Cut } from '../save/queue';
import type { SessionRecorder } from './recorder';

/** What cutting needs of a recorder: the session recorder, or the recorder of a meeting's voices. */
export type SectionAudio = Pick<SessionRecorder, 'slice' | 'clip'>;
import { closeOpenSegments, sectionRanges } from './ranges';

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

export interface CheckpointOptions {
  recorder: SectionAudio;
  /** The session's sections and segments as they are now. */
  sectionIds: () => readonly string[];
  segments: () => readonly Segment[];
  /** Session clock, seconds. */
  clock: () => number;
  /** Stores the cuts through the save queue (`finish` without a patch). */
  store: (cuts: Cut[]) => Promise<unknown>;
  intervalMs?: number;
  onError?: (error: unknown) => void;
}

const rangesKey = (ranges: readonly Range[]): string => ranges.map((r) => `${r.from}-${r.to}`).join(',');

/**
 * Stores the recording of every section whose audio grew since its last stored cut, every
 * `intervalMs` while listening. A checkpoint waits for the previous one, so a slow vault
 * spaces them out instead of piling them up.
 */
export class RecordingCheckpoint {
  private timer: ReturnType<typeof setInterval> | null = null;
  private running: Promise<void> | null = null;
  private readonly stored = new Map<string, string>();

  constructor(private readonly o: CheckpointOptions) {}

  start(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => void this.checkpoint(), this.o.intervalMs ?? 60_000);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** Remembers what a final or earlier cut already stored, so it is not sent again. */
  noteStored(cuts: readonly Cut[]): void {
    for (const c of cuts) this.stored.set(c.sectionId, rangesKey(c.ranges));
  }

  checkpoint(): Promise<void> {
    if (this.running) return this.running;
    this.running = this.run().finally(() => {
      this.running = null;
    });
    return this.running;
  }

  private async run(): Promise<void> {
    const cap = this.o.clock();
    const closed = closeOpenSegments(this.o.segments(), cap);
    const grown = this.o.sectionIds().filter((id) => {
      const clipped = this.o.recorder.clip(sectionRanges(closed, id, cap));
      return clipped.length > 0 && rangesKey(clipped) !== this.stored.get(id);
    });
    if (grown.length === 0) return;
    const cuts = cutSections(this.o.recorder, grown, closed, cap);
    try {
      await this.o.store(cuts);
      this.noteStored(cuts);
    } catch (error) {
      this.o.onError?.(error);
    }
  }
}
