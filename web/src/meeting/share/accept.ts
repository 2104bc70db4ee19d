// Waiting for the sync server to take a new share: the share counts as running only once
// the server answered the document's first sync, so that no one is told "sharing" (or
// handed a link) while nothing reaches the server.

import type { SyncConnection } from './connect';

/** Why a share did not start. */
export type ShareFailureReason = 'unreachable' | 'refused' | 'noAnswer';

export class ShareNotStarted extends Error {
  constructor(
    readonly reason: ShareFailureReason,
    /** The share asked without a sync token (no pairing, or the account server did not give one). */
    readonly withoutToken: boolean,
  ) {
    super(`the sync server ${reason === 'refused' ? 'refused the share' : reason === 'unreachable' ? 'could not be reached' : 'did not answer in time'}`);
    this.name = 'ShareNotStarted';
  }
}

/** The longest wait for the server's first answer. */
export const ACCEPT_WAIT_MS = 10_000;
/** Connections that never opened, in a row, after which the server counts as unreachable. */
export const FAILED_OPENS = 3;

export interface AcceptSignals {
  /** Called when the server refused the share for good (three refusals, or a denial). */
  refused(listener: () => void): () => void;
}

/**
 * Resolves once the server answered the first sync of `conn`; rejects with
 * ShareNotStarted when it refused, could not be reached, or stayed silent for `waitMs`.
 * The connection is left as it is either way: the caller destroys it on a rejection.
 */
export function accepted(conn: SyncConnection, signals: AcceptSignals, withoutToken: boolean, waitMs = ACCEPT_WAIT_MS): Promise<void> {
  const provider = conn.provider;
  if (provider.synced) return Promise.resolve();
  return new Promise<void>((resolve, reject) => {
    let opened = false;
    let failedOpens = 0;
    const offs: (() => void)[] = [];
    const finish = (reason: ShareFailureReason | null) => {
      clearTimeout(timer);
      for (const off of offs.splice(0)) off();
      if (reason === null) resolve();
      else reject(new ShareNotStarted(reason, withoutToken));
    };
    const on = <A extends unknown[]>(name: string, fn: (...a: A) => void) => {
      const p = provider as unknown as { on(n: string, f: (...a: A) => void): void; off(n: string, f: (...a: A) => void): void };
      p.on(name, fn);
      offs.push(() => p.off(name, fn));
    };
    on('sync', (synced: boolean) => {
      if (synced) finish(null);
    });
    on('status', (e: { status: string }) => {
      if (e.status === 'connected') opened = true;
    });
    on('connection-close', (event: unknown) => {
      // A close of our own (no event) says nothing about the server.
      if (!event) return;
      if (opened) {
        opened = false;
        failedOpens = 0;
        return;
      }
      failedOpens += 1;
      if (failedOpens >= FAILED_OPENS) finish('unreachable');
    });
    offs.push(signals.refused(() => finish('refused')));
    const timer = setTimeout(() => finish(opened || failedOpens === 0 ? 'noAnswer' : 'unreachable'), waitMs);
  });
}
