// A store the views subscribe to that reads its state when the first view comes and, while
// something runs on the other side (a download), reads it again on a timer; the timer stops
// with the last view.
import { globalTimers, type StoreTimers } from './timers';

export abstract class PolledStore<S> {
  protected readonly listeners = new Set<() => void>();
  private timer: unknown = null;

  protected constructor(
    protected state: S,
    protected readonly timers: StoreTimers = globalTimers,
  ) {}

  get = (): S => this.state;
  snapshot = (): S => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (this.listeners.size === 1) void this.refresh();
    return () => {
      if (!this.listeners.delete(listener)) return;
      if (this.listeners.size === 0) this.stopPoll();
    };
  };

  abstract refresh(): Promise<void>;

  protected set(next: S): void {
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  protected stopPoll(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  /** Runs `read` once after `ms`; the caller stops the timer waiting before. */
  protected pollIn(ms: number, read: () => void): void {
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      read();
    }, ms);
  }
}
