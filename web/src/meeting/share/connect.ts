// The connection of a shared document to the sync server: a fresh document, a sync token
// from the account server, and the provider that speaks the update and awareness protocol.

import { readAuthMessage } from 'y-protocols/auth';
import { messageAuth, WebsocketProvider } from 'y-websocket';
import { logFailure } from '../../platform/log';
import { mayCarrySecret } from '../../platform/addresses';
import * as Y from 'yjs';

/** The close code of a sync server that refused the token. */
export const AUTH_REJECTED = 4401;
/** Refusals in a row after which the share stops reconnecting. */
export const REFUSALS_TO_STOP = 3;
/** The longest wait for a sync token; without one in time the share connects without. */
export const TOKEN_WAIT_MS = 8000;
/** The longest a stopped connection stays to bring the writes made while it was down. */
export const LAST_WRITES_WAIT_MS = 10_000;

export interface SyncDeps {
  /** The sync server's address. */
  server: string;
  /** A sync token for the room, or null (any failure reads as none). */
  token(room: string): Promise<string | null>;
  /** The WebSocket class (the page's own by default). */
  WebSocket?: typeof WebSocket;
}

export interface ShareConnectOptions {
  /** The server refused three times in a row: the connection has stopped. */
  onAuthRejected?: () => void;
  /** The server denied access to the document (its reason is logged). */
  onDenied?: () => void;
}

export interface SyncConnection {
  doc: Y.Doc;
  provider: WebsocketProvider;
  room: string;
  /** Whether the first connection went with a sync token. */
  withToken: boolean;
  destroy(): void;
}

async function tokenFor(deps: SyncDeps, room: string): Promise<string | null> {
  // The token goes in the connection's address: never in the clear to another computer.
  if (!mayCarrySecret(deps.server)) {
    console.warn('[ossler] live share: the sync server is not reached over wss; connecting without a sync token');
    return null;
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => {
    timer = setTimeout(() => {
      console.warn(`[ossler] live share: no sync token within ${TOKEN_WAIT_MS / 1000} s; connecting without one`);
      resolve(null);
    }, TOKEN_WAIT_MS);
  });
  try {
    return await Promise.race([deps.token(room), late]);
  } catch (err) {
    logFailure('getting a token for the share room', err);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

const paramsOf = (token: string | null): Record<string, string> => (token ? { token } : {});

export async function connect(room: string, awareness: Record<string, unknown>, options: ShareConnectOptions, deps: SyncDeps): Promise<SyncConnection> {
  const doc = new Y.Doc();
  const token = await tokenFor(deps, room);
  const provider = new WebsocketProvider(deps.server, room, doc, {
    connect: false,
    params: paramsOf(token),
    // The document travels through the sync server only, never between tabs.
    disableBc: true,
    // Only a refused token stops the provider (we count those below); after any other close
    // the share connects again, so what the host writes meanwhile still reaches the server.
    shouldReconnect: (event: CloseEvent) => event.code !== AUTH_REJECTED,
    ...(deps.WebSocket ? { WebSocketPolyfill: deps.WebSocket } : {}),
  });
  // The provider's own handler of a denial logs its address, sync token included; ours
  // names the reason only.
  provider.messageHandlers[messageAuth] = (_encoder, decoder, p) =>
    readAuthMessage(decoder, p.doc, (_doc, reason) => {
      console.warn(`[ossler] live share: the sync server denied access: ${reason}`);
      options.onDenied?.();
    });
  let destroyed = false;
  /** Destroyed for good: a destroyed connection may still stay to bring its last writes. */
  let gone = false;
  let refusals = 0;

  provider.on('connection-close', (event) => {
    // A close of our own (no event) says nothing about the token.
    if (!event) return;
    refusals = event.code === AUTH_REJECTED ? refusals + 1 : 0;
  });
  // The provider stops by itself on a refusal; we decide whether to go on.
  provider.on('closed', (event) => {
    if (event.code !== AUTH_REJECTED || gone) return;
    if (refusals >= REFUSALS_TO_STOP) {
      provider.disconnect();
      if (!destroyed) options.onAuthRejected?.();
      return;
    }
    void tokenFor(deps, room).then((fresh) => {
      if (gone || provider.shouldConnect) return;
      provider.params = paramsOf(fresh);
      provider.connect();
    });
  });

  // Whether this side wrote something while no connection could take it: it goes with the next sync.
  let unsent = false;
  doc.on('update', (_update: Uint8Array, origin: unknown) => {
    if (origin !== provider && !provider.wsconnected) unsent = true;
  });
  provider.on('sync', (synced: boolean) => {
    if (synced) unsent = false;
  });

  provider.awareness.setLocalState(awareness);
  const connection: SyncConnection = {
    doc,
    provider,
    room,
    withToken: token !== null,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      provider.awareness.setLocalState(null);
      let timer: ReturnType<typeof setTimeout> | undefined;
      const end = () => {
        gone = true;
        clearTimeout(timer);
        provider.off('sync', onSync);
        provider.destroy();
        doc.destroy();
      };
      const onSync = (synced: boolean) => {
        if (synced) end();
      };
      // Writes made while the connection was down (the share's last state among them) reach
      // the server only with the next sync: the provider stays for it, within a bound.
      if (!unsent || !provider.shouldConnect) {
        end();
        return;
      }
      provider.on('sync', onSync);
      timer = setTimeout(end, LAST_WRITES_WAIT_MS);
    },
  };
  try {
    provider.connect();
  } catch (err) {
    // The socket could not even be made (an address the page's WebSocket refuses).
    connection.destroy();
    throw err;
  }
  return connection;
}
