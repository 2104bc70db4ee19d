import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlatformBridge } from './bridge';
import { LaunchOverrides } from './launch';
import { ADDRESS_STORAGE_KEYS, LocalAddressStore, addressReading } from './local-addresses';
import { FakeServer, FakeShell, fakeDeps } from './testing/fakes';
import type { LocalAddressKey, LocalAddresses } from './types';

const KEYS: LocalAddressKey[] = ['authUrl', 'serviceUrl', 'syncUrl', 'shareBase'];
const REFUSED = 'The Ossler cannot use this address. Enter a plain web address such as https://example.com, without a user name, blanks or backslashes.';

/** The program's side: the addresses it keeps, refusing what its reading refuses. */
class Program {
  kept: LocalAddresses = { authUrl: null, serviceUrl: null, syncUrl: null, shareBase: null };
  sets: Array<[string, string]> = [];
  failWrites = false;

  set(key: LocalAddressKey, value: string): string | null {
    this.sets.push([key, value]);
    if (this.failWrites) return 'Permission denied (os error 13)';
    if (!value.trim()) {
      this.kept = { ...this.kept, [key]: null };
      return null;
    }
    const reading = addressReading(key, value);
    if (!reading) return REFUSED;
    this.kept = { ...this.kept, [key]: reading };
    return null;
  }

  /** The window's transport. */
  shell(): FakeShell {
    return new FakeShell().on('local_addresses_get', () => ({ ...this.kept })).on('local_addresses_set', (a: Record<string, unknown>) => {
      const error = this.set(a.key as LocalAddressKey, a.value as string);
      return error ? { reject: error } : null;
    });
  }

  /** The browser view's routes. */
  server(): FakeServer {
    return new FakeServer().on('GET /api/local-addresses', () => ({ json: { ...this.kept } })).on('PUT /api/local-addresses', (c) => {
      const b = c.body as { key: LocalAddressKey; value: string };
      const error = this.set(b.key, b.value);
      return error ? { status: 400, json: { error } } : { json: { ok: true } };
    });
  }
}

function memoryStorage(values: Record<string, string> = {}) {
  const m = new Map(Object.entries(values));
  return {
    map: m,
    getItem: (k: string) => m.get(k) ?? null,
    removeItem: (k: string) => void m.delete(k),
  };
}

/** What a page served earlier on the view's port could have planted. */
const PLANTED = {
  'tavelle-auth-url': 'https://accounts.squatter.example',
  'tavelle-service-url': 'https://service.squatter.example',
  'tavelle-sync-url': 'wss://sync.squatter.example',
  'tavelle-share-base': 'https://share.squatter.example',
  'tavelle-theme': 'dark',
};

function rig(mode: 'desktop' | 'hosted' | 'browser', storage: ReturnType<typeof memoryStorage>, program = new Program()) {
  const bridge =
    mode === 'desktop'
      ? createPlatformBridge(fakeDeps('desktop', program.shell(), new FakeServer()))
      : createPlatformBridge(fakeDeps(mode, null, program.server()));
  const addresses = new LocalAddressStore(storage);
  const launch = new LaunchOverrides(addresses);
  const bridgeWithLaunch = Object.assign(bridge, { launchSettings: async () => null });
  return { program, addresses, launch, load: () => launch.load(bridgeWithLaunch) };
}

describe('addresses planted in a browser page’s storage', () => {
  it.each(['browser', 'hosted'] as const)('are neither used nor moved in %s mode, and are removed', async (mode) => {
    const storage = memoryStorage(PLANTED);
    const r = rig(mode, storage);
    r.program.kept = { ...r.program.kept, syncUrl: 'wss://sync.mine.example' };
    await r.load();
    for (const k of KEYS.filter((k) => k !== 'syncUrl')) expect(r.addresses.read(k)).toBe('');
    expect(r.addresses.read('syncUrl')).toBe('wss://sync.mine.example');
    expect(r.launch.accountUrl()).toBeNull();
    expect(r.launch.serviceUrl()).toBeNull();
    expect(r.program.sets).toEqual([]);
    // The page's other keys are its own and stay.
    expect([...storage.map.keys()]).toEqual(['tavelle-theme']);
  });
});

