import { base64ToPcm16 } from './base64';
import type { BridgeCore } from './core';
import { logFailure } from './log';
import { lateUnlisten } from './ops-app';
import { CloseAskPoller, MenubarActPoller } from './pollers';
import type { LiveClaimRequest, LiveMeetingRecord, MenubarAct, MenubarSnapshot } from './types';

/** How often a tab of the browser view renews its hold; a hold not renewed lapses in the program. */
export const HOLD_RENEW_MS = 5000;
/**
 * How long one hold request may take: the program answers it at once when it runs. The holds
 * go out one after the other, so one that never ended would hold back every later one.
 */
const HOLD_WAIT_MS = 4000;
/** How long a menubar snapshot may take; one travels at a time, so one that never ended would stop the rest. */
const MENUBAR_WAIT_MS = 4000;

/** A random identifier of this tab for its hold: 12 letters and digits. */
function holderId(): string {
  let s = '';
  while (s.length < 12) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

/** A live-meeting record as the back end sends it; null for anything else. */
export function liveMeetingOf(v: unknown): LiveMeetingRecord | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  if (!text(r.page)) return null;
  return {
    page: text(r.page),
    session: text(r.session),
    title: text(r.title),
    kind: r.kind === 'attached' ? 'attached' : 'local',
    where: r.where === 'browser' ? 'browser' : 'window',
  };
}

