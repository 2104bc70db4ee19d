// A notice shown for a moment ("copied", where a note was exported): shown at once, taken back
// after a while; shown again meanwhile, the while starts anew.

export class Moment<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly show: (value: T) => void,
    /** What is shown once the moment is over. */
    private readonly over: T,
    private readonly ms: number,
  ) {}

  flash(value: T): void {
    this.show(value);
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.show(this.over), this.ms);
  }

  /** Stops the timer (teardown); what is shown stays. */
  stop(): void {
    if (this.timer) clearTimeout(this.timer);
  }
}
