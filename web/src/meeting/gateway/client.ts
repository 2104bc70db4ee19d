// One connection to a meeting's agent gateway: admission by a signed proposal and a
// proof of the identity, the meeting's events, commands with their results, media
// credentials and the hearing reports.

import { checkSecretAddress } from '../../service/http';
import { agentGatewayUrl } from '../../service/meeting';
import type { MeetingEvent } from '../state';
import type { AgentIdentity } from '../identity/identity';
import { fromBase64Url } from '../identity/base64url';
import type { Manifest } from '../identity/manifest';
import {
  AdmissionRefused,
  CredentialRefused,
  GatewayClosed,
  type Admission,
  type CommandResult,
  type HearingState,
  type InFrame,
  type MediaCredential,
} from './frames';

/** The part of a WebSocket the client uses (the browser's, or `ws` in tests). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;
export const CREDENTIAL_WAIT_S = 15;
const LEAVE_WAIT_MS = 3000;
const HEARING_DETAIL_MAX = 200;

export interface GatewayOptions {
  service: string;
  sessionId: string;
  /** A gateway token (resume mode); this program proposes instead. */
  token?: string | null;
  /** The event cursor to replay from. */
  since?: number;
  /** The account's user token, sent when proposing. */
  user?: string | null;
  key?: AgentIdentity | null;
  manifest?: Manifest | null;
  socket?: SocketFactory;
  onEvent?: (e: MeetingEvent) => void;
  onLive?: () => void;
  onPending?: (detail: string) => void;
  onClose?: (code: number, reason: string) => void;
}

/**
 * The socket address: the service as WebSocket, "/api/agent/" and the id, with the mode's query.
 * The account's user token names the account to the service; it never goes over a plain ws://
 * address to another computer (SecretRefused): without it the service would not know the Ossler
 * as the account's own.
 */
export function gatewayAddress(o: Pick<GatewayOptions, 'service' | 'sessionId' | 'token' | 'since' | 'user'>): string {
  const base = agentGatewayUrl(o.service, o.sessionId);
  const q = new URLSearchParams();
  if (o.token) {
    q.set('token', o.token);
    q.set('since', String(o.since ?? 0));
  } else if (o.user) {
    checkSecretAddress(base, 'meeting');
    q.set('user', o.user);
  }
  const qs = q.toString();
  return qs ? `${base}?${qs}` : base;
}

const browserSocket: SocketFactory = (url) => new WebSocket(url) as unknown as SocketLike;

interface Waiter<T> {
  resolve(v: T): void;
  reject(e: Error): void;
  timer?: ReturnType<typeof setTimeout>;
}

export class GatewayClient {
  private socket: SocketLike | null = null;
  private admittedNow = false;
  private closedNow = false;
  private pendingSeen = false;
  private admission: Admission | null = null;
  private connectWait: Waiter<Admission> | null = null;
  private readonly commands = new Map<string, Waiter<CommandResult>>();
  private readonly credentials = new Map<string, Waiter<MediaCredential>>();
  private credentialSerial = 0;
  private closeWaiters: (() => void)[] = [];
  readonly address: string;
  /** The address without its query, which carries a token: the form messages name. */
  private readonly shown: string;

  constructor(private readonly o: GatewayOptions) {
    if (!o.token && (!o.key || !o.manifest)) throw new Error('propose mode needs key + manifest');
    this.address = gatewayAddress(o);
    this.shown = this.address.split('?', 1)[0];
  }

  get admitted(): boolean {
    return this.admittedNow;
  }

  get closed(): boolean {
    return this.closedNow;
  }

  /** The gateway answered "pending" at least once. */
  get reportedPending(): boolean {
    return this.pendingSeen;
  }

  get open(): boolean {
    return !!this.socket && this.socket.readyState === OPEN && !this.closedNow;
  }

  /** Opens the socket; settles with the admission once the session opens. */
  connect(): Promise<Admission> {
    if (this.socket) throw new Error('the gateway connects once');
    return new Promise<Admission>((resolve, reject) => {
      this.connectWait = { resolve, reject };
      let socket: SocketLike;
      try {
        socket = (this.o.socket ?? browserSocket)(this.address);
      } catch {
        this.connectWait = null;
        reject(new Error(`could not reach the meeting service at ${this.shown}`));
        return;
      }
      this.socket = socket;
      socket.onopen = () => {
        if (!this.o.token) this.send({ kind: 'propose', manifest: this.o.manifest, since: this.o.since ?? 0 });
      };
      socket.onerror = () => this.failConnect(new Error(`could not reach the meeting service at ${this.shown}`));
      socket.onclose = (ev) => this.closedBy(ev.code, ev.reason ?? '');
      socket.onmessage = (ev) => void this.frame(ev.data);
    });
  }

  private failConnect(err: Error): void {
    const w = this.connectWait;
    this.connectWait = null;
    w?.reject(err);
  }

  private send(frame: Record<string, unknown>): boolean {
    if (!this.open) return false;
    this.socket!.send(JSON.stringify(frame));
    return true;
  }