describe('the window’s one-time move', () => {
  it('moves what its own storage holds while the program holds none, and removes it there', async () => {
    const storage = memoryStorage({
      'tavelle-auth-url': ' https://accounts.mine.example/ ',
      'tavelle-sync-url': 'wss://sync.mine.example',
      // Not an address the page would have used: dropped, not moved.
      'tavelle-service-url': 'https://user@meet.example',
      'tavelle-share-base': '   ',
    });
    const r = rig('desktop', storage);
    await r.load();
    expect(r.program.sets).toEqual([
      ['authUrl', 'https://accounts.mine.example/'],
      ['syncUrl', 'wss://sync.mine.example'],
    ]);
    expect(r.addresses.get()).toEqual({ authUrl: 'https://accounts.mine.example', serviceUrl: null, syncUrl: 'wss://sync.mine.example', shareBase: null });
    expect(r.launch.accountUrl()).toBe('https://accounts.mine.example');
    // Only the blank entry, which holds nothing, is left as it was.
    expect([...storage.map.keys()]).toEqual(['tavelle-share-base']);
    // The next start finds the program's values and moves nothing again.
    await rig('desktop', memoryStorage(), r.program).load();
    expect(r.program.sets).toHaveLength(2);
  });

  it('moves nothing while the program holds a value, and leaves the storage as it is', async () => {
    const storage = memoryStorage({ 'tavelle-sync-url': 'wss://old.example' });
    const program = new Program();
    program.kept = { ...program.kept, shareBase: 'https://share.mine.example' };
    const r = rig('desktop', storage, program);
    await r.load();
    expect(program.sets).toEqual([]);
    expect(r.addresses.read('syncUrl')).toBe('');
    expect(storage.map.get('tavelle-sync-url')).toBe('wss://old.example');
  });

  it('keeps a value the program could not write, for the next start', async () => {
    const storage = memoryStorage({ 'tavelle-auth-url': 'https://accounts.mine.example' });
    const program = new Program();
    program.failWrites = true;
    const r = rig('desktop', storage, program);
    await r.load();
    expect(r.addresses.read('authUrl')).toBe('');
    expect(storage.map.get('tavelle-auth-url')).toBe('https://accounts.mine.example');
    program.failWrites = false;
    await rig('desktop', storage, program).load();
    expect(program.kept.authUrl).toBe('https://accounts.mine.example');
    expect(storage.map.size).toBe(0);
  });

  it('moves nothing when the program’s values cannot be read', async () => {
    const storage = memoryStorage({ [ADDRESS_STORAGE_KEYS.syncUrl]: 'wss://sync.mine.example' });
    const shell = new FakeShell().on('local_addresses_get', { reject: 'no answer' });
    const addresses = new LocalAddressStore(storage);
    await addresses.load(createPlatformBridge(fakeDeps('desktop', shell, new FakeServer())));
    expect(shell.calls.map((c) => c.cmd)).toEqual(['local_addresses_get', 'local_addresses_get']);
    expect(storage.map.size).toBe(1);
  });
});

