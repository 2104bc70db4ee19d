import { describe, expect, it } from 'vitest';
import { createPlatformBridge } from './bridge';
import { FakeServer, FakeShell, fakeDeps } from './testing/fakes';
import type { SessionCodec } from './vault';

interface Doc {
  id: string;
  from: string;
}

const codec: SessionCodec<Doc> = {
  parseSidecar: (t) => {
    const v = JSON.parse(t);
    return v && typeof v.id === 'string' ? { id: v.id, from: 'sidecar' } : null;
  },
  noteToSession: (md) => (md.startsWith('---') ? { id: 'n', from: 'note' } : null),
  renderNote: (d, locale) => `note of ${d.id} in ${locale}`,
  serializeSidecar: (d) => JSON.stringify(d),
};

const desktopVault = (shell: FakeShell) => createPlatformBridge(fakeDeps('desktop', shell, new FakeServer())).vault;
const httpVault = (server: FakeServer) => createPlatformBridge(fakeDeps('browser', null, server)).vault;

describe('vault load', () => {
  it.each([
    ['a readable sidecar', { md: '---\n', sidecar: '{"id":"a"}' }, 'sidecar'],
    ['a sidecar that does not parse', { md: '---\n', sidecar: '{"id":' }, 'note'],
    ['a sidecar that is not a document', { md: '---\n', sidecar: '[1]' }, 'note'],
    ['only a note', { md: '---\n', sidecar: null }, 'note'],
    ['a foreign note', { md: '# hi', sidecar: null }, null],
    ['nothing', { md: null, sidecar: null }, null],
  ])('%s', async (_n, loaded, from) => {
    const shell = new FakeShell().on('vault_load', loaded);
    const doc = await desktopVault(shell).load('a', codec);
    expect(doc?.from ?? null).toBe(from);
    const server = new FakeServer().on('GET /api/vault', { json: loaded });
    expect((await httpVault(server).load('a', codec))?.from ?? null).toBe(from);
    expect(server.calls[0].path).toBe('/api/vault?id=a');
  });

  it.each([
    ['a folder it cannot write', { status: 500, json: { error: 'The Ossler cannot write to the session folder.' } }, 'The Ossler cannot write to the session folder.'],
    ['no reason given', { status: 500, text: '' }, 'The Ossler could not read the vault.'],
  ])('a list page that fails names why: %s', async (_n, reply, text) => {
    const server = new FakeServer().on('GET /api/vault', reply);
    await expect(httpVault(server).page({ q: '' })).rejects.toThrow(text);
  });

  it('gives null when the HTTP load fails', async () => {
    const server = new FakeServer().on('GET /api/vault', { status: 404, json: { error: 'The requested session was not found.' } });
    await expect(httpVault(server).load('a', codec)).resolves.toBeNull();
  });
});

describe('vault writes', () => {
  it('saves the note in the page locale with the sidecar and generation', async () => {
    document.documentElement.lang = 'de-x-sie';
    try {
      const shell = new FakeShell().on('vault_save', null);
      await desktopVault(shell).save({ id: 'a', from: 'x' }, 17, codec);
      expect(shell.calls[0].args).toEqual({ id: 'a', md: 'note of a in de-x-sie', sidecar: '{"id":"a","from":"x"}', generation: 17 });
    } finally {
      document.documentElement.lang = 'en';
    }
  });

  it.each([
    ['an error body', { status: 400, json: { error: 'The session id is invalid.' } }, 'The session id is invalid.'],
    ['an empty error', { status: 400, json: { error: '' } }, 'The Ossler cannot write the session file.'],
    ['no body', { status: 500, text: '' }, 'The Ossler cannot write the session file.'],
  ])('fails a save, a recording save, a refine save and a delete with %s', async (_n, reply, text) => {
    const server = new FakeServer()
      .on('PUT /api/vault', reply)
      .on('PUT /api/vault/audio', reply)
      .on('PUT /api/vault/refine', reply)
      .on('POST /api/vault/delete', reply);
    const v = httpVault(server);
    await expect(v.saveRaw({ id: 'a', md: '', sidecar: '{}' })).rejects.toThrow(text);
    await expect(v.saveAudio('a', 's1', new Uint8Array([1]), 3)).rejects.toThrow(text);
    await expect(v.saveRefine('a', '{}')).rejects.toThrow(text);
    await expect(v.delete('a', 'recording')).rejects.toThrow(text);
  });

  it.each([
    ['a format', { ok: true, format: 'm4a' }, 'm4a'],
    ['format null', { ok: true, format: null }, null],
    ['no format member', { ok: true }, 'wav'],
    ['a number', { ok: true, format: 3 }, 'wav'],
  ])('reads the stored recording format from %s', async (_n, json, want) => {
    const server = new FakeServer().on('PUT /api/vault/audio', { json });
    await expect(httpVault(server).saveAudio('a b', 's/1', new Uint8Array([1, 2]), 9)).resolves.toBe(want);
    expect(server.calls[0].path).toBe('/api/vault/audio?id=a%20b&section=s%2F1&generation=9');
    expect(server.calls[0].headers['Content-Type']).toBe('application/octet-stream');
  });

  it.each([
    ['a format', 'wav', 'wav'],
    ['null', null, null],
    ['an object', { format: 'm4a' }, 'wav'],
  ])('reads the desktop recording reply %s', async (_n, answer, want) => {
    const shell = new FakeShell().on('vault_save_audio', answer);
    await expect(desktopVault(shell).saveAudio('a', 's', new Uint8Array([0, 255]), null)).resolves.toBe(want);
    expect(shell.calls[0].args).toEqual({ id: 'a', section: 's', wavB64: 'AP8=', generation: null });
  });
});

