import { describe, expect, it } from 'vitest';
import { createPlatformBridge } from './bridge';
import { SummaryRefused } from './errors';
import { FakeServer, FakeShell, fakeDeps, flush, type RouteReply } from './testing/fakes';

const lines = [{ speaker: 'You', text: 'We ship Friday.', t: '0:03' }];

describe('summary requests', () => {
  it('builds job ids from time, counter and random characters', async () => {
    const shell = new FakeShell().on('summarize', { summary: 's', actions: [], engine: 'extract' });
    const b = createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
    await b.summarize('T', null, lines, { plan: 'p1' });
    await b.summarize('T', 'Be short.', lines, { plan: 'p1' });
    expect(shell.calls.map((c) => c.args.job)).toEqual([
      `summary-${(1_700_000_000_000).toString(36)}-1-iiiiii`,
      `summary-${(1_700_000_000_000).toString(36)}-2-iiiiii`,
    ]);
    expect(shell.calls[0].args).toMatchObject({ title: 'T', prompt: null, lines, plan: 'p1' });
    expect(shell.calls[1].args.prompt).toBe('Be short.');
  });

  it.each(['desktop', 'browser'] as const)('fails at once when cancelled before it is sent (%s)', async (mode) => {
    const shell = new FakeShell();
    const server = new FakeServer();
    const b = createPlatformBridge(fakeDeps(mode, shell, server));
    const ctl = new AbortController();
    ctl.abort();
    const err = await b.summarize('T', null, lines, { plan: '', signal: ctl.signal }).catch((e) => e);
    expect(err).toBeInstanceOf(SummaryRefused);
    expect(err).toMatchObject({ code: 'cancelled', message: 'The summary was cancelled.' });
    expect(shell.calls).toEqual([]);
    expect(server.calls).toEqual([]);
  });

  it.each([
    ['a refused plan', { status: 409, json: { code: 'planChanged', error: 'The plan changed.' } }, SummaryRefused, 'planChanged', 'The plan changed.'],
    ['a cancellation', { status: 409, json: { code: 'cancelled', error: '' } }, SummaryRefused, 'cancelled', 'Summary failed (HTTP 409).'],
    ['a failed engine', { status: 500, json: { code: 'failed', error: 'The endpoint timed out.' } }, Error, undefined, 'The endpoint timed out.'],
    ['a bare string', { status: 500, json: 'Engine down.' }, Error, undefined, 'Engine down.'],
    ['no body', { status: 502, text: '' }, Error, undefined, 'Summary failed (HTTP 502).'],
    // Taken as an empty summary, it would replace the section's summary with nothing.
    ['a success without a readable body', { status: 200, text: '{"summary":"We ship Fri' }, Error, undefined, 'The Ossler did not answer.'],
  ])('maps an HTTP failure: %s', async (_n, reply, type, code, message) => {
    const server = new FakeServer().on('POST /api/summarize', reply);
    const b = createPlatformBridge(fakeDeps('browser', null, server));
    const err = await b.summarize('T', null, lines, { plan: 'p' }).catch((e) => e);
    expect(err).toBeInstanceOf(type);
    expect(err.message).toBe(message);
    expect((err as SummaryRefused).code).toBe(code);
  });

  it.each([
    ['a fault record', { code: 'planChanged', error: 'Changed.' }, 'planChanged', 'Changed.'],
    ['a message', 'Nope.', undefined, 'Nope.'],
    ['nothing usable', { code: 'failed' }, undefined, 'The Ossler did not answer.'],
  ])('maps a desktop rejection: %s', async (_n, rejection, code, message) => {
    const shell = new FakeShell().on('summarize', { reject: rejection });
    const b = createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
    const err = await b.summarize('T', null, lines, { plan: 'p' }).catch((e) => e);
    expect(err.message).toBe(message);
    expect((err as SummaryRefused).code).toBe(code);
  });

  it.each([
    { mode: 'desktop' as const, prompt: null, sent: { title: 'T', prompt: null } },
    { mode: 'desktop' as const, prompt: 'Be brief', sent: { title: 'T', prompt: 'Be brief' } },
    { mode: 'browser' as const, prompt: null, sent: { title: 'T' } },
    { mode: 'browser' as const, prompt: 'Be brief', sent: { title: 'T', prompt: 'Be brief' } },
  ])('sends the prompt from the $mode as given ($prompt)', async ({ mode, prompt, sent }) => {
    const shell = new FakeShell().on('summarize', { summary: 'S' });
    const server = new FakeServer().on('POST /api/summarize', { json: { summary: 'S' } });
    const b = createPlatformBridge(fakeDeps(mode, mode === 'desktop' ? shell : null, server));
    await b.summarize('T', prompt, lines, { plan: 'p' });
    const body = (mode === 'desktop' ? shell.calls[0].args : server.calls[0].body) as Record<string, unknown>;
    expect({ title: body.title, ...('prompt' in body ? { prompt: body.prompt } : {}) }).toEqual(sent);
    expect(body).toMatchObject({ lines, plan: 'p' });
  });

  it('fills missing members of a success', async () => {
    const server = new FakeServer().on('POST /api/summarize', { json: { summary: 'S' } });
    const b = createPlatformBridge(fakeDeps('browser', null, server));
    await expect(b.summarize('T', null, lines, { plan: '' })).resolves.toEqual({ summary: 'S', actions: [], engine: '' });
  });

  it('sends the cancel request when the signal fires during the request', async () => {
    let release: (v: { json: unknown }) => void = () => {};
    const server = new FakeServer()
      .on('POST /api/summarize', () => new Promise((r) => (release = r)))
      .on('POST /api/summarize/cancel', { json: { ok: true } });
    const b = createPlatformBridge(fakeDeps('browser', null, server));
    const ctl = new AbortController();
    const p = b.summarize('T', null, lines, { plan: '', signal: ctl.signal });
    await flush();
    ctl.abort();
    await flush();
    release({ json: { summary: 'late' } });
    await p;
    const cancel = server.calls.find((c) => c.path === '/api/summarize/cancel');
    expect(cancel?.body).toEqual({ job: server.calls[0].body && (server.calls[0].body as { job: string }).job });
  });

  it('cancels open jobs with keep-alive requests when the page is hidden', async () => {
    const server = new FakeServer()
      .on('POST /api/summarize', () => new Promise(() => {}))
      .on('POST /api/summarize/cancel', { json: { ok: true } });
    const b = createPlatformBridge(fakeDeps('browser', null, server));
    void b.summarize('T', null, lines, { plan: '' });
    await flush();
    window.dispatchEvent(new Event('pagehide'));
    await flush();
    const cancels = server.calls.filter((c) => c.path === '/api/summarize/cancel');
    expect(cancels).toHaveLength(1);
    expect(cancels[0].keepalive).toBe(true);
  });

  it('cancels the job and fails when the request itself fails', async () => {
    const server = new FakeServer().on('POST /api/summarize/cancel', { json: { ok: true } });
    server.failNetwork = true;
    const b = createPlatformBridge(fakeDeps('browser', null, server));
    await expect(b.summarize('T', null, lines, { plan: '' })).rejects.toThrow('The Ossler did not answer.');
    expect(server.calls.map((c) => c.path)).toEqual(['/api/summarize', '/api/summarize/cancel']);
  });

  describe('over HTTP, where the browser opens few connections to the program', () => {
    /** A server that holds every summary until it is answered and answers the rest at once. */
    function holding() {
      const waiting: Array<(r: RouteReply) => void> = [];
      const server = new FakeServer()
        .on('POST /api/summarize', () => new Promise<RouteReply>((r) => waiting.push(r)))
        .on('POST /api/summarize/cancel', { json: { ok: true } })
        .on('PUT /api/vault', { json: true })
        .on('GET /api/transcribe', { json: { ready: true } });
      const titles = () => server.calls.filter((c) => c.path === '/api/summarize').map((c) => (c.body as { title: string }).title);
      const answer = (reply: RouteReply) => waiting.shift()?.(reply);
      return { server, titles, answer, held: () => waiting.length };
    }

    it.each([
      ['browser', 2],
      ['hosted', 2],
      ['desktop', 6],
    ] as const)('the %s keeps %i of six summaries under way at once', async (mode, atOnce) => {
      const h = holding();
      const shell = new FakeShell().on('summarize', () => new Promise(() => {}));
      const b = createPlatformBridge(fakeDeps(mode, shell, h.server));
      for (let i = 0; i < 6; i++) void b.summarize(`T${i}`, null, lines, { plan: '' });
      await flush();
      expect(mode === 'desktop' ? shell.calls.length : h.held()).toBe(atOnce);
    });

    it('sends short calls while summaries wait, and each waiting summary in order once one is answered', async () => {
      const h = holding();
      const b = createPlatformBridge(fakeDeps('browser', null, h.server));
      const out = Array.from({ length: 6 }, (_, i) => b.summarize(`T${i}`, null, lines, { plan: '' }));
      await flush();
      await expect(b.engineStatus()).resolves.toEqual({ ready: true });
      await expect(b.vault.saveRaw({ id: 'a', md: '#', sidecar: '{}' })).resolves.toBeUndefined();
      for (let i = 0; i < 6; i++) {
        h.answer({ json: { summary: `S${i}` } });
        await flush();
      }
      await expect(Promise.all(out)).resolves.toEqual([0, 1, 2, 3, 4, 5].map((i) => ({ summary: `S${i}`, actions: [], engine: '' })));
      expect(h.titles()).toEqual(['T0', 'T1', 'T2', 'T3', 'T4', 'T5']);
    });

    it.each([
      ['answered', { json: { summary: 'S' } }],
      ['refused', { status: 409, json: { code: 'planChanged', error: 'Changed.' } }],
      ['failed', { status: 500, json: { code: 'failed', error: 'The endpoint timed out.' } }],
      ['answered with no body', { status: 502, text: '' }],
    ] as const)('a summary %s frees its place for the next one', async (_n, reply) => {
      const h = holding();
      const b = createPlatformBridge(fakeDeps('browser', null, h.server));
      const first = b.summarize('T0', null, lines, { plan: '' }).catch(() => null);
      void b.summarize('T1', null, lines, { plan: '' });
      void b.summarize('T2', null, lines, { plan: '' });
      await flush();
      expect(h.titles()).toEqual(['T0', 'T1']);
      h.answer(reply);
      await first;
      await flush();
      expect(h.titles()).toEqual(['T0', 'T1', 'T2']);
    });

    it('a summary cancelled while it waits is never sent and fails as cancelled; the next one takes the place', async () => {
      const h = holding();
      const b = createPlatformBridge(fakeDeps('browser', null, h.server));
      const ctl = new AbortController();
      void b.summarize('T0', null, lines, { plan: '' });
      void b.summarize('T1', null, lines, { plan: '' });
      const cancelled = b.summarize('T2', null, lines, { plan: '', signal: ctl.signal }).catch((e) => e);
      void b.summarize('T3', null, lines, { plan: '' });
      await flush();
      ctl.abort();
      const err = await cancelled;
      expect(err).toBeInstanceOf(SummaryRefused);
      expect(err).toMatchObject({ code: 'cancelled', message: 'The summary was cancelled.' });
      h.answer({ json: { summary: 'S' } });
      await flush();
      expect(h.titles()).toEqual(['T0', 'T1', 'T3']);
      expect(h.server.calls.filter((c) => c.path === '/api/summarize/cancel')).toEqual([]);
    });

    it('a page hidden while summaries wait cancels only those that were sent', async () => {
      const h = holding();
      const b = createPlatformBridge(fakeDeps('browser', null, h.server));
      for (let i = 0; i < 4; i++) void b.summarize(`T${i}`, null, lines, { plan: '' });
      await flush();
      window.dispatchEvent(new Event('pagehide'));
      await flush();
      const sentJobs = h.server.calls.filter((c) => c.path === '/api/summarize').map((c) => (c.body as { job: string }).job);
      const cancels = h.server.calls.filter((c) => c.path === '/api/summarize/cancel').map((c) => (c.body as { job: string }).job);
      expect(cancels).toEqual(sentJobs);
    });
  });
});
