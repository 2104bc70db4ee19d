import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlatformBridge } from './bridge';
import { FakeServer, FakeTimers, fakeDeps, flush } from './testing/fakes';

// Each tab of the browser view holds the program for itself: its hold names the tab, so that a
// tab that opens or lets go never ends the hold of the window's page or of another tab, and it
// is renewed while it lasts, so that the program lets go of a tab that went away without a word.
describe('a tab\'s session hold', () => {
  function tab(server: FakeServer) {
    const timers = new FakeTimers();
    return { b: createPlatformBridge(fakeDeps('hosted', null, server, timers)), timers };
  }
  const holds = (server: FakeServer) =>
    server.calls.filter((c) => c.path === '/api/session/hold').map((c) => c.body as { active: boolean; holder?: unknown });

  it('names the tab, the same in every request of one tab and another in every other tab', async () => {
    const server = new FakeServer().on('POST /api/session/hold', { json: { ok: true, asks: 0 } });
    const one = tab(server);
    const two = tab(server);
    await one.b.sessionHold(false);
    await two.b.sessionHold(false);
    await one.b.sessionHold(true);
    const [a, b, c] = holds(server);
    for (const h of [a, b, c]) expect(h.holder).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
    expect(c.holder).toBe(a.holder);
    expect(b.holder).not.toBe(a.holder);
  });

  it('renews the hold while it lasts and sends nothing after the release', async () => {
    const server = new FakeServer()
      .on('POST /api/session/hold', { json: { ok: true, asks: 0 } })
      .on('GET /api/session/close-asked', { json: { ok: true, asks: 0 } });
    const { b, timers } = tab(server);
    await b.sessionHold(true);
    timers.tick();
    await flush();
    timers.tick();
    await flush();
    expect(holds(server).map((h) => h.active)).toEqual([true, true, true]);
    await b.sessionHold(false);
    timers.tick();
    await flush();
    expect(holds(server).map((h) => h.active)).toEqual([true, true, true, false]);
    expect(timers.active.size).toBe(0);
  });

  describe('with a program that takes a hold and never answers it', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it('gives that request up, so the renewals and the release still go out', async () => {
      vi.useFakeTimers();
      const server = new FakeServer()
        .on('POST /api/session/hold', { json: { ok: true, asks: 0 } })
        .on('GET /api/session/close-asked', { json: { ok: true, asks: 0 } });
      const { b, timers } = tab(server);
      server.hangs = true;
      let held = false;
      void b.sessionHold(true).then(() => (held = true));
      await vi.advanceTimersByTimeAsync(60_000);
      expect(held).toBe(true);
      server.hangs = false;
      timers.tick();
      await vi.advanceTimersByTimeAsync(1_000);
      let released = false;
      void b.sessionHold(false).then(() => (released = true));
      await vi.advanceTimersByTimeAsync(1_000);
      expect(released).toBe(true);
      expect(holds(server).map((h) => h.active)).toEqual([true, true, false]);
    });
  });
});
