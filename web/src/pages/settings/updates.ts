// Update state for the version group, the restart banner and the menu bar:
// the status from the back end, a restart refusal every view shares, and
// whether a restart runs now.

import { translate } from '../../i18n/translate';
import { errorText } from '../../platform/error-text';
import { globalTimers, type StoreTimers } from '../../kit/timers';
import type { UpdateStatus } from '../../platform/types';

export const UPDATE_POLL_MS = 30_000;
export const UPDATE_BUSY_POLL_MS = 1000;

export interface UpdateRefusal {
  why: string;
  version: string | null;
}

export interface UpdateView {
  status: UpdateStatus | null;
  refusal: UpdateRefusal | null;
  pressed: boolean;
  /** The version the user put off with Later. */
  later: string | null;
}

export interface UpdateCalls {
  updateStatus(): Promise<UpdateStatus>;
  updateCheck(): Promise<void>;
  updateRestart(): Promise<void>;
}

const BUSY = new Set(['checking', 'downloading', 'installing']);

/** A new version is downloaded and waits for a restart. */
export function restartOffered(s: UpdateStatus | null): boolean {
  return !!s && (s.state === 'ready' || s.state === 'installed');
}

/** The refusal as shown: only while it names the version offered now. */
export function shownRefusal(v: UpdateView): string | null {
  if (!v.refusal) return null;
  return v.refusal.version === (v.status?.next ?? null) ? v.refusal.why : null;
}

/** Whether the restart banner shows, given the session and the gate. */
export function bannerShown(v: UpdateView, sessionActive: boolean): boolean {
  if (!restartOffered(v.status) || sessionActive) return false;
  return shownRefusal(v) !== null || (v.status?.next ?? null) !== v.later;
}

/** The line of the version group, by state; null when nothing shows. */
export function versionLine(s: UpdateStatus | null): string | null {
  if (!s) return null;
  switch (s.state) {
    case 'current':
      return translate('ossler.update.line.current');
    case 'checking':
    case 'downloading':
    case 'installing':
      return translate(`ossler.update.line.${s.state}`);
    case 'ready':
    case 'installed':
      return translate('ossler.update.line.ready', { version: s.next ?? '' });
    default:
      return null;
  }
}

/** The version group's hint: the refusal, the gate's block (while a restart is offered), the status error, the line. */
export function versionHint(v: UpdateView, block: string | null): string | null {
  return shownRefusal(v) ?? (restartOffered(v.status) ? block : null) ?? (v.status?.error || null) ?? versionLine(v.status);
}

/** The banner's second line: the refusal, else the gate's block, else the status error. */
export function bannerDetail(v: UpdateView, block: string | null): string | null {
  return shownRefusal(v) ?? block ?? (v.status?.error || null);
}

/**
 * The update store. `get` answers the status alone (what the menu bar reads);
 * `view` carries the refusal and the pressed flag for the settings and the banner.
 */
export class UpdateStore {
  private state: UpdateView = { status: null, refusal: null, pressed: false, later: null };
  private readonly listeners = new Set<() => void>();
  private timer: unknown = null;
  private reads = 0;
  /** The number of the read whose answer shows now. */
  private applied = 0;

  constructor(
    private readonly calls: UpdateCalls,
    /** The status is read on its own only inside the desktop program. */
    private readonly polls: boolean,
    private readonly timers: StoreTimers = globalTimers,
  ) {}

  get = (): UpdateStatus | null => this.state.status;
  view = (): UpdateView => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (this.listeners.size === 1 && this.polls) void this.refresh();
    return () => {
      if (!this.listeners.delete(listener)) return;
      if (this.listeners.size === 0) this.stopPoll();
    };
  };

  private set(patch: Partial<UpdateView>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  async refresh(): Promise<void> {
    const n = ++this.reads;
    try {
      const status = await this.calls.updateStatus();
      // Answers may come back out of order: an older one never replaces a newer one, but a
      // later read that failed does not throw it away.
      if (n > this.applied) {
        this.applied = n;
        this.set({ status });
      }
    } catch {
      /* keep the last status */
    }
    if (n === this.reads || n === this.applied) this.schedule();
  }

  async check(): Promise<void> {
    this.set({ refusal: null });
    try {
      await this.calls.updateCheck();
    } catch {
      /* the status read below carries the error */
    }
    await this.refresh();
  }

  /** Restarts into the new version unless the gate gives a reason; answers the refusal or null. */
  async restart(prepare: () => Promise<string | null>): Promise<string | null> {
    this.set({ refusal: null, pressed: true });
    const version = this.state.status?.next ?? null;
    let why: string | null = null;
    try {
      why = await prepare();
      if (!why) {
        try {
          await this.calls.updateRestart();
        } catch (err) {
          why = errorText(err);
        }
      }
    } finally {
      this.set({ pressed: false, ...(why ? { refusal: { why, version } } : {}) });
    }
    await this.refresh();
    return why;
  }

  /** Puts off the version offered now and clears the refusal. */
  later(): void {
    this.set({ later: this.state.status?.next ?? null, refusal: null });
  }

  private stopPoll(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    this.stopPoll();
    if (!this.polls || this.listeners.size === 0) return;
    const ms = BUSY.has(this.state.status?.state ?? '') ? UPDATE_BUSY_POLL_MS : UPDATE_POLL_MS;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.refresh();
    }, ms);
  }
}
