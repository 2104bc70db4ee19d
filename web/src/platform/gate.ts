/**
 * Lets at most `size` holders in at once; the others wait in the order they came.
 * A waiter whose signal fires leaves the line and is rejected with an AbortError.
 */
export class Gate {
  private inside = 0;
  private readonly line: Array<() => void> = [];

  constructor(private readonly size: number) {}

  /** Waits for a place; answers the function that gives it back (calling it again does nothing). */
  enter(signal?: AbortSignal): Promise<() => void> {
    return new Promise((resolve, reject) => {
      const aborted = () => reject(new DOMException('The wait was cancelled.', 'AbortError'));
      if (signal?.aborted) return aborted();
      const admit = () => {
        signal?.removeEventListener('abort', leave);
        this.inside++;
        let out = false;
        resolve(() => {
          if (out) return;
          out = true;
          this.inside--;
          this.line.shift()?.();
        });
      };
      const leave = () => {
        const at = this.line.indexOf(admit);
        if (at < 0) return;
        this.line.splice(at, 1);
        aborted();
      };
      if (this.inside < this.size) return admit();
      this.line.push(admit);
      signal?.addEventListener('abort', leave, { once: true });
    });
  }
}
