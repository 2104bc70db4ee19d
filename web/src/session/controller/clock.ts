// The session clock: seconds of earlier listening runs plus the open run. It stands still
// while nothing listens.

export class SessionClock {
  private accumulated = 0;
  private startMs: number | null = null;

  constructor(private readonly wall: () => number = () => Date.now()) {}

  now(): number {
    return this.startMs === null ? this.accumulated : this.accumulated + (this.wall() - this.startMs) / 1000;
  }

  get running(): boolean {
    return this.startMs !== null;
  }

  /** Opens a run from now (does nothing while one is open). */
  run(): void {
    if (this.startMs === null) this.startMs = this.wall();
  }

  /** Folds the open run into the accumulated seconds. */
  fold(): void {
    if (this.startMs === null) return;
    this.accumulated = this.now();
    this.startMs = null;
  }

  /** Sets the accumulated seconds; `open` starts a run from now. */
  reset(seconds = 0, open = false): void {
    this.accumulated = Math.max(0, seconds);
    this.startMs = open ? this.wall() : null;
  }
}