export function sessionOps(core: BridgeCore) {
  const desktop = core.mode === 'desktop';
  const hosted = core.mode === 'hosted';
  const closeAsks = new CloseAskPoller(core);
  const acts = new MenubarActPoller(core);
  // A tab holds for itself: its holds name it and go out one after the other, so that a
  // renewal never overtakes the release.
  const holder = holderId();
  let holds: Promise<unknown> = Promise.resolve();
  let renew: unknown = null;
  /** Runs a call whose failure changes nothing for the caller; with `what` the failure is logged. */
  const quiet = async (what: string | null, p: () => Promise<unknown>) => {
    try {
      return await p();
    } catch (err) {
      if (what) logFailure(what, err);
      return undefined;
    }
  };

  return {
    /** Capture heartbeat; failures ignored: the next beat follows within seconds. */
    captureAlive(): Promise<void> {
      return quiet(null, () =>
        desktop ? core.invokeOrThrow('capture_alive') : core.fetchJson('/api/capture', { method: 'POST' }),
      ).then(() => {});
    },

    /** Holds or releases the session (no quit, no idle sleep); failures are logged. */
    async sessionHold(active: boolean): Promise<void> {
      if (desktop) {
        await quiet('holding the session', () => core.invokeOrThrow('session_hold', { active }));
      } else if (hosted) {
        const send = (on: boolean, what: string | null) => {
          const sent = holds.then(() =>
            quiet(what, () =>
              core.fetchJson<{ asks?: unknown }>('/api/session/hold', { method: 'POST', json: { active: on, holder }, timeoutMs: HOLD_WAIT_MS }),
            ),
          );
          holds = sent;
          return sent;
        };
        // Not waited for: the hold must not wait on it.
        if (active) void closeAsks.baseline();
        if (renew !== null) core.timers.clearInterval(renew);
        renew = active ? core.timers.setInterval(() => void send(true, null), HOLD_RENEW_MS) : null;
        const r = (await send(active, 'holding the session')) as { asks?: unknown } | undefined;
        closeAsks.hold(active, r?.asks);
      }
    },

    /**
     * This page's claim on the program's one live meeting: with a meeting it claims (or
     * renews) it, with null it lets it go. Answers the meeting live in the program now (null
     * for none); undefined when nobody can tell (outside the desktop program, or the call failed).
     * A claim does not touch the plain hold above.
     */
    async liveHold(page: string, meeting: LiveClaimRequest | null, opts: { keepalive?: boolean } = {}): Promise<LiveMeetingRecord | null | undefined> {
      // In a browser the view's route says "browser" whatever the page sends.
      const args = meeting ? { active: true, page, ...meeting, where: 'window' } : { active: false, page };
      const r = (await quiet(null, () =>
        desktop
          ? core.invokeOrThrow('session_hold', args)
          : core.fetchJson('/api/session/hold', { method: 'POST', json: args, keepalive: opts.keepalive, timeoutMs: 4000 }),
      )) as { live?: unknown } | undefined;
      return r && typeof r === 'object' && 'live' in r ? liveMeetingOf(r.live) : undefined;
    },

    /** Runs the handler when a quit was held back; the result removes it. */
    onCloseRequested(handler: () => void): () => void {
      if (desktop && core.shell) return lateUnlisten(core.shell.listen('ossler-close-requested', () => handler()));
      if (hosted) return closeAsks.add(handler);
      return () => {};
    },

    sessionQuit(): Promise<void> {
      if (desktop) return quiet('quitting', () => core.invokeOrThrow('session_quit')).then(() => {});
      if (hosted) return quiet('quitting', () => core.fetchJson('/api/session/quit', { method: 'POST', json: {} })).then(() => {});
      return Promise.resolve();
    },

    /**
     * Sends the menubar state; answers whether the program took it (false when the call
     * failed, so that the caller can send it again). Outside the window nothing is sent.
     */
    async menubarSet(snapshot: MenubarSnapshot): Promise<boolean> {
      if (desktop) {
        try {
          await core.invokeOrThrow('menubar_set', { snapshot });
          return true;
        } catch {
          return false;
        }
      }
      if (hosted) {
        try {
          const r = await core.fetchJson<{ acts?: unknown }>('/api/menubar', { method: 'POST', json: snapshot, timeoutMs: MENUBAR_WAIT_MS });
          if (r) acts.feed(r.acts);
          return true;
        } catch {
          return false;
        }
      }
      return true;
    },

    /**
     * Whether a panel of the desktop shows the menubar item now, so that a hidden window can come
     * back from it; false when nobody can tell (outside the desktop program, or the question failed).
     */
    async menubarShown(): Promise<boolean> {
      if (desktop) return (await quiet('asking for the panel', () => core.invokeOrThrow('menubar_shown'))) === true;
      if (hosted) {
        const r = (await quiet('asking for the panel', () => core.fetchJson<{ shown?: unknown }>('/api/menubar'))) as
          | { shown?: unknown }
          | undefined;
        return r?.shown === true;
      }
      return false;
    },

    menubarHide(): Promise<void> {
      if (desktop) return quiet('hiding the menubar', () => core.invokeOrThrow('menubar_hide')).then(() => {});
      if (hosted) return quiet('hiding the menubar', () => core.fetchJson('/api/menubar/hide', { method: 'POST', json: {} })).then(() => {});
      return Promise.resolve();
    },

    /** Runs the handler for each menubar act; the result removes it. */
    onMenubarAct(handler: (act: MenubarAct) => void): () => void {
      if (desktop && core.shell) {
        return lateUnlisten(core.shell.listen('ossler-menubar-act', (p) => handler(p as MenubarAct)));
      }
      if (hosted) return acts.add(handler);
      return () => {};
    },

    /** Starts system-audio capture; true when started, false on failure or outside the desktop window. */
    async startSystemAudio(): Promise<boolean> {
      if (!desktop) return false;
      try {
        await core.invokeOrThrow('start_system_audio');
        return true;
      } catch (err) {
        logFailure('starting system-audio capture', err);
        return false;
      }
    },

    async stopSystemAudio(): Promise<void> {
      if (desktop) await core.invokeOrThrow('stop_system_audio');
    },

    /**
     * Receives system-audio blocks (16-bit mono samples at 16 kHz) and, when
     * given, levels. The result removes both listeners. When the level
     * subscription fails the sample one is ended and the failure passed on.
     */
    async onSystemAudio(onSamples: (pcm: Int16Array) => void, onLevel?: (v: number) => void): Promise<() => void> {
      if (!desktop || !core.shell) return () => {};
      const offPcm = await core.shell.listen('sys-pcm', (p) => {
        const b64 = (p as { b64?: unknown } | null)?.b64;
        if (typeof b64 === 'string') onSamples(base64ToPcm16(b64));
      });
      let offLevel: (() => void) | null = null;
      if (onLevel) {
        try {
          offLevel = await core.shell.listen('sys-level', (p) => {
            const v = (p as { v?: unknown } | null)?.v;
            if (typeof v === 'number') onLevel(v);
          });
        } catch (err) {
          offPcm();
          throw err;
        }
      }
      return () => {
        offPcm();
        offLevel?.();
      };
    },
  };
}
