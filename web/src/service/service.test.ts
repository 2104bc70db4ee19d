import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeServer } from '../platform/testing/fakes';
import { ACCOUNT_WAIT_MS, AccountApi } from './account';
import type { Fetch } from './http';
import { agentGatewayUrl, discoverService, httpFormOf, readDoor } from './meeting';

const ACCOUNT = 'https://app.example.org/';

describe('account calls', () => {
  it('asks for a device code with the client id and reads the authorization', async () => {
    const s = new FakeServer().on('POST https://app.example.org/api/auth/device/code', {
      json: { device_code: 'dc', user_code: 'ABCD-EFGH', verification_uri: 'https://app.example.org/device', interval: 0.2, expires_in: 600 },
    });
    const auth = await new AccountApi(ACCOUNT, s.fetch, () => 1000).deviceCode();
    expect(s.calls[0].body).toEqual({ client_id: 'tavelle-ossler' });
    expect(s.calls[0].headers['Content-Type']).toBe('application/json');
    expect(auth).toEqual({ deviceCode: 'dc', userCode: 'ABCD-EFGH', verificationUri: 'https://app.example.org/device', verificationUriComplete: null, intervalMs: 1000, expiresAt: 601000 });
  });

  it.each([
    ['a failed status', (s: FakeServer) => s.on('POST https://app.example.org/api/auth/device/code', { status: 503, json: {} }), 'Device code request failed (503).'],
    ['no answer', (s: FakeServer) => ((s.failNetwork = true), s), 'Could not reach the account server at https://app.example.org/: The connection failed. Check that this computer is online, then try again.'],
  ])('maps a device code request with %s', async (_n, setup, text) => {
    const s = setup(new FakeServer());
    await expect(new AccountApi(ACCOUNT, s.fetch).deviceCode()).rejects.toThrow(text);
  });

  it('defaults the poll interval to 5 s', async () => {
    const s = new FakeServer().on('POST https://app.example.org/api/auth/device/code', { json: { device_code: 'd' } });
    expect((await new AccountApi(ACCOUNT, s.fetch).deviceCode()).intervalMs).toBe(5000);
  });

  it.each([
    [{ status: 200, json: { access_token: 'tok' } }, { kind: 'token', token: 'tok' }],
    [{ status: 400, json: { error: 'authorization_pending' } }, { kind: 'pending' }],
    [{ status: 400, json: { error: 'slow_down' } }, { kind: 'slowDown' }],
    [{ status: 400, json: { error: 'access_denied' } }, { kind: 'failed', message: 'The account holder denied this device.' }],
    [{ status: 400, json: { error: 'expired_token' } }, { kind: 'failed', message: 'The code expired. Start pairing again.' }],
    [{ status: 400, json: { error: 'invalid_grant' } }, { kind: 'failed', message: 'invalid_grant' }],
    [{ status: 502, text: '<html>' }, { kind: 'failed', message: 'Pairing status check failed (502).' }],
    [{ status: 200, json: { access_token: '' } }, { kind: 'failed', message: 'Pairing status check failed (200).' }],
  ])('classifies a token poll answer %j', async (reply, want) => {
    const s = new FakeServer().on('POST https://app.example.org/api/auth/device/token', reply);
    expect(await new AccountApi(ACCOUNT, s.fetch).deviceToken('dc')).toEqual(want);
    expect(s.calls[0].body).toEqual({ grant_type: 'urn:ietf:params:oauth:grant-type:device_code', device_code: 'dc', client_id: 'tavelle-ossler' });
  });

  it('sends the bearer token and no cookies with a token, cookies without one', async () => {
    const s = new FakeServer()
      .on('GET https://app.example.org/api/auth/token', { json: { token: 'short' } })
      .on('POST https://app.example.org/api/auth/update-user', { json: {} });
    const api = new AccountApi(ACCOUNT, s.fetch);
    expect(await api.userToken('secret')).toBe('short');
    await api.updateLocale('de', null);
    expect(s.calls[0].headers.Authorization).toBe('Bearer secret');
    expect(s.calls[1].headers.Authorization).toBeUndefined();
    expect(s.calls[1].body).toEqual({ locale: 'de' });
    expect(s.calls[1].keepalive).toBe(true);
  });

  it('builds the summons query and tolerates failures', async () => {
    const s = new FakeServer().on('GET https://app.example.org/api/ossler/summon?agents=claude-code%2Ccodex&only=agents', { json: { summon: null } });
    const api = new AccountApi(ACCOUNT, s.fetch);
    expect(await api.summon('t', ['claude-code', 'codex'], true)).toEqual({ summon: null });
    expect(await api.summon('t', [])).toBeNull(); // 404 from the fake
    await api.summonFailed('t', { sessionId: 'm1', detail: 'busy' });
    expect(s.calls[2].body).toEqual({ sessionId: 'm1', detail: 'busy' });
  });
});