describe('vault folder and recordings', () => {
  const unusable = 'The session folder /media/usb/Sessions cannot be used: The session folder is missing.';
  it.each([
    ['desktop answer', 'desktop', { path: '/home/u/Sessions', problem: null }],
    ['desktop failure', 'desktop', { path: null, problem: unusable }],
    ['browser answer', 'browser', { path: '/srv/vault', problem: null }],
    ['browser failure', 'browser', { path: null, problem: unusable }],
  ] as const)('folder: %s (no other folder stands in for an unusable one)', async (name, mode, want) => {
    const fails = name.endsWith('failure');
    const shell = new FakeShell().on('vault_path', fails ? { reject: unusable } : want.path);
    const server = new FakeServer().on('GET /api/vault', fails ? { status: 500, json: { error: unusable } } : { json: { path: want.path } });
    const v = createPlatformBridge(fakeDeps(mode, shell, server)).vault;
    await expect(v.folder()).resolves.toEqual(want);
    await expect(v.path()).resolves.toBe(want.path ?? '');
    if (mode === 'browser') expect(server.calls[0].path).toBe('/api/vault?path=1');
  });

  it.each([
    ['the reply path', { json: { ok: true, path: '/new/real' } }, '/new/real'],
    ['no path in the reply', { json: { ok: true } }, '/new'],
  ])('moving the folder answers %s', async (_n, reply, want) => {
    const server = new FakeServer().on('PUT /api/vault', reply);
    await expect(httpVault(server).setDir('/new')).resolves.toBe(want);
  });

  it('fails a folder move with the move text when the body has no error', async () => {
    const server = new FakeServer().on('PUT /api/vault', { status: 400, text: 'x' });
    await expect(httpVault(server).setDir('/new')).rejects.toThrow('Could not move the vault.');
  });

  it('addresses recordings by route in a browser and by object address in the window', async () => {
    expect(await httpVault(new FakeServer()).audioUrl('a b', 's&1')).toBe('/api/vault/audio?id=a%20b&section=s%261');
    // A replaced recording gets an address of its own: the browser keeps what it read of one.
    expect(await httpVault(new FakeServer()).audioUrl('a', 's', 1797600822921)).toBe('/api/vault/audio?id=a&section=s&rev=1797600822921');
    const shell = new FakeShell().on('vault_load_audio', { b64: 'AAEC', mime: 'audio/wav' });
    const urls: Blob[] = [];
    const orig = URL.createObjectURL;
    URL.createObjectURL = (b: Blob) => (urls.push(b), 'blob:x');
    try {
      expect(await desktopVault(shell).audioUrl('a', 's')).toBe('blob:x');
    } finally {
      URL.createObjectURL = orig;
    }
    expect(urls[0].type).toBe('audio/wav');
    expect(await desktopVault(new FakeShell().on('vault_load_audio', { reject: 'gone' })).audioUrl('a', 's')).toBeNull();
    expect(shell.calls.map((c) => c.args)).toEqual([{ id: 'a', section: 's' }]);
  });

  // The window's decoder drops the end of a converted recording: what the page decodes comes
  // decoded by the vault there; what it plays stays the stored file.
  it('reads a recording the page decodes as the vault decodes it in the window, and the stored bytes in a browser', async () => {
    const cases = [
      { answer: { b64: 'AAEC', mime: 'audio/wav', converted: true }, want: { bytes: [0, 1, 2], converted: true } },
      { answer: { b64: 'AAEC', mime: 'audio/wav' }, want: { bytes: [0, 1, 2], converted: false } },
    ];
    for (const c of cases) {
      const shell = new FakeShell().on('vault_load_audio', c.answer);
      const got = await desktopVault(shell).audioBytes('a', 's');
      expect(got && { bytes: Array.from(got.bytes), converted: got.converted }).toEqual(c.want);
      expect(shell.calls.map((x) => x.args)).toEqual([{ id: 'a', section: 's', decoded: true }]);
    }
    expect(await desktopVault(new FakeShell().on('vault_load_audio', { reject: 'gone' })).audioBytes('a', 's')).toBeNull();
    const server = new FakeServer().on('GET /api/vault/audio', { status: 200, text: 'ab' });
    const got = await httpVault(server).audioBytes('a', 's');
    expect(got && { bytes: Array.from(got.bytes), converted: got.converted }).toEqual({ bytes: [97, 98], converted: false });
    expect(server.calls.map((x) => x.path)).toEqual(['/api/vault/audio?id=a&section=s']);
  });

  it('gives null for a refine record that is missing and fails when it cannot be read', async () => {
    const ok = new FakeServer().on('GET /api/vault/refine', { json: { data: '{"version":1}' } });
    expect(await httpVault(ok).loadRefine('a')).toBe('{"version":1}');
    const notText = new FakeServer().on('GET /api/vault/refine', { json: { data: 5 } });
    expect(await httpVault(notText).loadRefine('a')).toBeNull();
    const failed = new FakeServer().on('GET /api/vault/refine', { status: 400, json: { error: 'bad' } });
    await expect(httpVault(failed).loadRefine('a')).rejects.toThrow('bad');
  });

  it('pages with the query values that are set and maps a failure', async () => {
    const server = new FakeServer().on('GET /api/vault', { json: { items: [], next: null, total: 0 } });
    await httpVault(server).page({ q: 'café plan', after: null, limit: 30 });
    expect(server.calls[0].path).toBe('/api/vault?limit=30&q=caf%C3%A9%20plan');
    const failing = new FakeServer().on('GET /api/vault', { status: 400, json: { error: 'x' } });
    await expect(httpVault(failing).page({})).rejects.toThrow('x');
  });
});
