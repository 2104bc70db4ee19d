import { describe, expect, it } from 'vitest';
import table from '../../../tests/addresses/tricky.json';
import { mayCarrySecret, readAddress, webAddress, webOrigin } from './addresses';
import { BUILT_IN } from './build-settings';
import { accountLink, DeploymentStore, pageAccountOrigin, resolveAddresses } from './deployment';
import { LaunchOverrides, cleanAddress } from './launch';
import type { DeploymentRecord, LaunchRecord, LocalAddressKey } from './types';

describe('the one reading of an address', () => {
  it('agrees with the desktop’s on every address of the shared table', () => {
    const fill = (v: string) => v.replaceAll('{sp}', '4500').replaceAll('{xp}', '47001');
    for (const c of table.cases) {
      expect(readAddress(fill(c.address))?.href ?? null, `${c.why}: ${JSON.stringify(c.address)}`).toBe(c.href === null ? null : fill(c.href));
    }
  });

  it.each([
    ['https://Svc.Example:443/api//', 'https://svc.example/api', 'https://svc.example'],
    [' http://127.0.0.1:4500/ ', 'http://127.0.0.1:4500', 'http://127.0.0.1:4500'],
    ['https://svc.example/a?b=/', 'https://svc.example/a?b=/', 'https://svc.example'],
    ['https://user@svc.example', null, null],
    [5, null, null],
  ])('%j as a base and as an origin', (text, base, origin) => {
    expect(webAddress(text)).toBe(base);
    expect(webOrigin(text)).toBe(origin);
  });
});

describe('service addresses', () => {
  it.each([
    ['https://app.example.org/x#/s', 'https://app.example.org'],
    ['http://team.example.org:8080/', 'http://team.example.org:8080'],
    ['http://127.0.0.1:4546/', BUILT_IN.accountPages],
    ['http://localhost/', BUILT_IN.accountPages],
    ['http://[::1]:9/', BUILT_IN.accountPages],
    ['http://ossler.localhost/index.html', BUILT_IN.accountPages],
    ['ossler://app/index.html', BUILT_IN.accountPages],
    ['not a url', BUILT_IN.accountPages],
  ])('page account origin of %s', (href, want) => {
    expect(pageAccountOrigin(href)).toBe(want);
  });

  const base = { meet: 'M', app: 'A', service: 'S' };
  it.each([
    ['no record', null, base],
    ['an announced record', { accountPages: 'a2', room: 'm2', service: 's2', announced: true }, { meet: 'm2', app: 'a2', service: 's2' }],
    ['a record not announced', { accountPages: 'a2', room: 'm2', service: 's2', announced: false }, { meet: 'M', app: 'a2', service: 'S' }],
  ])('addresses with %s', (_n, record, want) => {
    expect(resolveAddresses(record, base)).toEqual(want);
  });

  it('keeps the record of the later read when an earlier one answers after it, and an answer when a later read fails', async () => {
    const reads: Array<{ ok: (r: DeploymentRecord) => void; fail: (e: Error) => void }> = [];
    const bridge = { deploymentGet: () => new Promise<DeploymentRecord>((ok, fail) => void reads.push({ ok, fail })) };
    const store = new DeploymentStore();
    const record = (name: string): DeploymentRecord => ({ accountPages: `https://${name}.example`, room: `https://room.${name}.example`, service: `https://svc.${name}.example`, announced: true });
    const first = store.refresh(bridge);
    const second = store.refresh(bridge);
    reads[1].ok(record('new'));
    await second;
    reads[0].ok(record('old'));
    await first;
    expect(store.current().service).toBe('https://svc.new.example');
    const third = store.refresh(bridge);
    const fourth = store.refresh(bridge);
    reads[3].fail(new Error('The Ossler did not answer.'));
    await fourth;
    reads[2].ok(record('newer'));
    await third;
    expect(store.current().service).toBe('https://svc.newer.example');
  });

  it('joins account links without a double slash', () => {
    expect(accountLink('https://a.example/', '/profile')).toBe('https://a.example/profile');
  });
});

describe('launch overrides', () => {
  /** The addresses the program keeps, as the overrides read them. */
  function kept(values: Partial<Record<LocalAddressKey, string>>) {
    return { read: (k: LocalAddressKey) => values[k] ?? '', load: async () => {} };
  }
  const bridge = (launch: LaunchRecord | null) => ({
    mode: 'desktop' as const,
    launchSettings: async () => launch,
    localAddressesGet: async () => null,
    localAddressesSet: async () => {},
  });

  it.each([
    ['  https://a.example/// ', 'https://a.example'],
    ['   ', null],
    [5, null],
  ])('cleans %j', (v, want) => {
    expect(cleanAddress(v)).toBe(want);
  });

  it('prefers the launch value, else the address the user set, and reports fixed keys', async () => {
    const lo = new LaunchOverrides(kept({ authUrl: 'https://local.example/', serviceUrl: 'https://set.example' }));
    await lo.load(bridge({ accountUrl: null, serviceUrl: 'https://svc.example/', vaultDir: ' /v ', dataDir: null }));
    expect(lo.accountUrl()).toBe('https://local.example');
    expect(lo.serviceUrl()).toBe('https://svc.example');
    expect(lo.fixed('serviceUrl')).toEqual({ value: 'https://svc.example', variable: 'TAVELLE_OSSLER_SERVICE_URL' });
    expect(lo.fixed('authUrl')).toBeNull();
    expect(lo.fixed('syncUrl')).toBeNull();
    expect(lo.fixedField('vaultDir')).toEqual({ value: '/v', variable: 'TAVELLE_OSSLER_VAULT_DIR' });
  });

  it('reads an address in its one reading; one that could be read as two hosts counts as unset', async () => {
    const lo = new LaunchOverrides(kept({ authUrl: 'http://127.0.0.1:4546\\@evil.example', serviceUrl: 'HTTPS://Svc.Example:443/' }));
    await lo.load(bridge(null));
    expect(lo.accountUrl()).toBeNull();
    expect(lo.serviceUrl()).toBe('https://svc.example');
  });

  it('holds all null when the launch record cannot be read', async () => {
    const lo = new LaunchOverrides(kept({}));
    await lo.load(bridge(null));
    expect(lo.current()).toEqual({ accountUrl: null, serviceUrl: null, vaultDir: null, dataDir: null });
    expect(lo.accountUrl()).toBeNull();
  });
});

describe('where a secret may travel', () => {
  it.each([
    ['wss://sync.example.com/rooms', true],
    ['https://sync.example.com', true],
    ['ws://127.0.0.1:1234', true],
    ['ws://127.8.0.1:1234', true],
    ['ws://localhost:1234', true],
    ['ws://LOCALHOST:1234', true],
    ['ws://[::1]:1234', true],
    ['http://localhost', true],
    ['ws://sync.example.com', false],
    ['http://192.0.2.2:1234', false],
    ['ws://127.0.0.1.example.com', false],
    ['ws://localhost.example.com', false],
    ['ws://[::ffff:c000:202]', false],
    ['ftp://localhost', false],
    ['not an address', false],
    ['', false],
  ])('%s: %s', (address, ok) => {
    expect(mayCarrySecret(address)).toBe(ok);
  });
});