describe('meeting service addresses', () => {
  it.each([
    ['the override', { json: { service: 'https://svc.example' } }, 'https://override.example/', 'https://override.example'],
    ['the discovery document', { json: { service: 'https://svc.example/' } }, null, 'https://svc.example'],
    ['the port address when discovery names no http address', { json: { service: 'javascript:alert(1)' } }, null, 'https://room.example:4500'],
    ['the port address when discovery names an address two readers read apart', { json: { service: 'https://svc.example\\@evil.example' } }, null, 'https://room.example:4500'],
    ['the one reading of what discovery names', { json: { service: 'HTTPS://0x7f.1:8443/api/' } }, null, 'https://127.0.0.1:8443/api'],
    ['the port address when discovery fails', { status: 500, json: {} }, null, 'https://room.example:4500'],
  ])('uses %s', async (_n, reply, override, want) => {
    const s = new FakeServer().on('GET https://room.example/.well-known/tavelle.json', reply);
    expect(await discoverService('https://room.example', override, s.fetch)).toBe(want);
  });

  it.each([
    ['https://svc.example/', 'm 1', 'wss://svc.example/api/agent/m%201'],
    ['http://127.0.0.1:4500', 'abc', 'ws://127.0.0.1:4500/api/agent/abc'],
  ])('gateway of %s', (service, id, want) => {
    expect(agentGatewayUrl(service, id)).toBe(want);
    expect(httpFormOf(want).startsWith('http')).toBe(true);
  });

  it.each([
    [{ status: 404, json: {} }, 'ended'],
    [{ json: { phase: 'ended' } }, 'ended'],
    [{ json: { phase: 'adjourned' } }, 'adjourned'],
    [{ json: { phase: 'live' } }, 'open'],
    [{ json: {} }, null],
    [{ status: 500, json: {} }, null],
  ])('door answer %j', async (reply, want) => {
    const s = new FakeServer().on('GET https://svc.example/api/session/m1/door', reply);
    expect(await readDoor('https://svc.example', 'm1', s.fetch)).toBe(want);
  });
});

describe('account calls end after their time limit', () => {
  afterEach(() => vi.useRealTimers());
  // A server that takes the request and never answers, and ignores the abort.
  const silent: Fetch = () => new Promise<Response>(() => undefined);
  const calls: [string, (a: AccountApi) => Promise<unknown>][] = [
    ['device code', (a) => a.deviceCode()],
    ['token poll', (a) => a.deviceToken('dc')],
    ['session', (a) => a.session('t')],
    ['user token', (a) => a.userToken('t')],
    ['sign-out', (a) => a.signOut('t')],
    ['summons', (a) => a.summon('t', [])],
    ['failed summons', (a) => a.summonFailed('t', { sessionId: 's', detail: 'd' })],
    ['sync token', (a) => a.syncToken('room', 't')],
  ];
  it.each(calls)('%s', async (_name, call) => {
    vi.useFakeTimers();
    let settled = false;
    const done = call(new AccountApi(ACCOUNT, silent)).then(
      () => undefined,
      () => undefined,
    );
    void done.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(ACCOUNT_WAIT_MS - 100);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(settled).toBe(true);
  });

  it('also when the answer began but its body never ends', async () => {
    vi.useFakeTimers();
    const body = new ReadableStream({ start: () => undefined });
    const stalled: Fetch = async () => new Response(body, { status: 200 });
    let settled = false;
    void new AccountApi(ACCOUNT, stalled).session('t').then((r) => {
      settled = true;
      expect(r).toBeNull();
    });
    await vi.advanceTimersByTimeAsync(ACCOUNT_WAIT_MS + 100);
    expect(settled).toBe(true);
  });
});
