// What follows every change of the controller's state: the autosave rules, the hold of the
// application, the capture heartbeat and the elapsed-time display.

import type { ControllerState } from './types';

const AUTOSAVE_MS = 2500;
const LIVE_SAVE_MS = 15_000;
const HEARTBEAT_MS = 10_000;
const ELAPSED_MS = 500;

export interface WatchHost {
  st(): ControllerState;
  /** Shows the session clock's whole seconds. */
  showElapsed(seconds: number): void;
  saveHeld(): Promise<void>;
  /** A session is active, the pipeline works or holds unsaved results, or the queue has unsaved writes. */
  holdsApp(): boolean;
  /** The held session has a change that is not stored yet. */
  unsavedChange(): boolean;
  sessionHold(active: boolean): Promise<void>;
  captureAlive(): Promise<void>;
  /** Listening, or attached to an online meeting. */
  capturing(): boolean;
  clock(): number;
}

export class Watches {
  private watched: unknown[] | null = null;
  private autosaveTimer: ReturnType<typeof setTimeout> | null = null;
  private liveSaveTimer: ReturnType<typeof setInterval> | null = null;
  private heartbeatTimer: ReturnType<typeof setInterval> | null = null;
  private elapsedTimer: ReturnType<typeof setInterval> | null = null;
  private holding: boolean | null = null;
  private armed = true;

  constructor(private readonly host: WatchHost) {}

  /** Runs after every change. */
  run(): void {
    const s = this.host.st();
    this.autosave(s);
    this.hold();
    this.heartbeat(this.host.capturing());
    this.elapsed(s.phase === 'live');
  }

  get holdingNow(): boolean {
    return this.holding === true;
  }

  /**
   * Saves 2.5 s after the last change of a saved field (the level trace is not one), at once
   * when the session id changes, and every 15 s while live.
   */
  private autosave(s: ControllerState): void {
    const keys = [s.sessionId, s.phase, s.sections, s.speakers, s.segments, s.title, s.mode, s.lang, s.voicesNamed, s.refinement];
    const prev = this.watched;
    this.watched = keys;
    const holdsOne = s.phase === 'live' || s.phase === 'done';
    if (prev && holdsOne) {
      if (prev[0] !== keys[0]) {
        this.stopAutosave();
        void this.host.saveHeld();
      } else if (keys.some((k, i) => k !== prev[i])) {
        this.stopAutosave();
        this.autosaveTimer = setTimeout(() => {
          this.autosaveTimer = null;
          void this.host.saveHeld();
          this.hold();
        }, AUTOSAVE_MS);
      }
    }
    if (s.phase === 'live' && !this.liveSaveTimer) this.liveSaveTimer = setInterval(() => void this.host.saveHeld(), LIVE_SAVE_MS);
    if (s.phase !== 'live' && this.liveSaveTimer) {
      clearInterval(this.liveSaveTimer);
      this.liveSaveTimer = null;
    }
  }

  private stopAutosave(): void {
    if (this.autosaveTimer) clearTimeout(this.autosaveTimer);
    this.autosaveTimer = null;
  }

  /** Tells the shell whenever holding turns on or off; a change still waiting for its save holds too. */
  private hold(): void {
    if (!this.armed) return;
    const holding = this.host.holdsApp() || (this.autosaveTimer !== null && this.host.unsavedChange());
    if (holding === this.holding) return;
    this.holding = holding;
    void this.host.sessionHold(holding);
  }

  /** Lets the hold go for an update restart; answers whether something still holds and re-arms. */
  async releaseForRestart(stillBlocked: () => boolean): Promise<boolean> {
    this.armed = false;
    try {
      await this.host.sessionHold(false);
      this.holding = false;
      const blocked = stillBlocked();
      if (blocked) {
        this.holding = true;
        await this.host.sessionHold(true);
      }
      return blocked;
    } finally {
      this.armed = true;
    }
  }

  private heartbeat(on: boolean): void {
    if (on && !this.heartbeatTimer) {
      void this.host.captureAlive();
      this.heartbeatTimer = setInterval(() => void this.host.captureAlive(), HEARTBEAT_MS);
    } else if (!on && this.heartbeatTimer) {
      clearInterval(this.heartbeatTimer);
      this.heartbeatTimer = null;
    }
  }

  private elapsed(on: boolean): void {
    if (on && !this.elapsedTimer) {
      this.elapsedTimer = setInterval(() => {
        const elapsed = Math.floor(this.host.clock());
        if (elapsed !== this.host.st().elapsed) this.host.showElapsed(elapsed);
      }, ELAPSED_MS);
    } else if (!on && this.elapsedTimer) {
      clearInterval(this.elapsedTimer);
      this.elapsedTimer = null;
    }
  }

  dispose(): void {
    this.stopAutosave();
    for (const t of [this.liveSaveTimer, this.heartbeatTimer, this.elapsedTimer]) if (t) clearInterval(t);
    this.liveSaveTimer = this.heartbeatTimer = this.elapsedTimer = null;
  }
}
