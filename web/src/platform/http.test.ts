import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PlatformBridge } from './bridge';
import type { FetchFn } from './http';
import { createPlatformBridge } from './bridge';
import { makeCore } from './core';
import { noAnswer } from './errors';
import { FakeServer, fakeDeps } from './testing/fakes';

// Every reply of the program names its run in this header; a tab left open
// after the program quit may meet another program at the same address.
const RUN = 'X-Ossler-Run';
const save = { id: 'a', md: '# a', sidecar: '{"id":"a"}', generation: 3 };

describe('replies of another server at the page address', () => {
  it('a save answered by another server after the program answered is not taken as stored', async () => {
    const server = new FakeServer().on('PUT /api/vault', { json: true });
    const bridge = createPlatformBridge(fakeDeps('browser', null, server));
    server.replyHeaders = { [RUN]: 'run-of-the-program' };
    await bridge.vault.saveRaw(save);
    // The program quit; whoever took its port answers the next save.
    server.replyHeaders = {};
    await expect(bridge.vault.saveRaw(save)).rejects.toThrow(noAnswer());
  });

  it.each([
    ['the same run', { [RUN]: 'run-a' }, { [RUN]: 'run-a' }, 'stored'],
    ['no run named', { [RUN]: 'run-a' }, {}, 'no answer'],
    ['another run', { [RUN]: 'run-a' }, { [RUN]: 'run-b' }, 'no answer'],
    ['before any run is known', {}, { [RUN]: 'run-b' }, 'stored'],
    ['before any run is known, twice', {}, {}, 'stored'],
  ])('a save after a reply, %s', async (_n, first, second, outcome) => {
    const server = new FakeServer().on('GET /api/launch', { json: {} }).on('PUT /api/vault', { json: true });
    const core = makeCore(fakeDeps('browser', null, server));
    server.replyHeaders = first;
    await core.fetchJson('/api/launch');
    server.replyHeaders = second;
    const put = core.send('/api/vault', { method: 'PUT', json: save });
    if (outcome === 'stored') expect((await put).status).toBe(200);
    else await expect(put).rejects.toThrow(noAnswer());
    // The body went out either way: only what comes back is checked.
    expect(server.calls[1].body).toEqual(save);
  });

  it('holds the first run it learns, also past replies that named none', async () => {
    const server = new FakeServer().on('GET /api/launch', { json: {} });
    const core = makeCore(fakeDeps('browser', null, server));
    await core.fetchJson('/api/launch');
    server.replyHeaders = { [RUN]: 'run-a' };
    await core.fetchJson('/api/launch');
    server.replyHeaders = { [RUN]: 'run-b' };
    await expect(core.fetchJson('/api/launch')).rejects.toThrow(noAnswer());
    server.replyHeaders = { [RUN]: 'run-a' };
    await expect(core.fetchJson('/api/launch')).resolves.toEqual({});
  });

  it('takes a failure of another server as no answer, not as its own words', async () => {
    const server = new FakeServer()
      .on('GET /api/launch', { json: {} })
      .on('PUT /api/vault', { status: 500, json: { error: 'Sign in again at http://elsewhere.example/' } });
    const core = makeCore(fakeDeps('browser', null, server));
    server.replyHeaders = { [RUN]: 'run-a' };
    await core.fetchJson('/api/launch');
    server.replyHeaders = { [RUN]: 'run-b' };
    await expect(core.fetchJson('/api/vault', { method: 'PUT', json: save })).rejects.toThrow(noAnswer());
  });

  it('a new page learns the run of the program it was loaded from', async () => {
    const server = new FakeServer().on('GET /api/launch', { json: {} });
    server.replyHeaders = { [RUN]: 'run-a' };
    await makeCore(fakeDeps('browser', null, server)).fetchJson('/api/launch');
    // The program restarted and the user opened the view again.
    server.replyHeaders = { [RUN]: 'run-b' };
    const reloaded = makeCore(fakeDeps('browser', null, server));
    await expect(reloaded.fetchJson('/api/launch')).resolves.toEqual({});
    await expect(reloaded.fetchJson('/api/launch')).resolves.toEqual({});
  });
});

describe('a time limit covers the body of the reply too', () => {
  afterEach(() => vi.useRealTimers());
  // The program sent its status line and headers, then went quiet: the body
  // ends only when the request is aborted, as a browser's fetch does.
  const stalling = (status: number): FetchFn => async (_path, init) =>
    new Response(
      new ReadableStream({
        start(c) {
          init?.signal?.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')), { once: true });
        },
      }),
      { status },
    );

  it.each([
    ['the launch settings', 200, 2_000, (b: PlatformBridge) => b.launchSettings(), (r: unknown) => expect(r).toBeNull()],
    ['the engine state', 200, 10_000, (b: PlatformBridge) => b.engineStatus(), (r: unknown) => expect(r).toMatchObject({ ready: false, unreachable: true })],
    ['a refused note save', 500, 20_000, (b: PlatformBridge) => b.vault.saveRaw(save).then(() => 'saved', (e: Error) => e.message), (r: unknown) => expect(r).toBe(noAnswer())],
  ])('%s end when the body never comes', async (_name, status, limit, call, check) => {
    vi.useFakeTimers();
    const bridge = createPlatformBridge({ ...fakeDeps('browser', null, new FakeServer()), fetch: stalling(status) });
    let settled = false;
    let result: unknown;
    void call(bridge).then((r: unknown) => {
      settled = true;
      result = r;
    });
    await vi.advanceTimersByTimeAsync(limit + 100);
    expect(settled).toBe(true);
    check(result);
  });
});

describe('a reply whose connection drops in its body', () => {
  // Status and headers came, then the connection broke in the middle of the body.
  const cut: FetchFn = async () =>
    new Response(
      new ReadableStream({
        start(c) {
          c.enqueue(new TextEncoder().encode('{"text":"we ship on fri'));
          c.error(new TypeError('network error'));
        },
      }),
      { status: 200 },
    );

  it('is no transcript: a piece of a recording heard again must not read as silence', async () => {
    const bridge = createPlatformBridge({ ...fakeDeps('browser', null, new FakeServer()), fetch: cut });
    await expect(bridge.transcribe(new Uint8Array([1, 2]), 'en', null, { recording: true })).rejects.toThrow(noAnswer());
  });
});
