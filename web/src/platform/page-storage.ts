// The page's own small values: the chosen theme, the top bar's last layout,
// the transcript settings, the dismissed offer and the mid-meeting words
// switch. Every module reads and writes them here, never in
// `localStorage` itself.
//
// In the desktop window they live in the page's web storage, which is the
// program's alone (its private data store). The browser view is served on a
// port the program picks afresh at every start, so its origin, and with it
// the browser's web storage for it, lasts one run; and whatever held an
// earlier run's port (any program of any user may, while the Ossler is not
// running) could have written that storage. There the values are the
// program's record (GET and PUT /api/page-values), read once at start before
// anything reads them and written on each change; whatever the browser's own
// storage holds is neither read nor kept.

import { logFailure } from './log';
import { detectMode, type BridgeMode } from './mode';

/** Every key the page keeps a value under; the program keeps these and no others. */
export const PAGE_STORAGE_KEYS = [
  'tavelle-theme',
  'tavelle-topbar-row',
  'tavelle-refine',
  'tavelle-better-transcripts-dismissed',
  'tavelle-mid-meeting-words',
] as const;

export type PageStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

/** What the storage asks of the program (platform/ops-app.ts). */
export interface PageValuesBridge {
  pageValuesGet(): Promise<Record<string, string> | null>;
  pageValueSet(key: string, value: string): Promise<void>;
}

export interface PageStorageEnv {
  mode(): BridgeMode;
  /** The browser's own web storage, null where the page may not use it. */
  web(): Storage | null;
}

const known = (key: string): boolean => (PAGE_STORAGE_KEYS as readonly string[]).includes(key);

export function webStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    // Storage the page may not use: nothing is stored.
    return null;
  }
}

export class PageStorage implements PageStore {
  private held = new Map<string, string>();
  private bridge: PageValuesBridge | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private kept: boolean | null = null;

  constructor(private readonly env: PageStorageEnv) {}

  /** Whether the program keeps the values (the browser view) rather than the page's web storage (the window). */
  get byProgram(): boolean {
    this.kept ??= this.env.mode() === 'browser';
    return this.kept;
  }

  /**
   * At start, before anything reads a value: in the browser view the
   * program's values are read (none when that fails) and the browser's own
   * storage of this origin is emptied. The window has nothing to load.
   */
  async load(bridge: PageValuesBridge): Promise<void> {
    if (!this.byProgram) return;
    try {
      this.env.web()?.clear();
    } catch {
      /* storage the page may not use holds nothing */
    }
    const got = await bridge.pageValuesGet();
    const held = new Map<string, string>();
    for (const key of PAGE_STORAGE_KEYS) {
      const v = got?.[key];
      if (typeof v === 'string' && v) held.set(key, v);
    }
    this.held = held;
    this.bridge = bridge;
  }

  getItem(key: string): string | null {
    if (!this.byProgram) return this.env.web()?.getItem(key) ?? null;
    return this.held.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    if (!this.byProgram) {
      this.env.web()?.setItem(key, value);
      return;
    }
    const v = String(value);
    if (this.held.get(key) === v) return;
    this.held.set(key, v);
    this.send(key, v);
  }

  removeItem(key: string): void {
    if (!this.byProgram) {
      this.env.web()?.removeItem(key);
      return;
    }
    if (!this.held.delete(key)) return;
    this.send(key, '');
  }

  /** Writes one value to the program, in the order they changed; a value it refuses lives until the page closes. */
  private send(key: string, value: string): void {
    const bridge = this.bridge;
    if (!bridge || !known(key)) return;
    this.queue = this.queue
      .then(() => bridge.pageValueSet(key, value))
      .catch((err) => logFailure(`keeping the page setting ${key}`, err));
  }

  /** Resolves once every write asked for so far has been answered. */
  settled(): Promise<void> {
    return this.queue.then(() => undefined);
  }
}

export const pageStorage = new PageStorage({
  mode: () => (typeof window === 'undefined' ? 'browser' : detectMode(window)),
  web: webStorage,
});
