// Fakes of the two transports for tests: a shell that answers commands from a
// table and a fetch that answers routes from a table. Both record every call.
import type { BridgeDeps, Timers } from '../core';
import type { FetchFn } from '../http';
import type { BridgeMode } from '../mode';
import type { ShellGlobal } from '../shell';

export interface ShellCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A command answer: a value to resolve with, or `{ reject }` to reject with. */
export type ShellAnswer = unknown | { reject: unknown };
type ShellHandler = (args: Record<string, unknown>) => ShellAnswer | Promise<ShellAnswer>;

export class FakeShell implements ShellGlobal {
  readonly calls: ShellCall[] = [];
  private readonly handlers = new Map<string, ShellHandler>();
  private readonly listeners = new Map<string, Set<(p: unknown) => void>>();
  failListen = new Set<string>();

  on(cmd: string, answer: ShellHandler | ShellAnswer): this {
    this.handlers.set(cmd, typeof answer === 'function' ? (answer as ShellHandler) : () => answer);
    return this;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const h = this.handlers.get(cmd);
    if (!h) throw `Command ${cmd} not found`;
    const a = await h(args);
    if (a && typeof a === 'object' && 'reject' in (a as object)) throw (a as { reject: unknown }).reject;
    return a;
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    if (this.failListen.has(event)) throw `cannot listen to ${event}`;
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload?: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

export interface HttpCall {
  method: string;
  path: string;
  body: unknown;
  headers: Record<string, string>;
  keepalive: boolean;
}

export interface RouteReply {
  status?: number;
  /** A JSON body; a string body is sent as it is. */
  json?: unknown;
  text?: string;
  bytes?: Uint8Array;
  /** Reply headers beside the server's own (`replyHeaders`). */
  headers?: Record<string, string>;
}
type RouteHandler = (call: HttpCall) => RouteReply | Promise<RouteReply>;

/** Answers "METHOD /path" (path without the query) or "METHOD /path?query" exactly. */
export class FakeServer {
  readonly calls: HttpCall[] = [];
  private readonly routes = new Map<string, RouteHandler>();
  failNetwork = false;
  /** Takes every request and never answers (a program that stopped); an aborted request rejects. */
  hangs = false;
  /** Headers of every reply (a program's own reply headers). */
  replyHeaders: Record<string, string> = {};

  on(route: string, reply: RouteReply | RouteHandler): this {
    this.routes.set(route, typeof reply === 'function' ? reply : () => reply);
    return this;
  }

  readonly fetch: FetchFn = async (input, init = {}) => {
    const method = (init.method ?? 'GET').toUpperCase();
    const headers = (init.headers ?? {}) as Record<string, string>;
    let body: unknown = init.body;
    if (typeof body === 'string' && headers['Content-Type'] === 'application/json') body = JSON.parse(body);
    const call: HttpCall = { method, path: input, body, headers, keepalive: !!init.keepalive };
    this.calls.push(call);
    if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    if (this.failNetwork) throw new TypeError('Failed to fetch');
    if (this.hangs) {
      return new Promise<Response>((_ok, fail) => init.signal?.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError')), { once: true }));
    }
    const bare = input.split('?')[0];
    const h = this.routes.get(`${method} ${input}`) ?? this.routes.get(`${method} ${bare}`);
    const r: RouteReply = h ? await h(call) : { status: 404, json: { error: 'The requested resource was not found.' } };
    const payload = r.bytes ?? (r.text !== undefined ? r.text : JSON.stringify(r.json ?? null));
    return new Response(payload as BodyInit, { status: r.status ?? 200, headers: { ...this.replyHeaders, ...r.headers } });
  };
}

/** Manual interval timers. */
export class FakeTimers implements Timers {
  private next = 1;
  readonly active = new Map<number, () => void>();
  setInterval(fn: () => void, _ms: number): unknown {
    const id = this.next++;
    this.active.set(id, fn);
    return id;
  }
  clearInterval(handle: unknown): void {
    this.active.delete(handle as number);
  }
  /** Runs every active interval once. */
  tick(): void {
    for (const fn of [...this.active.values()]) fn();
  }
}

/** Bridge dependencies for a mode, over the fakes. */
export function fakeDeps(mode: BridgeMode, shell: FakeShell | null, server: FakeServer, timers = new FakeTimers()): BridgeDeps {
  return {
    win: window,
    mode,
    shell: mode === 'desktop' ? shell : null,
    fetch: server.fetch,
    timers,
    now: () => 1_700_000_000_000,
    random: () => 0.5,
  };
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await new Promise((r) => setTimeout(r, 0));
}
