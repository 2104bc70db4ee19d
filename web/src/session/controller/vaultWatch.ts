// Notices changes of the vault made anywhere (the browser view beside the window, the window
// beside the browser view, an agent's tool) by asking the back end for its change count, a
// number it keeps in memory, so the lists show the vault as it is.

export interface VaultWatchOptions {
  /** The vault's change count. */
  revision: () => Promise<number>;
  changed: () => void;
  everyMs?: number;
}

export class VaultWatch {
  private timer: ReturnType<typeof setInterval> | null = null;
  private last: number | null = null;
  private asking = false;

  constructor(private readonly o: VaultWatchOptions) {}

  start(): void {
    if (this.timer !== null) return;
    void this.poll();
    this.timer = setInterval(() => void this.poll(), this.o.everyMs ?? 2000);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private async poll(): Promise<void> {
    if (this.asking) return;
    this.asking = true;
    try {
      const now = await this.o.revision();
      if (this.last !== null && now !== this.last) this.o.changed();
      this.last = now;
    } catch {
      // A back end that cannot answer now is asked again on the next round.
    } finally {
      this.asking = false;
    }
  }
}
