// Requests to the online meeting service. The bearer token only ever goes in
// the Authorization header of requests to the address it was issued for; it
// is never logged or stored here.

import { errorText } from '../kit/error-text';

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

/** An address joined with a path: no trailing "/" on the address, one "/" between. */
export function joinUrl(base: string, path: string): string {
  return base.replace(/\/+$/, '') + (path.startsWith('/') ? path : `/${path}`);
}

export async function serviceFetch(fetchFn: Fetch, url: string, req: ServiceRequest = {}): Promise<ServiceReply> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (req.token) headers.Authorization = `Bearer ${req.token}`;
  const init: RequestInit = { method: req.method ?? 'GET', headers };
  if (req.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(req.json);
  }
  init.credentials = req.withCredentials && !req.token ? 'include' : 'omit';
  if (req.keepalive) init.keepalive = true;
  const ctl = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  if (req.timeoutMs !== undefined) timer = setTimeout(() => ctl.abort(), req.timeoutMs);
  if (req.signal) {
    if (req.signal.aborted) ctl.abort();
    else req.signal.addEventListener('abort', () => ctl.abort(), { once: true });
  }
  init.signal = ctl.signal;
  let res: Response;
  try {
    res = await fetchFn(url, init);
  } catch (err) {
    throw new ServiceUnreachable(url, errorText(err));
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
  let body: unknown;
  try {
    body = JSON.parse(await res.text());
  } catch {
    // Not JSON: the caller goes by the status alone.
    body = undefined;
  }
  return { status: res.status, ok: res.ok, body };
}
