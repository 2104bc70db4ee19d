import { isNetworkFailure } from './error-text';
import { HttpError, bodyError, noAnswer } from './errors';

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export interface JsonRequest {
  method?: string;
  /** A JSON body (sent with Content-Type application/json). */
  json?: unknown;
  /** A raw body, sent as it is with the given content type. */
  raw?: BodyInit;
  contentType?: string;
  signal?: AbortSignal;
  keepalive?: boolean;
  /** Time-out in ms; the request is aborted when it passes. */
  timeoutMs?: number;
}

/** Query string from values; null and undefined are left out, every value is percent-encoded. */
export function query(values: Record<string, string | number | boolean | null | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(values)) {
    if (v === null || v === undefined) continue;
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

/** The reply header in which the browser view names its run: one random value for each start of the program. */
export const RUN_HEADER = 'X-Ossler-Run';

/**
 * The run of the program a page was loaded from. The browser view listens on a
 * new port at every start; a tab left open after the program quit still sends
 * to the old port, where any other program may now listen. The first reply that
 * names a run comes from the program that just served the page; a later reply
 * that names none or another one is not the program's.
 */
export class RunMark {
  private run: string | null = null;

  /** False for a reply that is not from the run this page learnt. */
  admits(res: Response): boolean {
    const named = res.headers.get(RUN_HEADER);
    if (this.run === null) {
      if (named) this.run = named;
      return true;
    }
    return named === this.run;
  }
}

const LONE_HALF = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

/**
 * The value with every half of a surrogate pair that stands alone, in a text or a key,
 * replaced by U+FFFD. Such a half has no form in UTF-8, and the program refuses a whole
 * request that carries one: a title or a name from outside with a broken character would
 * otherwise keep a note from being saved. Values other than texts, lists and plain objects
 * pass as they are.
 */
export function wellFormed<T>(value: T): T {
  if (typeof value === 'string') return value.replace(LONE_HALF, '\ufffd') as T;
  if (Array.isArray(value)) return value.map((v) => wellFormed(v)) as T;
  if (value && typeof value === 'object') {
    const proto = Object.getPrototypeOf(value);
    if (proto !== Object.prototype && proto !== null) return value;
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) Object.defineProperty(out, wellFormed(k), { value: wellFormed(v), enumerable: true, writable: true, configurable: true });
    return out as T;
  }
  return value;
}

/**
 * Sends one request; answers the Response (rejects only when the request itself fails).
 * With a run mark, a reply from another run than the page's is no answer either.
 */
export async function send(fetchFn: FetchFn, path: string, req: JsonRequest = {}, mark?: RunMark): Promise<Response> {
  const init: RequestInit = { method: req.method ?? 'GET', credentials: 'same-origin' };
  const headers: Record<string, string> = {};
  if (req.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(wellFormed(req.json));
  } else if (req.raw !== undefined) {
    headers['Content-Type'] = req.contentType ?? 'application/octet-stream';
    init.body = req.raw;
  }
  init.headers = headers;
  if (req.keepalive) init.keepalive = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let timedOut = false;
  let signal = req.signal;
  if (req.timeoutMs !== undefined) {
    const ctl = new AbortController();
    timer = setTimeout(() => {
      timedOut = true;
      ctl.abort();
    }, req.timeoutMs);
    if (req.signal) {
      if (req.signal.aborted) ctl.abort();
      else req.signal.addEventListener('abort', () => ctl.abort(), { once: true });
    }
    signal = ctl.signal;
  }
  if (signal) init.signal = signal;
  let res: Response;
  try {
    res = await fetchFn(path, init);
    if (mark && !mark.admits(res)) {
      // Nothing of what it says is read: not its status, not its words.
      void res.body?.cancel().catch(() => {});
      throw new Error(noAnswer());
    }
    // The time limit covers the body too: it is read here, within the limit, so that a
    // reply whose body never ends cannot hold its caller for ever.
    if (timer !== undefined) res = await withinLimit(res);
  } catch (err) {
    // The program's own routes: a request that reached nobody, or got no answer in its time,
    // means the Ossler did not answer.
    if (isNetworkFailure(err) || timedOut) throw new Error(noAnswer());
    throw err;
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
  return res;
}

/** The same reply with its body read whole (an abort of the request ends the read). */
async function withinLimit(res: Response): Promise<Response> {
  const bytes = await res.arrayBuffer();
  const empty = res.status === 204 || res.status === 205 || res.status === 304;
  return new Response(empty ? null : bytes, { status: res.status, statusText: res.statusText, headers: res.headers });
}

/** Reads a body as JSON; undefined when it is not JSON. */
export async function readJson(res: Response): Promise<unknown> {
  let text: string;
  try {
    text = await res.text();
  } catch {
    // A reply whose body cannot be read counts as one without a body.
    return undefined;
  }
  try {
    return JSON.parse(text);
  } catch {
    // Not JSON: the caller goes by the status alone.
    return undefined;
  }
}

/**
 * The shared HTTP wrapper: the body must be JSON (else `ossler.engine.noAnswer`);
 * a status outside 200-299 fails with the body's `error`, else `ossler.engine.noAnswer`.
 */
export async function fetchJson<T = unknown>(fetchFn: FetchFn, path: string, req: JsonRequest = {}, mark?: RunMark): Promise<T> {
  const res = await send(fetchFn, path, req, mark);
  const body = await readJson(res);
  if (!res.ok) throw new HttpError(bodyError(body) ?? noAnswer(), res.status, body);
  if (body === undefined) throw new HttpError(noAnswer(), res.status, body);
  return body as T;
}
