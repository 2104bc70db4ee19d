// Keeps captured audio on the capture's own clock: each piece of samples arrives with the
// capture time of its first sample, and a stretch the capture never delivered (frames the
// browser dropped while the page or its threads were late) comes back as silence of the same
// length, so everything after it keeps its time. Counts what came and what was filled.
//
// A capture clock also steps by a buffer or two while the audio itself runs on unbroken (a
// capture thread that woke late stamps its next buffer late): Chromium's fake microphone did
// so twice in a loaded three-minute meeting, 10 ms each time, and silence put there moved all
// later audio by that much. Steps shorter than SHORTEST_GAP are counted, not filled.

/** A stretch shorter than this share of the piece after it is the capture clock's jitter. */
const JITTER_SHARE = 0.5;
/** The shortest jump of the capture clock taken as audio lost, seconds. */
const SHORTEST_GAP = 0.1;
/** Longer jumps are a clock that was set anew, not audio lost: they are counted, not filled. */
const LONGEST_FILL_SECONDS = 60;

export interface TimelineCounts {
  /** Frames the capture delivered. */
  received: number;
  /** Frames handed on: the delivered ones and the silence put into the gaps. */
  written: number;
  /** Stretches the capture lost, and the frames of silence that stand for them. */
  gaps: number;
  gapFrames: number;
  /** Times the capture clock stepped without audio lost (back, by less than SHORTEST_GAP, or too far to fill). */
  clockSteps: number;
}

/** A gap found before a piece: `frames` of silence at `rate` were put in front of it. */
export interface Gap {
  frames: number;
  rate: number;
  /** Capture time, seconds, where the lost stretch began. */
  at: number;
}

export class CaptureTimeline {
  readonly counts: TimelineCounts = { received: 0, written: 0, gaps: 0, gapFrames: 0, clockSteps: 0 };
  /** Capture time (microseconds) where the next piece should begin, at `rate`. */
  private next: number | null = null;
  private rate = 0;

  /**
   * A piece of `samples` at `rate` whose first sample was captured at `timestamp`
   * (microseconds): answers what to hand on, the silence for a lost stretch first when there
   * was one, and the gap.
   */
  push(timestamp: number, samples: Float32Array, rate: number): { pieces: Float32Array[]; gap: Gap | null } {
    const pieces: Float32Array[] = [];
    let gap: Gap | null = null;
    this.counts.received += samples.length;
    if (this.next !== null && rate === this.rate) {
      const missing = Math.round(((timestamp - this.next) * rate) / 1e6);
      const jitter = JITTER_SHARE * Math.max(1, samples.length);
      if (missing > LONGEST_FILL_SECONDS * rate || missing < -jitter || (missing > jitter && missing < SHORTEST_GAP * rate)) this.counts.clockSteps += 1;
      else if (missing > jitter) {
        pieces.push(new Float32Array(missing));
        this.counts.gaps += 1;
        this.counts.gapFrames += missing;
        this.counts.written += missing;
        gap = { frames: missing, rate, at: this.next / 1e6 };
      }
    }
    if (samples.length > 0) pieces.push(samples);
    this.counts.written += samples.length;
    this.rate = rate;
    this.next = timestamp + (samples.length * 1e6) / rate;
    return { pieces, gap };
  }
}
