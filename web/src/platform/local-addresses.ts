// The addresses the user sets in place of the built-in ones (account server,
// meeting service, live-share sync server and share page). The program keeps
// them, for the window and the browser view alike; the page holds a copy read
// through the bridge at start, after each change and when the page regains
// the focus (the other view may have changed them).
//
// The page's own web storage is never read for them: the browser view lives
// on a loopback port that any program of any user can take while the Ossler
// is not running, and whatever served a page there could write that storage.
// Only the desktop window's storage is its own: values an older version kept
// there move to the program once, while the program holds none.

import { logFailure } from './log';
import { socketAddress, webAddress } from './addresses';
import { noAnswer } from './errors';
import { webStorage } from './page-storage';
import type { PlatformBridge } from './bridge';
import { LOCAL_ADDRESS_KEYS } from './ops-app';
import { Store } from './store';
import type { LocalAddressKey, LocalAddresses } from './types';

/** The web-storage key under which older versions kept each address. */
export const ADDRESS_STORAGE_KEYS: Record<LocalAddressKey, string> = {
  authUrl: 'tavelle-auth-url',
  serviceUrl: 'tavelle-service-url',
  syncUrl: 'tavelle-sync-url',
  shareBase: 'tavelle-share-base',
};

const NONE: LocalAddresses = { authUrl: null, serviceUrl: null, syncUrl: null, shareBase: null };

type AddressBridge = Pick<PlatformBridge, 'mode' | 'localAddressesGet' | 'localAddressesSet'>;
type KeyStorage = Pick<Storage, 'getItem' | 'removeItem'>;

/** The one reading of an address for its key (ws or wss for the sync server), as the program reads it; null when refused. */
export function addressReading(key: LocalAddressKey, text: string): string | null {
  return key === 'syncUrl' ? socketAddress(text) : webAddress(text);
}

export class LocalAddressStore {
  readonly store = new Store<LocalAddresses>(NONE);
  private bridge: AddressBridge | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  /** By key, the latest value asked for whose write and reading back have not finished yet. */
  private readonly asked = new Map<LocalAddressKey, { value: string }>();
  private watching = false;
  /** Whether the start's reading is done: changes after it are the user's (in this view or the other). */
  ready = false;

  constructor(
    private readonly storage: KeyStorage | null,
    private readonly focus: Pick<Window, 'addEventListener'> | null = null,
  ) {}

  get = (): LocalAddresses => this.store.get();
  subscribe = (listener: () => void): (() => void) => this.store.subscribe(listener);

  /** The stored address of a key, '' when none. */
  read(key: LocalAddressKey): string {
    return this.store.get()[key] ?? '';
  }

  /**
   * At start: the window moves what its own storage still holds to the
   * program (once, while the program holds none); a browser page drops what
   * its storage holds. Then the program's values are read.
   */
  async load(bridge: AddressBridge): Promise<void> {
    this.bridge = bridge;
    const kept = await bridge.localAddressesGet();
    if (bridge.mode === 'desktop') {
      if (kept && LOCAL_ADDRESS_KEYS.every((k) => kept[k] === null)) await this.moveOnce(bridge);
    } else {
      for (const key of LOCAL_ADDRESS_KEYS) this.forget(key);
    }
    await this.refresh();
    this.ready = true;
    if (this.focus && !this.watching) {
      this.watching = true;
      this.focus.addEventListener('focus', () => void this.refresh());
    }
  }

  /** Reads the program's values again, after any read or write still under way; a failed read keeps the values held. */
  refresh(): Promise<void> {
    const bridge = this.bridge;
    if (!bridge) return Promise.resolve();
    const read = this.queue.then(async () => {
      const got = await bridge.localAddressesGet();
      if (got && LOCAL_ADDRESS_KEYS.some((k) => got[k] !== this.store.get()[k])) this.store.set(got);
    });
    this.queue = read.catch(() => {});
    return read;
  }

  /**
   * The address as it stands once the writes asked for have landed: the latest value asked
   * for while its write or its reading back is under way, else the stored one, '' when none.
   * A change is compared with this, not with the copy read before those writes.
   */
  intended(key: LocalAddressKey): string {
    return this.asked.get(key)?.value ?? this.read(key);
  }

  /** Stores one address (a blank value removes it), then reads them all again; a refusal fails with the program's text. */
  async set(key: LocalAddressKey, value: string): Promise<void> {
    const bridge = this.bridge;
    if (!bridge) throw new Error(noAnswer());
    const mark = { value: value.trim() };
    this.asked.set(key, mark);
    try {
      // One write at a time, in the order they were asked for.
      const write = this.queue.then(() => bridge.localAddressesSet(key, mark.value));
      this.queue = write.catch(() => {});
      await write;
      await this.refresh();
    } finally {
      if (this.asked.get(key) === mark) this.asked.delete(key);
    }
  }

  private async moveOnce(bridge: AddressBridge): Promise<void> {
    for (const key of LOCAL_ADDRESS_KEYS) {
      const held = this.held(key);
      if (held === null) continue;
      if (!addressReading(key, held)) {
        // Not an address the program would take (nor one the page used): nothing to move.
        logFailure(`moving the ${key} address to the program`, new Error('it is not a plain web address'));
        this.forget(key);
        continue;
      }
      try {
        await bridge.localAddressesSet(key, held);
        this.forget(key);
      } catch (err) {
        // Kept where it is, for the next start.
        logFailure(`moving the ${key} address to the program`, err);
      }
    }
  }

  private held(key: LocalAddressKey): string | null {
    try {
      return this.storage?.getItem(ADDRESS_STORAGE_KEYS[key])?.trim() || null;
    } catch {
      // Storage the page may not use: nothing held.
      return null;
    }
  }

  private forget(key: LocalAddressKey): void {
    try {
      this.storage?.removeItem(ADDRESS_STORAGE_KEYS[key]);
    } catch {
      /* storage the page may not use holds nothing */
    }
  }
}

export const localAddresses = new LocalAddressStore(webStorage(), typeof window === 'undefined' ? null : window);
