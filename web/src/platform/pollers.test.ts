import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlatformBridge } from './bridge';
import { FakeServer, FakeTimers, fakeDeps, flush } from './testing/fakes';
import type { MenubarAct } from './types';

function hosted(server: FakeServer) {
  const timers = new FakeTimers();
  return { b: createPlatformBridge(fakeDeps('hosted', null, server, timers)), timers };
}

/**
 * A hosted page that has taken the session hold and counts its quit questions: `polled()` lets
 * one poll run and answers the count so far.
 */
async function heldPage(server: FakeServer) {
  const { b, timers } = hosted(server);
  let fired = 0;
  b.onCloseRequested(() => fired++);
  await b.sessionHold(true);
  const polled = async () => {
    timers.tick();
    await flush();
    return fired;
  };
  return { b, timers, polled };
}

describe('menubar acts in hosted mode', () => {
  it('never fires for the first counters and fires each grown act in order', async () => {
    const counters = [
      { show: 4, stop: 2, restart: 0, close: 9 },
      { show: 4, stop: 2, restart: 0, close: 9 },
      { show: 5, stop: 2, restart: 1, close: 10 },
      { show: 5, stop: 2, restart: 1, close: 10 },
    ];
    let i = 0;
    const server = new FakeServer().on('GET /api/menubar', () => ({ json: { ok: true, acts: counters[Math.min(i++, 3)] } }));
    const { b, timers } = hosted(server);
    const seen: MenubarAct[] = [];
    const off = b.onMenubarAct((a) => seen.push(a));
    await flush();
    expect(seen).toEqual([]);
    for (let k = 0; k < 3; k++) {
      timers.tick();
      await flush();
    }
    expect(seen).toEqual(['show', 'restart', 'close']);
    off();
    expect(timers.active.size).toBe(0);
  });

  it('takes counters from snapshot replies too', async () => {
    const server = new FakeServer()
      .on('GET /api/menubar', { json: { ok: true, acts: { show: 0, stop: 0, restart: 0, close: 0 } } })
      .on('POST /api/menubar', { json: { ok: true, acts: { show: 0, stop: 1, restart: 0, close: 0 } } });
    const { b } = hosted(server);
    const seen: MenubarAct[] = [];
    b.onMenubarAct((a) => seen.push(a));
    await flush();
    await b.menubarSet({ seq: 1 });
    expect(seen).toEqual(['stop']);
    expect(server.calls.find((c) => c.method === 'POST')?.body).toEqual({ seq: 1 });
  });

  describe('with a program that takes a poll and never answers it', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it('keeps one poll in flight, gives it up and polls again, so a later act still fires', async () => {
      vi.useFakeTimers();
      let acts = { show: 0, stop: 0, restart: 0, close: 0 };
      const server = new FakeServer().on('GET /api/menubar', () => ({ json: { ok: true, acts } }));
      const { b, timers } = hosted(server);
      const seen: MenubarAct[] = [];
      b.onMenubarAct((a) => seen.push(a));
      await vi.advanceTimersByTimeAsync(0);
      const polls = () => server.calls.filter((c) => c.method === 'GET' && c.path === '/api/menubar').length;
      const before = polls();
      server.hangs = true;
      for (let k = 0; k < 10; k++) {
        timers.tick();
        await vi.advanceTimersByTimeAsync(100);
      }
      // Polls that pile up would take every connection the browser has to the program.
      expect(polls() - before).toBe(1);
      await vi.advanceTimersByTimeAsync(60_000);
      server.hangs = false;
      acts = { show: 0, stop: 1, restart: 0, close: 0 };
      timers.tick();
      await vi.advanceTimersByTimeAsync(1_000);
      expect(seen).toEqual(['stop']);
    });
  });
});

describe('close asks in hosted mode', () => {
  it('fires only while held and only when the count rises above the last seen', async () => {
    let asks = 3;
    const server = new FakeServer()
      .on('POST /api/session/hold', () => ({ json: { ok: true, asks } }))
      .on('GET /api/session/close-asked', () => ({ json: { ok: true, asks } }));
    const { b, timers, polled } = await heldPage(server); // seen = 3
    expect(await polled()).toBe(0);
    asks = 4;
    expect(await polled()).toBe(1);
    expect(await polled()).toBe(1);
    await b.sessionHold(false);
    expect(timers.active.size).toBe(0);
  });

  it.each<[string, (server: FakeServer) => void]>([
    ['fails', (server) => server.on('POST /api/session/hold', { status: 500, json: { error: 'busy' } })],
    ['answers without a count', (server) => server.on('POST /api/session/hold', { json: { ok: true } })],
  ])('when the hold request %s, the first count read is the baseline and raises no quit question', async (_n, holdReply) => {
    let asks = 3; // quits held back for an earlier page
    const server = new FakeServer().on('GET /api/session/close-asked', () => ({ json: { ok: true, asks } }));
    holdReply(server);
    const { polled } = await heldPage(server);
    expect(await polled()).toBe(0);
    asks = 4;
    expect(await polled()).toBe(1);
  });

  it.each<[string, { status?: number; json: unknown }]>([
    ['fails', { status: 500, json: { error: 'busy' } }],
    ['answers without a count', { json: { ok: true } }],
  ])('when the hold request %s, a quit pressed after the program took the hold raises the quit question', async (_n, holdReply) => {
    let asks = 3; // quits held back for an earlier page
    const server = new FakeServer()
      .on('GET /api/session/close-asked', () => ({ json: { ok: true, asks } }))
      .on('POST /api/session/hold', () => {
        // The program holds; the user quits before the page has read any count.
        asks = 4;
        return holdReply;
      });
    const { polled } = await heldPage(server);
    expect(await polled()).toBe(1);
    expect(await polled()).toBe(1);
  });

  it('keeps one poll in flight at a time', async () => {
    let release: () => void = () => {};
    const server = new FakeServer()
      .on('POST /api/session/hold', { json: { ok: true, asks: 0 } })
      .on('GET /api/session/close-asked', () => new Promise((r) => (release = () => r({ json: { asks: 0 } }))));
    const { b, timers } = hosted(server);
    await b.sessionHold(true);
    timers.tick();
    timers.tick();
    await flush();
    expect(server.calls.filter((c) => c.path === '/api/session/close-asked')).toHaveLength(1);
    release();
  });

  describe('with a program that takes a poll and never answers it', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it('gives the poll up and asks again, so a later close ask still reaches the page', async () => {
      vi.useFakeTimers();
      let asks = 0;
      const server = new FakeServer()
        .on('POST /api/session/hold', () => ({ json: { ok: true, asks } }))
        .on('GET /api/session/close-asked', () => ({ json: { ok: true, asks } }));
      const { b, timers } = hosted(server);
      let fired = 0;
      b.onCloseRequested(() => fired++);
      await b.sessionHold(true);
      server.hangs = true;
      timers.tick();
      await vi.advanceTimersByTimeAsync(60_000);
      server.hangs = false;
      asks = 1;
      timers.tick();
      await vi.advanceTimersByTimeAsync(1_000);
      expect(fired).toBe(1);
    });
  });
});