describe('setting an address', () => {
  it.each(['desktop', 'browser'] as const)('goes to the program and is read back in %s mode; a refusal keeps the value held', async (mode) => {
    const r = rig(mode, memoryStorage());
    await r.load();
    const seen: string[] = [];
    r.addresses.subscribe(() => seen.push(r.addresses.read('syncUrl')));
    await r.addresses.set('syncUrl', '  wss://Sync.Example.test/ ');
    expect(r.program.sets.at(-1)).toEqual(['syncUrl', 'wss://Sync.Example.test/']);
    expect(r.addresses.read('syncUrl')).toBe('wss://sync.example.test');
    await expect(r.addresses.set('syncUrl', 'https://sync.example.test')).rejects.toThrow(REFUSED);
    expect(r.addresses.read('syncUrl')).toBe('wss://sync.example.test');
    await r.addresses.set('syncUrl', '');
    expect(r.addresses.read('syncUrl')).toBe('');
    expect(seen).toEqual(['wss://sync.example.test', '']);
  });

  it('writes one at a time in the order asked, so the last value typed is the one kept', async () => {
    const program = new Program();
    const order: string[] = [];
    let release: () => void = () => {};
    const slow = new Promise<void>((ok) => (release = ok));
    const shell = program.shell().on('local_addresses_set', async (a: Record<string, unknown>) => {
      order.push(`start ${a.value}`);
      if (a.value === 'https://a.example') await slow;
      program.set(a.key as LocalAddressKey, a.value as string);
      order.push(`end ${a.value}`);
      return null;
    });
    const addresses = new LocalAddressStore(memoryStorage());
    await addresses.load(createPlatformBridge(fakeDeps('desktop', shell, new FakeServer())));
    const first = addresses.set('serviceUrl', 'https://a.example');
    const second = addresses.set('serviceUrl', 'https://ab.example');
    await Promise.resolve();
    release();
    await Promise.all([first, second]);
    expect(order).toEqual(['start https://a.example', 'end https://a.example', 'start https://ab.example', 'end https://ab.example']);
    expect(addresses.read('serviceUrl')).toBe('https://ab.example');
  });

  describe('with a program that takes a write and never answers it', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it('gives that write up with the plain reason, so the next one still goes out', async () => {
      const program = new Program();
      const server = program.server();
      const addresses = new LocalAddressStore(memoryStorage());
      await addresses.load(createPlatformBridge(fakeDeps('browser', null, server)));
      vi.useFakeTimers();
      server.hangs = true;
      let first = 'waiting';
      void addresses.set('serviceUrl', 'https://a.example').then(
        () => (first = 'written'),
        (e: unknown) => (first = e instanceof Error ? e.message : String(e)),
      );
      await vi.advanceTimersByTimeAsync(60_000);
      server.hangs = false;
      let second = 'waiting';
      void addresses.set('serviceUrl', 'https://b.example').then(() => (second = 'written'));
      await vi.advanceTimersByTimeAsync(1_000);
      expect(first).toBe('The Ossler did not answer.');
      expect(second).toBe('written');
      expect(addresses.read('serviceUrl')).toBe('https://b.example');
    });
  });

  it('reads them again when the page regains the focus (the other view may have changed them)', async () => {
    const program = new Program();
    const target = new EventTarget();
    const addresses = new LocalAddressStore(memoryStorage(), target as unknown as Window);
    await addresses.load(createPlatformBridge(fakeDeps('browser', null, program.server())));
    program.kept = { ...program.kept, shareBase: 'https://share.mine.example' };
    target.dispatchEvent(new Event('focus'));
    await new Promise((ok) => setTimeout(ok, 0));
    expect(addresses.read('shareBase')).toBe('https://share.mine.example');
  });
});

describe('the reading of each address', () => {
  it.each([
    ['syncUrl', 'WSS://Sync.Example:443/', 'wss://sync.example'],
    ['syncUrl', 'ws://127.0.0.1:9', 'ws://127.0.0.1:9'],
    ['syncUrl', 'https://sync.example', null],
    ['syncUrl', 'wss://u@sync.example', null],
    ['authUrl', 'https://a.example/', 'https://a.example'],
    ['authUrl', 'wss://a.example', null],
    ['shareBase', 'javascript:alert(1)', null],
  ] as const)('%s %s', (key, text, want) => {
    expect(addressReading(key, text)).toBe(want);
  });
});
