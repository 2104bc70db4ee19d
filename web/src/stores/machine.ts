// The machine profile (chip, memory, free disk, what the live model needs) for the settings
// panes. Read when a view first shows it and again whenever the speech model changes.

import { logFailure } from '../platform/log';
import type { MachineProfile } from '../platform/types';

export interface MachineCalls {
  machineProfile(): Promise<MachineProfile | null>;
}

export class MachineProfileStore {
  private profile: MachineProfile | null = null;
  private readonly listeners = new Set<() => void>();
  private reads = 0;
  /** The number of the newest read whose answer is shown. */
  private applied = 0;

  constructor(
    private readonly calls: MachineCalls,
    /** Subscribes to model changes (the speech-model store's `onModelChange`). */
    onModelChange?: (listener: () => void) => () => void,
  ) {
    onModelChange?.(() => {
      if (this.listeners.size > 0) void this.refresh();
    });
  }

  get = (): MachineProfile | null => this.profile;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (this.listeners.size === 1) void this.refresh();
    return () => {
      this.listeners.delete(listener);
    };
  };

  async refresh(): Promise<void> {
    const n = ++this.reads;
    let profile: MachineProfile | null;
    try {
      profile = await this.calls.machineProfile();
    } catch (err) {
      logFailure('reading the machine profile', err);
      return;
    }
    // An answer after the last view went away, or behind a newer answer, is dropped; a newer
    // read that failed leaves an older answer its place.
    if (this.listeners.size === 0 || n < this.applied) return;
    this.applied = n;
    this.profile = profile;
    for (const l of [...this.listeners]) l();
  }
}
