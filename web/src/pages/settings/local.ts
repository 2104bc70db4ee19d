// Values the settings keep in the page's own storage (platform/page-storage.ts):
// local choices the user sees. A value is trimmed; an empty value removes the entry. Addresses
// are not among them: the program keeps those (platform/local-addresses.ts).

import { pageStorage } from '../../platform/page-storage';

export const LOCAL_KEYS = {
  offerDismissed: 'tavelle-better-transcripts-dismissed',
  midMeetingWords: 'tavelle-mid-meeting-words',
} as const;

export type LocalKey = (typeof LOCAL_KEYS)[keyof typeof LOCAL_KEYS];

export class LocalValues {
  private readonly listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null = pageStorage) {}

  read(key: LocalKey): string {
    try {
      return this.storage?.getItem(key)?.trim() ?? '';
    } catch {
      // Storage the page may not use: no stored value.
      return '';
    }
  }

  /** Stores the trimmed value, or removes the entry when it is empty. */
  write(key: LocalKey, value: string): void {
    const v = value.trim();
    try {
      if (v) this.storage?.setItem(key, v);
      else this.storage?.removeItem(key);
    } catch {
      /* storage refused: the value lives until the page closes */
    }
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  get = (): number => this.version;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export const localValues = new LocalValues();
