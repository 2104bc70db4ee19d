// Requests to the online meeting service. The bearer token only ever goes in
// the Authorization header of requests to the address it was issued for, and
// only over https or to this computer; it is never logged or stored here.

import { errorText } from '../platform/error-text';
import { translate } from '../i18n/translate';
import { mayCarrySecret } from '../platform/addresses';

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface ServiceRequest {
  method?: string;
  token?: string | null;
  json?: unknown;
  timeoutMs?: number;
  signal?: AbortSignal;
  keepalive?: boolean;
  /** Send the browser's cookies (when there is no token). */
  withCredentials?: boolean;
}

export interface ServiceReply {
  status: number;
  ok: boolean;
  /** The body as JSON; undefined when it is not JSON. */
  body: unknown;
}

/** The request itself failed (no answer from the address). */
export class ServiceUnreachable extends Error {
  constructor(readonly address: string, message: string) {
    super(message);
    this.name = 'ServiceUnreachable';
  }
}

/** Where the account would have gone: the account server or a meeting service. */
export type SecretBound = 'account' | 'meeting';

/** The account would travel in the clear: nothing was sent. */
export class SecretRefused extends Error {
  constructor(readonly address: string, bound: SecretBound) {
    super(translate(bound === 'account' ? 'ossler.service.plainAccount' : 'ossler.service.plainMeeting', { origin: originOf(address) }));
    this.name = 'SecretRefused';
  }
}

/** An address in the form a person reads it: its origin, a WebSocket one as http. */
function originOf(address: string): string {
  let origin: string;
  try {
    origin = new URL(address).origin;
  } catch {
    // Not an address: shown as given.
    return address;
  }
  return origin.replace(/^ws(s?):\/\//i, (_m, s: string) => `http${s}://`);
}

/** Refuses a secret bound for `address` unless it travels encrypted or stays on this computer. */
export function checkSecretAddress(address: string, bound: SecretBound): void {
  if (!mayCarrySecret(address)) throw new SecretRefused(address, bound);
}

/** An address joined with a path: no trailing "/" on the address, one "/" between. */
export function joinUrl(base: string, path: string): string {
  return base.replace(/\/+$/, '') + (path.startsWith('/') ? path : `/${path}`);
}

/**
 * One request. A token is refused (SecretRefused) for an address it would reach in the clear.
 * The time limit covers the answer and its body, also when the fetch itself ignores the abort.
 */
export async function serviceFetch(fetchFn: Fetch, url: string, req: ServiceRequest = {}): Promise<ServiceReply> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (req.token) {
    checkSecretAddress(url, 'account');
    headers.Authorization = `Bearer ${req.token}`;
  }
  const init: RequestInit = { method: req.method ?? 'GET', headers };
  if (req.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(req.json);
  }
  init.credentials = req.withCredentials && !req.token ? 'include' : 'omit';
  if (req.keepalive) init.keepalive = true;
  const ctl = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (req.timeoutMs !== undefined) {
    const seconds = req.timeoutMs / 1000;
    timer = setTimeout(() => ctl.abort(new Error(`no answer within ${seconds} s`)), req.timeoutMs);
  }
  if (req.signal) {
    if (req.signal.aborted) ctl.abort(req.signal.reason);
    else req.signal.addEventListener('abort', () => ctl.abort(req.signal?.reason), { once: true });
  }
  init.signal = ctl.signal;
  const stopped = new Promise<never>((_resolve, reject) => {
    const stop = () => reject(ctl.signal.reason instanceof Error ? ctl.signal.reason : new Error('the request was stopped'));
    if (ctl.signal.aborted) stop();
    else ctl.signal.addEventListener('abort', stop, { once: true });
  });
  // Settled by whichever comes first; a late rejection has nowhere to go.
  stopped.catch(() => undefined);
  let res: Response;
  let text: string;
  try {
    res = await Promise.race([fetchFn(url, init), stopped]);
    text = await Promise.race([res.text(), stopped]);
  } catch (err) {
    throw new ServiceUnreachable(url, errorText(err, url));
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    // Not JSON: the caller goes by the status alone.
    body = undefined;
  }
  return { status: res.status, ok: res.ok, body };
}
