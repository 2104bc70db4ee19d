/**
 * The page side of the desktop shell.
 *
 * Inside the desktop window the page talks to the native program through one
 * WebKit script-message handler named "ossler". The contract, for whoever
 * builds the native side:
 *
 *   Commands (page -> native)
 *     window.webkit.messageHandlers.ossler.postMessage({ id, cmd, args })
 *       id    a positive integer, unique per page load
 *       cmd   the command name ("vault_save", "plugin:window|is_fullscreen", ...)
 *       args  a JSON object of camelCase arguments ({} when there are none)
 *
 *   Replies (native -> page), exactly one per command, in either of two ways:
 *     a) the handler is registered with a reply (WebKitGTK's
 *        register_script_message_handler_with_reply) and the native side
 *        answers the postMessage promise with the reply envelope, or
 *     b) the native side evaluates
 *          window.__osslerShell.reply(id, envelope)
 *   The envelope is { ok: true, value } on success (value is the command's
 *   JSON result, null when it has none) or { ok: false, error } on failure
 *   (error is the message string; `summarize` sends its {code, error}
 *   record). A reply for an unknown or already answered id is ignored.
 *
 *   Events (native -> page)
 *     window.__osslerShell.emit(name, payload)
 *   dispatches the DOM event `new CustomEvent("ossler:" + name, { detail:
 *   payload })` on window. Event names in use: "ossler-close-requested" (no
 *   payload), "ossler-menubar-act" ("show" | "stop" | "restart" | "close"),
 *   "sys-pcm" ({b64}), "sys-level" ({v}) and "window-resized" ({width,
 *   height}).
 *
 * The page only treats the handler as the shell when it was loaded from one of
 * the shell's own origins (isShellOrigin); a page from any other origin that
 * still sees the handler runs in hosted mode and uses HTTP (see mode.ts).
 *
 * The native side, for its part:
 *   - serves the page from the custom scheme "ossler" (registered as secure,
 *     so microphone capture and audio worklets work), answering every
 *     request of "ossler://app/<path>" with assets::serve(<path>) from
 *     desktop/assets/asset_table.h;
 *   - registers the script-message handler "ossler" and, before dispatching a
 *     command, checks that the posting page is the application's own
 *     (the web view's current URI has the origin ossler://app) and asks
 *     assets::permits("main", own_page, cmd); a refused or unknown command is
 *     answered { ok: false, error: "Command <cmd> not found" };
 *   - sends every reply and event as JSON values (never as script text built
 *     from unescaped strings).
 */

/** What the rest of the interface uses of the shell. */
export interface ShellGlobal {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export type ReplyEnvelope = { ok: true; value?: unknown } | { ok: false; error?: unknown };

/** The script-message handler object WebKit injects into the page. */
export interface MessageHandler {
  postMessage(message: unknown): unknown;
}

/** The custom scheme the desktop window loads the interface from. */
export const SHELL_SCHEME = 'ossler';
export const SHELL_SCHEME_ORIGIN = 'ossler://app';
/** The same interface addressed over the shell's HTTP form. */
export const SHELL_HTTP_ORIGIN = 'http://ossler.localhost';
/** Loopback port of the development server. */
export const DEV_PORT = '3100';

export const EVENT_PREFIX = 'ossler:';

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** The global the native side calls into: `window.__osslerShell`. */
export interface ShellReceiver {
  reply(id: number, envelope: ReplyEnvelope): void;
  emit(name: string, payload?: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __osslerShell?: ShellReceiver;
  }
}

/** The origin of a location as "scheme://host[:port]" (custom schemes included). */
export function originOf(loc: { protocol: string; host: string }): string {
  return `${loc.protocol}//${loc.host}`;
}

/** True for the shell's own origins: its custom scheme, its HTTP form, and the loopback dev server. */
export function isShellOrigin(loc: { protocol: string; hostname: string; port: string; host: string }): boolean {
  const origin = originOf(loc);
  if (origin === SHELL_SCHEME_ORIGIN || origin === SHELL_HTTP_ORIGIN) return true;
  if (loc.protocol === 'http:' && (loc.hostname === 'localhost' || loc.hostname === '127.0.0.1')) {
    return loc.port === DEV_PORT;
  }
  return false;
}

/** The injected handler, when the page has one (whatever its origin). */
export function injectedHandler(win: Window = window): MessageHandler | null {
  const h = win.webkit?.messageHandlers?.ossler;
  return h && typeof h.postMessage === 'function' ? h : null;
}

/**
 * A shell over a script-message handler. Installs `win.__osslerShell` so the
 * native side can answer and emit; one receiver per window.
 */
export function createMessageShell(handler: MessageHandler, win: Window = window): ShellGlobal {
  const pending = new Map<number, Pending>();
  let nextId = 1;

  const settle = (id: number, envelope: ReplyEnvelope) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (envelope && typeof envelope === 'object' && envelope.ok === true) p.resolve(envelope.value ?? null);
    else p.reject(envelope && typeof envelope === 'object' ? envelope.error : envelope);
  };

  win.__osslerShell = {
    reply: settle,
    emit(name, payload) {
      win.dispatchEvent(new CustomEvent(EVENT_PREFIX + name, { detail: payload }));
    },
  };

  return {
    invoke(cmd, args = {}) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        let answer: unknown;
        try {
          answer = handler.postMessage({ id, cmd, args });
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err.message : String(err));
          return;
        }
        if (answer && typeof (answer as PromiseLike<unknown>).then === 'function') {
          (answer as PromiseLike<unknown>).then(
            (env) => settle(id, env as ReplyEnvelope),
            (err) => settle(id, { ok: false, error: err instanceof Error ? err.message : err }),
          );
        }
      });
    },
    listen(event, handlerFn) {
      const listener = (e: Event) => handlerFn((e as CustomEvent).detail);
      win.addEventListener(EVENT_PREFIX + event, listener);
      return Promise.resolve(() => win.removeEventListener(EVENT_PREFIX + event, listener));
    },
  };
}

let cached: { win: Window; shell: ShellGlobal } | null = null;

/** The shell object when the page runs on a shell origin and the handler exists; otherwise null. */
export function shellGlobal(win: Window = window): ShellGlobal | null {
  const handler = injectedHandler(win);
  if (!handler || !isShellOrigin(win.location)) return null;
  if (!cached || cached.win !== win) cached = { win, shell: createMessageShell(handler, win) };
  return cached.shell;
}
