import { plainMessage } from './error-text';
import { noAnswer } from './errors';
import { RunMark, fetchJson, send, wellFormed, type FetchFn, type JsonRequest } from './http';
import { detectMode, type BridgeMode } from './mode';
import { shellGlobal, type ShellGlobal } from './shell';

/** Timers the bridge uses; tests pass fakes. */
export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface BridgeDeps {
  win: Window;
  mode: BridgeMode;
  shell: ShellGlobal | null;
  fetch: FetchFn;
  timers: Timers;
  now(): number;
  random(): number;
}

/** What every group of operations shares. */
export interface BridgeCore extends BridgeDeps {
  readonly inDesktopShell: boolean;
  /** Runs a shell command; a string rejection becomes its text, anything else `ossler.engine.noAnswer`. */
  invokeOrThrow<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Runs a shell command and passes a rejection on as it came. */
  invokeRaw<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  fetchJson<T = unknown>(path: string, req?: JsonRequest): Promise<T>;
  send(path: string, req?: JsonRequest): Promise<Response>;
}

export function rejectionText(err: unknown): string {
  if (typeof err === 'string') return err;
  return noAnswer();
}

export function errorText(err: unknown): string {
  if (typeof err === 'string' || err instanceof Error) return plainMessage(typeof err === 'string' ? err : err.message);
  return noAnswer();
}

export function defaultDeps(win: Window = window): BridgeDeps {
  const mode = detectMode(win);
  return {
    win,
    mode,
    shell: mode === 'desktop' ? shellGlobal(win) : null,
    fetch: (input, init) => win.fetch(input, init),
    timers: {
      setInterval: (fn, ms) => win.setInterval(fn, ms),
      clearInterval: (h) => win.clearInterval(h as number),
    },
    now: () => Date.now(),
    random: () => Math.random(),
  };
}

export function makeCore(deps: BridgeDeps): BridgeCore {
  const shell = deps.shell;
  const invokeRaw = <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    if (!shell) return Promise.reject(noAnswer());
    return shell.invoke(cmd, wellFormed(args ?? {})) as Promise<T>;
  };
  // In an ordinary browser the page checks that every answer comes from the
  // run of the program that served it (see RunMark).
  const mark = deps.mode === 'browser' ? new RunMark() : undefined;
  return {
    ...deps,
    inDesktopShell: deps.mode !== 'browser',
    invokeRaw,
    async invokeOrThrow<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      try {
        return await invokeRaw<T>(cmd, args);
      } catch (err) {
        throw new Error(rejectionText(err));
      }
    },
    fetchJson: (path, req) => fetchJson(deps.fetch, path, req, mark),
    send: (path, req) => send(deps.fetch, path, req, mark),
  };
}