  private async frame(data: unknown): Promise<void> {
    let f: InFrame;
    try {
      f = JSON.parse(typeof data === 'string' ? data : String(data)) as InFrame;
    } catch {
      // A frame that is not JSON is not the service's: passed over.
      return;
    }
    if (!f || typeof f !== 'object') return;
    switch (f.kind) {
      case 'challenge': {
        if (!this.o.key || typeof f.nonce !== 'string') return;
        let nonce: Uint8Array;
        try {
          nonce = fromBase64Url(f.nonce);
        } catch {
          // A malformed challenge gets no proof; the service then closes the connection.
          return;
        }
        this.send({ kind: 'proof', signature: await this.o.key.sign(nonce) });
        return;
      }
      case 'pending':
        this.pendingSeen = true;
        this.o.onPending?.(typeof f.detail === 'string' ? f.detail : '');
        return;
      case 'admitted':
        this.admission = {
          credential: f.credential ?? null,
          token: typeof f.token === 'string' ? f.token : null,
          scopes: Array.isArray(f.scopes) ? f.scopes.filter((s): s is string => typeof s === 'string') : [],
        };
        return;
      case 'hello': {
        this.admittedNow = true;
        const w = this.connectWait;
        this.connectWait = null;
        w?.resolve(this.admission ?? { credential: null, token: null, scopes: [] });
        return;
      }
      case 'rejected':
        this.failConnect(new AdmissionRefused(f.by === 'host' ? 'host' : 'gateway', typeof f.reason === 'string' ? f.reason : ''));
        return;
      case 'live':
        this.o.onLive?.();
        return;
      case 'event':
        if (f.event && typeof f.event === 'object') this.o.onEvent?.(f.event);
        return;
      case 'credential': {
        const w = this.credentials.get(f.id);
        if (!w) return;
        this.credentials.delete(f.id);
        clearTimeout(w.timer);
        if (f.credential) w.resolve(f.credential);
        else w.reject(new CredentialRefused(f.detail || 'The gateway issued no media credential.', f.terminal === true));
        return;
      }
      case 'result': {
        const w = this.commands.get(f.key);
        if (!w) return;
        this.commands.delete(f.key);
        w.resolve(f.ok ? { ok: true, events: f.events ?? [] } : { ok: false, error: f.error, detail: f.detail });
        return;
      }
      default:
        return; // stepup, earlier and anything newer: not acted on
    }
  }

  private closedBy(code: number, reason: string): void {
    if (this.closedNow) return;
    this.closedNow = true;
    this.admittedNow = false;
    this.failConnect(new GatewayClosed(code, reason));
    for (const w of this.commands.values()) w.resolve({ ok: false, error: 'closed', detail: 'gateway socket closed' });
    this.commands.clear();
    for (const w of this.credentials.values()) {
      clearTimeout(w.timer);
      w.reject(new Error('gateway socket closed'));
    }
    this.credentials.clear();
    for (const w of this.closeWaiters.splice(0)) w();
    this.o.onClose?.(code, reason);
  }

  /** Sends a command envelope; answers the gateway's result. */
  command(type: string, actorId: string, payload: Record<string, unknown>): Promise<CommandResult> {
    if (!this.open) return Promise.resolve({ ok: false, error: 'closed', detail: 'gateway socket not open' });
    const key = crypto.randomUUID();
    return new Promise<CommandResult>((resolve, reject) => {
      this.commands.set(key, { resolve, reject });
      this.send({ kind: 'command', command: { v: 1, type, sessionId: this.o.sessionId, actor: { kind: 'agent', id: actorId }, idempotencyKey: key, payload } });
    });
  }

  /** Asks for a fresh media credential (at most 15 s). */
  credential(): Promise<MediaCredential> {
    if (!this.open) return Promise.reject(new Error('gateway socket not open'));
    const id = `c${++this.credentialSerial}`;
    return new Promise<MediaCredential>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.credentials.delete(id);
        reject(new Error(`The gateway sent no media credential within ${CREDENTIAL_WAIT_S} seconds.`));
      }, CREDENTIAL_WAIT_S * 1000);
      this.credentials.set(id, { resolve, reject, timer });
      this.send({ kind: 'credential', id });
    });
  }

  /** Tells the meeting what the program hears (only while admitted). */
  hearing(state: HearingState, detail?: string | null): void {
    if (!this.admittedNow) return;
    const frame: Record<string, unknown> = { kind: 'hearing', state };
    if (detail) frame.detail = Array.from(detail).slice(0, HEARING_DETAIL_MAX).join('');
    this.send(frame);
  }

  /** Leaves the meeting and waits for the close (at most 3 s). */
  async leave(): Promise<void> {
    if (!this.open || !this.admittedNow) return;
    const closed = new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, LEAVE_WAIT_MS);
      this.closeWaiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
    this.send({ kind: 'leave' });
    await closed;
  }

  close(): void {
    const s = this.socket;
    if (!s || this.closedNow) return;
    try {
      s.close(1000, 'client closed');
    } catch {
      /* already closing */
    }
  }
}
