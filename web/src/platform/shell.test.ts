import { afterEach, describe, expect, it } from 'vitest';
import { detectMode } from './mode';
import { createMessageShell, isShellOrigin, type MessageHandler } from './shell';

function fakeWindow(href: string, handler: MessageHandler | null): Window {
  const u = new URL(href);
  return {
    location: { protocol: u.protocol, host: u.host, hostname: u.hostname, port: u.port },
    webkit: handler ? { messageHandlers: { ossler: handler } } : undefined,
  } as unknown as Window;
}

const handler: MessageHandler = { postMessage: () => undefined };

describe('mode detection', () => {
  it.each([
    ['ossler://app/index.html', true, 'desktop'],
    ['http://ossler.localhost/index.html', true, 'desktop'],
    ['http://127.0.0.1:3100/', true, 'desktop'],
    ['http://localhost:3100/#/sessions', true, 'desktop'],
    // loopback on another port (the browser view) with the handler present: hosted
    ['http://127.0.0.1:4546/', true, 'hosted'],
    ['http://localhost:31000/', true, 'hosted'],
    ['https://app.example.org/', true, 'hosted'],
    ['https://3100.example.org:3100/', true, 'hosted'],
    ['ossler://other/index.html', true, 'hosted'],
    ['ossler://app/index.html', false, 'browser'],
    ['http://127.0.0.1:3100/', false, 'browser'],
    ['http://127.0.0.1:4546/', false, 'browser'],
  ])('%s (handler %s) is %s', (href, withHandler, mode) => {
    expect(detectMode(fakeWindow(href, withHandler ? handler : null))).toBe(mode);
  });

  it('does not take an https dev port as the shell', () => {
    expect(isShellOrigin({ protocol: 'https:', hostname: 'localhost', port: '3100', host: 'localhost:3100' })).toBe(false);
  });
});

describe('script-message shell', () => {
  const posted: unknown[] = [];
  afterEach(() => {
    posted.length = 0;
    delete window.__osslerShell;
  });

  it('posts {id, cmd, args} and settles through the global receiver', async () => {
    const shell = createMessageShell({ postMessage: (m) => void posted.push(m) }, window);
    const a = shell.invoke('vault_path');
    const b = shell.invoke('vault_load', { id: 'x' });
    expect(posted).toEqual([
      { id: 1, cmd: 'vault_path', args: {} },
      { id: 2, cmd: 'vault_load', args: { id: 'x' } },
    ]);
    // answers may come in any order; a second answer for one id is ignored
    window.__osslerShell!.reply(2, { ok: false, error: 'The session id is invalid.' });
    window.__osslerShell!.reply(1, { ok: true, value: '/home/u/Sessions' });
    window.__osslerShell!.reply(1, { ok: true, value: 'late' });
    await expect(a).resolves.toBe('/home/u/Sessions');
    await expect(b).rejects.toBe('The session id is invalid.');
  });

  it.each([
    ['success envelope', { ok: true, value: { ready: true } }, { ok: { ready: true } }],
    ['success without value', { ok: true }, { ok: null }],
    ['error envelope with a record', { ok: false, error: { code: 'cancelled', error: 'x' } }, { err: { code: 'cancelled', error: 'x' } }],
  ])('settles from the promise a reply handler returns: %s', async (_n, envelope, want) => {
    const shell = createMessageShell({ postMessage: () => Promise.resolve(envelope) }, window);
    const p = shell.invoke('engine_status');
    if ('ok' in want) await expect(p).resolves.toEqual(want.ok);
    else await expect(p).rejects.toEqual(want.err);
  });

  it('rejects when posting throws or the reply promise rejects', async () => {
    const throwing = createMessageShell({ postMessage: () => { throw new Error('gone'); } }, window);
    await expect(throwing.invoke('x')).rejects.toBe('gone');
    const rejecting = createMessageShell({ postMessage: () => Promise.reject(new Error('no handler')) }, window);
    await expect(rejecting.invoke('x')).rejects.toBe('no handler');
  });

  it('delivers emitted events to listeners until they unlisten', async () => {
    const shell = createMessageShell(handler, window);
    const got: unknown[] = [];
    const off = await shell.listen('ossler-menubar-act', (p) => got.push(p));
    window.__osslerShell!.emit('ossler-menubar-act', 'close');
    window.__osslerShell!.emit('sys-level', { v: 1 });
    off();
    window.__osslerShell!.emit('ossler-menubar-act', 'show');
    expect(got).toEqual(['close']);
  });
});
