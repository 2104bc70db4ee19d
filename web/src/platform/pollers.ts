import type { BridgeCore } from './core';
import type { ActCounters, MenubarAct } from './types';

export const CLOSE_POLL_MS = 400;
export const ACT_POLL_MS = 500;
/** How long one close-ask or act poll may take: the program answers it at once when it runs. */
const CLOSE_POLL_WAIT_MS = 4000;
const ACT_ORDER: MenubarAct[] = ['show', 'stop', 'restart', 'close'];

/**
 * Hosted mode: the shell's close-ask event is replaced by polling the
 * close-ask counter while a session is held.
 */
export class CloseAskPoller {
  private held = false;
  private seen = 0;
  /** Whether `seen` came from the program: until then the first count read only sets it. */
  private known = false;
  private timer: unknown = null;
  private reading = false;
  private readonly handlers = new Set<() => void>();

  constructor(private readonly core: BridgeCore) {}

  /** Records the hold and the `asks` count of the hold reply; starts or stops polling. */
  hold(active: boolean, asks: unknown): void {
    if (active) {
      this.held = true;
      if (typeof asks === 'number') {
        this.seen = Math.max(this.seen, asks);
        this.known = true;
      }
      if (this.timer === null) this.timer = this.core.timers.setInterval(() => void this.poll(), CLOSE_POLL_MS);
    } else {
      this.held = false;
      this.stop();
    }
  }

  /**
   * Reads the count as this page first holds, sent before the hold request, so that a hold
   * reply without a count still leaves a baseline from before the hold: a quit held back after
   * the program took the hold is then above it. It counts as the poll in flight; a failed read
   * leaves the first poll to set the baseline.
   */
  async baseline(): Promise<void> {
    if (this.known) return;
    await this.read((asks) => {
      if (!this.known) {
        this.seen = Math.max(this.seen, asks);
        this.known = true;
      }
    });
  }

  add(handler: () => void): () => void {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }

  async poll(): Promise<void> {
    await this.read((asks) => {
      // Quits held back before this page held (the count runs since the program started)
      // are no question for this page.
      if (!this.known) {
        this.seen = Math.max(this.seen, asks);
        this.known = true;
      } else if (asks > this.seen) {
        this.seen = asks;
        if (this.held) for (const h of [...this.handlers]) h();
      }
    });
  }

  /**
   * Reads the count and hands it to `use` while the read still counts as in flight. Only one
   * read is in flight: one that never ends would end the polling with it. A failed read, or one
   * without a count, is left to the next poll.
   */
  private async read(use: (asks: number) => void): Promise<void> {
    if (this.reading) return;
    this.reading = true;
    try {
      const r = await this.core.fetchJson<{ asks?: unknown }>('/api/session/close-asked', { timeoutMs: CLOSE_POLL_WAIT_MS });
      if (typeof r.asks === 'number') use(r.asks);
    } catch {
      /* next poll */
    } finally {
      this.reading = false;
    }
  }

  private stop(): void {
    if (this.timer !== null) this.core.timers.clearInterval(this.timer);
    this.timer = null;
  }
}

function countersOf(v: unknown): ActCounters | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const out = {} as ActCounters;
  for (const k of ACT_ORDER) {
    if (typeof r[k] !== 'number') return null;
    out[k] = r[k] as number;
  }
  return out;
}

/**
 * Hosted mode: the menubar-act event is replaced by polling the act counters
 * while at least one handler is registered. The first counters seen only set
 * the baseline; later, every act whose counter grew fires once.
 */
export class MenubarActPoller {
  private seen: ActCounters | null = null;
  private timer: unknown = null;
  private reading = false;
  private readonly handlers = new Set<(act: MenubarAct) => void>();

  constructor(private readonly core: BridgeCore) {}

  add(handler: (act: MenubarAct) => void): () => void {
    this.handlers.add(handler);
    if (this.timer === null) {
      this.timer = this.core.timers.setInterval(() => void this.poll(), ACT_POLL_MS);
      void this.poll();
    }
    return () => {
      this.handlers.delete(handler);
      if (this.handlers.size === 0 && this.timer !== null) {
        this.core.timers.clearInterval(this.timer);
        this.timer = null;
      }
    };
  }

  async poll(): Promise<void> {
    if (this.reading) return;
    this.reading = true;
    try {
      // One poll in flight, and one that gets no answer is given up: piled-up polls
      // would take every connection the browser keeps to the program.
      const r = await this.core.fetchJson<{ acts?: unknown }>('/api/menubar', { timeoutMs: CLOSE_POLL_WAIT_MS });
      this.feed(r.acts);
    } catch {
      /* next poll */
    } finally {
      this.reading = false;
    }
  }

  /** Takes counters from a poll or from a snapshot reply. */
  feed(acts: unknown): void {
    const next = countersOf(acts);
    if (!next) return;
    if (!this.seen) {
      this.seen = next;
      return;
    }
    for (const act of ACT_ORDER) {
      if (next[act] > this.seen[act]) {
        this.seen[act] = next[act];
        for (const h of [...this.handlers]) h(act);
      }
    }
  }
}
