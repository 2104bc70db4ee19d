// The program's one live meeting, as this page takes part in it. The window and every tab of
// the browser view share one microphone and one engine: the page that runs a meeting holds
// the program's claim on it and renews it every few seconds; every other page reads who holds
// it and where, shows it, and starts no meeting of its own while it lasts. The claim of a
// page that went away without a word lapses in the program by itself.

import type { Readable } from '../kit/use-store';
import type { LiveClaimRequest, LiveMeetingRecord } from '../platform/types';
import type { ControllerFacts } from '../session/controller/app';

/** How often a page renews its claim and asks who holds the meeting. */
export const CLAIM_RENEW_MS = 5000;
/** How long a claim taken before a start stands while the meeting begins. */
const START_GRACE_MS = 5000;

export interface LiveClaimState {
  /** The meeting another page runs now, or null (none, or this page's own). */
  elsewhere: LiveMeetingRecord | null;
}

export interface LiveClaimDeps {
  page: string;
  facts: Readable<ControllerFacts>;
  /** The bridge's liveHold: the meeting live after the call, null for none, undefined when unknown. */
  hold(page: string, meeting: LiveClaimRequest | null, opts?: { keepalive?: boolean }): Promise<LiveMeetingRecord | null | undefined>;
  timers?: { setInterval(fn: () => void, ms: number): unknown; clearInterval(h: unknown): void };
  now?: () => number;
}

export class LiveClaim implements Readable<LiveClaimState> {
  private state: LiveClaimState = { elsewhere: null };
  private readonly listeners = new Set<() => void>();
  private timer: unknown = null;
  private offFacts: (() => void) | null = null;
  /** The calls go out one after the other, so a release never overtakes a claim. */
  private chain: Promise<unknown> = Promise.resolve();
  private starting: { meeting: LiveClaimRequest; until: number } | null = null;
  private lastSent = '';
  private readonly now: () => number;

  constructor(private readonly deps: LiveClaimDeps) {
    this.now = deps.now ?? (() => Date.now());
  }

  get = (): LiveClaimState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get page(): string {
    return this.deps.page;
  }

  private set(elsewhere: LiveMeetingRecord | null): void {
    const was = this.state.elsewhere;
    if (JSON.stringify(was) === JSON.stringify(elsewhere)) return;
    this.state = { elsewhere };
    for (const l of [...this.listeners]) l();
  }

  /** What this page claims now: its active meeting, or the one it is starting. */
  private wanted(): LiveClaimRequest | null {
    const f = this.deps.facts.get();
    if (f.active) {
      this.starting = null;
      const attached = !!f.attach && f.attach.phase !== 'detached';
      return { session: f.sessionId ?? '', title: f.title, kind: attached ? 'attached' : 'local' };
    }
    if (this.starting && this.now() < this.starting.until) return this.starting.meeting;
    this.starting = null;
    return null;
  }

  private send(opts: { keepalive?: boolean } = {}): Promise<LiveMeetingRecord | null | undefined> {
    const run = this.chain.then(async () => {
      const meeting = this.wanted();
      this.lastSent = JSON.stringify(meeting);
      const live = await this.deps.hold(this.deps.page, meeting, opts);
      if (live !== undefined) this.set(live && live.page !== this.deps.page ? live : null);
      return live;
    });
    this.chain = run.catch(() => undefined);
    return run;
  }

  /** Starts renewing and reading; a change of the session's facts goes out at once. */
  start(): void {
    if (this.timer !== null) return;
    const t = this.deps.timers ?? { setInterval: (fn: () => void, ms: number) => setInterval(fn, ms), clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>) };
    this.timer = t.setInterval(() => void this.send(), CLAIM_RENEW_MS);
    this.offFacts = this.deps.facts.subscribe(() => {
      if (JSON.stringify(this.wanted()) !== this.lastSent) void this.send();
    });
    void this.send();
  }

  stop(): void {
    if (this.timer !== null) (this.deps.timers ?? { clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>) }).clearInterval(this.timer);
    this.timer = null;
    this.offFacts?.();
    this.offFacts = null;
  }

  /**
   * Claims the meeting before this page starts one. Answers null when the page may start,
   * or the meeting another page runs. When nobody can tell (outside the desktop program),
   * the page may start.
   */
  async take(meeting: LiveClaimRequest): Promise<LiveMeetingRecord | null> {
    this.starting = { meeting, until: this.now() + START_GRACE_MS };
    const live = await this.send();
    if (live && live.page !== this.deps.page) {
      this.starting = null;
      return live;
    }
    return null;
  }

  /** Reads who holds the meeting now (for example when the page comes back into view). */
  refresh(): Promise<unknown> {
    return this.send();
  }

  /** The page goes away: its claim ends now instead of lapsing later. */
  leave(): void {
    this.stop();
    this.starting = null;
    void this.deps.hold(this.deps.page, null, { keepalive: true });
  }
}
