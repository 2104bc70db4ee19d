// The owner's name and identity: the stored owner name, else the paired account's name;
// the e-mail always from the paired account.

import { inTurn } from '../kit/turns';
import { ownerIdentity, type OwnerIdentity } from '../session/voices/owner';

export type { OwnerIdentity };

/** The paired account as the pairing store knows it; null when not paired. */
export interface PairedAccount {
  name?: string | null;
  email?: string | null;
}

export interface AccountSource {
  get(): PairedAccount | null;
  subscribe(listener: () => void): () => void;
}

export interface OwnerCalls {
  ownerNameGet(): Promise<string>;
  ownerNameSet(name: string): Promise<void>;
}

export const NOT_PAIRED: AccountSource = { get: () => null, subscribe: () => () => undefined };

export const MAX_OWNER_NAME = 80;

/** Runs of white space become one space; trimmed; at most 80 characters. */
export function normaliseOwnerName(name: string | null | undefined): string {
  return Array.from((name ?? '').replace(/\s+/gu, ' ').trim()).slice(0, MAX_OWNER_NAME).join('').trim();
}

export class OwnerNameStore {
  private stored = '';
  private ident: OwnerIdentity = { name: '', email: '' };
  private readonly listeners = new Set<() => void>();
  private started = false;
  private setVersion = 0;
  /** The newest write whose name is shown. */
  private appliedVersion = 0;

  constructor(
    private readonly calls: OwnerCalls,
    private readonly account: AccountSource = NOT_PAIRED,
  ) {}

  identity = (): OwnerIdentity => this.ident;
  storedName = (): string => this.stored;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    this.start();
    return () => {
      this.listeners.delete(listener);
    };
  };

  async setName(name: string): Promise<void> {
    const clean = normaliseOwnerName(name);
    const version = ++this.setVersion;
    // One write at a time: the program keeps no order between two, and keeps the last it finishes.
    await inTurn(this.calls, 'owner_name_set', () => this.calls.ownerNameSet(clean));
    // Writes can overlap: the answer of an older one must not replace a newer name.
    if (version < this.appliedVersion) return;
    this.appliedVersion = version;
    this.apply(clean);
  }

  /** Reads the stored name once and follows the pairing; later calls do nothing. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.account.subscribe(() => this.apply(this.stored));
    const version = this.appliedVersion;
    void this.calls.ownerNameGet().then(
      (name) => {
        // A name written meanwhile is newer than what the first read found; a write that
        // failed changed nothing, so the read still tells the stored name.
        if (version === this.appliedVersion) this.apply(typeof name === 'string' ? name : '');
      },
      () => undefined,
    );
    this.apply(this.stored);
  }

  private apply(stored: string): void {
    const next = ownerIdentity(normaliseOwnerName(stored), this.account.get());
    const changed = stored !== this.stored || next.name !== this.ident.name || next.email !== this.ident.email;
    this.stored = stored;
    if (next.name !== this.ident.name || next.email !== this.ident.email) this.ident = next;
    if (changed) for (const l of [...this.listeners]) l();
  }
}
