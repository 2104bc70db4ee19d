import { describe, expect, it } from 'vitest';
import { FakeServer } from '../../../platform/testing/fakes';
import type { BridgeRecord, StoredPairing } from '../../../platform/types';
import { ManualTimers, settle } from '../testing';
import { accountOf, PairingStore } from './store';
import { AccountToken, MemoryEntries } from './token';

const ACCOUNT = 'https://account.example';

interface RigOptions {
  mode?: 'desktop' | 'browser';
  launchAccount?: string | null;
  localAccount?: string | null;
  /** What the back end keeps from an earlier run (or keeps now, as another page left it; undefined: the read failed). */
  stored?: StoredPairing | null | (() => StoredPairing | null | undefined);
  /** The back end refuses the hand-over with this text. */
  refuse?: string;
  /** Each hand-over waits until the test finishes it; the back end then keeps its record. */
  held?: boolean;
}

function rig(o: RigOptions = {}) {
  const server = new FakeServer();
  const timers = new ManualTimers();
  let now = 1_000_000;
  const pushed: BridgeRecord[] = [];
  const waiting: Array<() => void> = [];
  let kept: BridgeRecord | null = null;
  let storedReads = 0;
  const opened: string[] = [];
  const entries = new MemoryEntries();
  const launch = {
    current: () => ({ accountUrl: o.launchAccount ?? null, serviceUrl: null, vaultDir: null, dataDir: null }),
    accountUrl: () => o.launchAccount ?? o.localAccount ?? ACCOUNT,
    serviceUrl: () => 'https://svc.example',
  };
  let deploymentReads = 0;
  const tab = { location: { href: '' }, closed: false, close() { this.closed = true; } };
  const store = new PairingStore({
    bridge: {
      mode: o.mode ?? 'desktop',
      inDesktopShell: (o.mode ?? 'desktop') !== 'browser',
      agentBridgeSet: async (r: BridgeRecord) => {
        pushed.push(r);
        if (o.held) await new Promise<void>((done) => waiting.push(done));
        if (o.refuse) throw new Error(o.refuse);
        kept = r;
      },
      agentBridgeGet: async () => (storedReads++, typeof o.stored === 'function' ? o.stored() : (o.stored ?? null)),
      openUrl: async (u: string) => void opened.push(u),
      deploymentGet: async () => ({ accountPages: ACCOUNT, room: '', service: '', announced: false }),
    },
    launch,
    deployment: { refresh: async () => ((deploymentReads++, {}) as never) },
    fetch: server.fetch,
    timers,
    now: () => now,
    openTab: () => tab as unknown as Window,
    token: new AccountToken(entries, () => o.launchAccount ?? null),
  });
  const posts = (path: string) => server.calls.filter((c) => c.path === `${ACCOUNT}${path}`);
  return {
    server, timers, store, pushed, opened, entries, tab, posts, waiting,
    kept: () => kept,
    advance: (ms: number) => void (now += ms),
    deploymentReads: () => deploymentReads,
    storedReads: () => storedReads,
  };
}

const code = (over: Record<string, unknown> = {}) => ({
  json: { device_code: 'dev-1', user_code: 'WDJB-MJHT', verification_uri: `${ACCOUNT}/device`, verification_uri_complete: `${ACCOUNT}/device?code=WDJB-MJHT`, interval: 2, expires_in: 600, ...over },
});

/** Lets the flow reach its next wait. */
async function toWait(r: ReturnType<typeof rig>) {
  await settle(30);
  expect(r.timers.pending.size).toBe(1);
}

describe('device pairing', () => {
  it('pairs: shows the code, opens the approval page, polls until approved, stores the token and hands it over', async () => {
    const r = rig();
    let polls = 0;
    r.server
      .on(`POST ${ACCOUNT}/api/auth/device/code`, code())
      .on(`POST ${ACCOUNT}/api/auth/device/token`, () => (++polls < 2 ? { status: 400, json: { error: 'authorization_pending' } } : { json: { access_token: 'tok-1' } }))
      .on(`GET ${ACCOUNT}/api/auth/get-session`, { json: { user: { id: 'u1', name: 'Ada', email: 'ada@example.org', image: '/img/a.png', paint: 7 } } });
    const flow = r.store.start();
    await toWait(r);
    expect(r.store.get().pending).toMatchObject({ userCode: 'WDJB-MJHT', intervalMs: 2000 });
    expect(r.opened).toEqual([`${ACCOUNT}/device?code=WDJB-MJHT`]);
    expect(r.posts('/api/auth/device/code')[0].body).toEqual({ client_id: 'tavelle-ossler' });
    r.timers.fire();
    await toWait(r);
    r.timers.fire();
    await flow;
    await settle(30);
    expect(r.posts('/api/auth/device/token')[0].body).toEqual({ grant_type: 'urn:ietf:params:oauth:grant-type:device_code', device_code: 'dev-1', client_id: 'tavelle-ossler' });
    expect(r.store.get()).toMatchObject({ paired: true, pending: null, error: null, account: { sub: 'u1', name: 'Ada', image: `${ACCOUNT}/img/a.png`, paint: 7 } });
    expect(r.pushed.at(-1)).toEqual({ authUrl: ACCOUNT, accountToken: 'tok-1', serviceUrl: 'https://svc.example', start: false });
    expect(r.server.calls.find((c) => c.path.endsWith('/get-session'))?.headers.Authorization).toBe('Bearer tok-1');
  });

  it('"slow_down" twice raises the interval by 10 seconds in total', async () => {
    const r = rig();
    const replies = [{ error: 'slow_down' }, { error: 'slow_down' }, { error: 'authorization_pending' }];
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code({ interval: 3 })).on(`POST ${ACCOUNT}/api/auth/device/token`, () => ({ status: 400, json: replies.shift() ?? { error: 'access_denied' } }));
    const flow = r.store.start();
    const seen: number[] = [];
    for (let i = 0; i < 4; i++) {
      await toWait(r);
      seen.push(...r.timers.delays());
      r.timers.fire();
    }
    await flow;
    expect(seen).toEqual([3000, 8000, 13000, 13000]);
    expect(r.store.get()).toMatchObject({ pending: null, paired: false, error: 'The account holder denied this device.' });
  });

  const failures: Array<[string, Record<string, unknown>, number, string]> = [
    ['expired code', { error: 'expired_token' }, 400, 'The code expired. Start pairing again.'],
    ['another error names itself', { error: 'invalid_client' }, 400, 'invalid_client'],
    ['no error field', {}, 502, 'Pairing status check failed (502).'],
  ];
  it.each(failures)('a poll that fails: %s', async (_n, body, status, message) => {
    const r = rig();
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code()).on(`POST ${ACCOUNT}/api/auth/device/token`, { status, json: body });
    const flow = r.store.start();
    await toWait(r);
    r.timers.fire();
    await flow;
    expect(r.store.get()).toMatchObject({ pending: null, error: message });
  });

  it('a token poll that cannot reach the server polls again, less often, until the code expires', async () => {
    const r = rig();
    let down = true;
    r.server
      .on(`POST ${ACCOUNT}/api/auth/device/code`, code({ interval: 2, expires_in: 60 }))
      .on(`POST ${ACCOUNT}/api/auth/device/token`, () => {
        if (down) throw new TypeError('Failed to fetch');
        return { json: { access_token: 'tok-2' } };
      })
      .on(`GET ${ACCOUNT}/api/auth/get-session`, { json: { user: { id: 'u1', name: 'Ada', email: 'ada@example.org' } } });
    const flow = r.store.start();
    const seen: number[] = [];
    for (let i = 0; i < 2; i++) {
      await toWait(r);
      seen.push(...r.timers.delays());
      r.timers.fire();
    }
    await toWait(r);
    seen.push(...r.timers.delays());
    expect(seen).toEqual([2000, 4000, 8000]);
    expect(r.store.get()).toMatchObject({ pending: { userCode: 'WDJB-MJHT' }, error: null });
    down = false;
    r.timers.fire();
    await flow;
    await settle(30);
    expect(r.store.get()).toMatchObject({ paired: true, pending: null, error: null });

    // Still unreachable when the code runs out: the reason shown is the unreachable server.
    const t = rig();
    t.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code({ interval: 2, expires_in: 5 }));
    const failed = t.store.start();
    await toWait(t);
    t.server.failNetwork = true;
    t.timers.fire();
    await toWait(t);
    t.advance(6000);
    t.timers.fire();
    await failed;
    expect(t.store.get()).toMatchObject({ pending: null, error: `Could not reach the account server at ${ACCOUNT}: The connection failed. Check that this computer is online, then try again.` });
  });

  it('a code request that fails or cannot reach the server says so', async () => {
    const r = rig();
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, { status: 503, json: {} });
    await r.store.start();
    expect(r.store.get().error).toBe('Device code request failed (503).');
    r.server.failNetwork = true;
    await r.store.start();
    expect(r.store.get().error).toBe(`Could not reach the account server at ${ACCOUNT}: The connection failed. Check that this computer is online, then try again.`);
  });

  it('an approval address that is not a web address is never opened', async () => {
    const r = rig();
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code({ verification_uri: 'javascript:alert(1)', verification_uri_complete: 'file:///etc/passwd' }));
    await r.store.start();
    expect(r.opened).toEqual([]);
    expect(r.store.get()).toMatchObject({ pending: null, error: 'The account server sent an approval address that is not a web address.' });
    const t = rig();
    t.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code({ verification_uri_complete: 'javascript:alert(1)' }));
    void t.store.start();
    await toWait(t);
    expect(t.opened).toEqual([`${ACCOUNT}/device`]);
    // An address that another reader could take for another host is not opened either.
    const u = rig();
    u.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code({ verification_uri: 'https://evil.example\\@app.example/device', verification_uri_complete: 'https://app.example@evil.example/device' }));
    await u.store.start();
    expect(u.opened).toEqual([]);
    expect(u.store.get().error).toBe('The account server sent an approval address that is not a web address.');
  });

  it('a code past its expiry fails before the next poll', async () => {
    const r = rig();
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code({ expires_in: 5 })).on(`POST ${ACCOUNT}/api/auth/device/token`, { status: 400, json: { error: 'authorization_pending' } });
    const flow = r.store.start();
    await toWait(r);
    r.timers.fire();
    await toWait(r);
    r.advance(6000);
    r.timers.fire();
    await flow;
    expect(r.store.get().error).toBe('The code expired. Start pairing again.');
  });

  it('cancelling during the wait ends the flow without a token request and shows nothing', async () => {
    const r = rig({ mode: 'browser' });
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code());
    const flow = r.store.start();
    await toWait(r);
    expect(r.tab.location.href).toBe(`${ACCOUNT}/device?code=WDJB-MJHT`);
    r.store.cancel();
    await flow;
    expect(r.posts('/api/auth/device/token')).toEqual([]);
    expect(r.store.get()).toMatchObject({ pending: null, error: null, paired: false });
    expect(r.tab.closed).toBe(true);
    expect(r.timers.pending.size).toBe(0);
  });

  it('a second start while one runs does nothing', async () => {
    const r = rig();
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code());
    void r.store.start();
    void r.store.start();
    await toWait(r);
    expect(r.posts('/api/auth/device/code')).toHaveLength(1);
  });
});

describe('account token', () => {
  it('a token issued by another account address is not sent anywhere and reads as not paired', async () => {
    const r = rig({ localAccount: 'https://other.example' });
    r.entries.set('tavelle-account-token', 'tok-old');
    r.entries.set('tavelle-account-token:issuer', ACCOUNT);
    r.store.subscribe(() => {});
    await settle(30);
    expect(r.store.get()).toMatchObject({ paired: false, account: null });
    await r.store.pushBridgeConfig({ start: true });
    expect(r.pushed.at(-1)).toMatchObject({ authUrl: 'https://other.example', accountToken: '', start: true });
    await r.store.unpair();
    expect(r.server.calls).toEqual([]);
    expect(await r.store.userToken()).toBeNull();
  });

  it('a token without an issuer is adopted by the current address', () => {
    const entries = new MemoryEntries();
    const t = new AccountToken(entries, () => null);
    entries.set('tavelle-account-token', 'tok');
    expect(t.current(ACCOUNT)).toBe('tok');
    expect(entries.get('tavelle-account-token:issuer')).toBe(ACCOUNT);
    expect(t.current('https://b.example')).toBeNull();
  });

  it('a launch-fixed account address keeps entries of its own', () => {
    const entries = new MemoryEntries();
    new AccountToken(entries, () => ACCOUNT).store('tok', ACCOUNT);
    expect(entries.get(`tavelle-account-token@${ACCOUNT}`)).toBe('tok');
    expect(entries.get(`tavelle-account-token@${ACCOUNT}:issuer`)).toBe(ACCOUNT);
    expect(entries.get('tavelle-account-token')).toBeNull();
  });
});

describe('the pairing kept by the back end', () => {
  it('a page started again takes the stored token and its issuer, and hands the same pairing back', async () => {
    const r = rig({ stored: { authUrl: ACCOUNT, accountToken: 'tok-kept' } });
    r.server.on(`GET ${ACCOUNT}/api/auth/get-session`, { json: { user: { id: 'u1', name: 'Ada', email: 'ada@example.org' } } });
    await r.store.pushBridgeConfig({ start: true });
    expect(r.store.token()).toBe('tok-kept');
    expect(r.entries.get('tavelle-account-token:issuer')).toBe(ACCOUNT);
    expect(r.pushed).toEqual([{ authUrl: ACCOUNT, accountToken: 'tok-kept', serviceUrl: 'https://svc.example', start: true }]);
    r.store.subscribe(() => {});
    await settle(30);
    expect(r.store.get()).toMatchObject({ paired: true, account: { name: 'Ada' } });
    // Only the start reads it back; later pushes hand over what the page holds.
    r.store.subscribe(() => {});
    await r.store.pushBridgeConfig();
    expect(r.storedReads()).toBe(1);
  });

  it('a stored token of another account address is kept but not used', async () => {
    const r = rig({ localAccount: 'https://other.example', stored: { authUrl: ACCOUNT, accountToken: 'tok-kept' } });
    await r.store.pushBridgeConfig({ start: true });
    expect(r.store.token()).toBeNull();
    expect(r.pushed.at(-1)).toMatchObject({ authUrl: 'https://other.example', accountToken: '', start: true });
  });

  it('a page that holds a token does not ask', async () => {
    const held = rig({ stored: { authUrl: ACCOUNT, accountToken: 'tok-kept' } });
    held.entries.set('tavelle-account-token', 'tok-page');
    await held.store.pushBridgeConfig({ start: true });
    expect(held.storedReads()).toBe(0);
    expect(held.pushed.at(-1)?.accountToken).toBe('tok-page');
  });

  it('a browser page that was reloaded takes the stored pairing back too', async () => {
    const r = rig({ mode: 'browser', stored: { authUrl: ACCOUNT, accountToken: 'tok-kept' } });
    await r.store.pushBridgeConfig({ start: true });
    expect(r.storedReads()).toBe(1);
    expect(r.store.token()).toBe('tok-kept');
    expect(r.pushed).toEqual([{ authUrl: ACCOUNT, accountToken: 'tok-kept', serviceUrl: 'https://svc.example', start: true }]);
  });

  it('a hand-over asked for while the keychain still reads the kept pairing waits for it, so it does not hand over an empty token', async () => {
    let answer: () => void = () => {};
    const reading = new Promise<StoredPairing>((ok) => (answer = () => ok({ authUrl: ACCOUNT, accountToken: 'tok-kept' })));
    const r = rig({ stored: () => reading as unknown as StoredPairing });
    const start = r.store.pushBridgeConfig({ start: true });
    // The page runs meanwhile: a new service address goes to the back end.
    const changed = r.store.pushBridgeConfig();
    await settle(20);
    expect(r.pushed.filter((p) => p.accountToken === '')).toEqual([]);
    answer();
    await Promise.all([start, changed]);
    expect(r.pushed.map((p) => p.accountToken)).toEqual(['tok-kept', 'tok-kept']);
    expect(r.kept()?.accountToken).toBe('tok-kept');
  });
});

describe('session check and unpair', () => {
  it('a session check that answers without a user unpairs and tells the account service to sign out', async () => {
    const r = rig();
    r.entries.set('tavelle-account-token', 'tok-1');
    r.server.on(`GET ${ACCOUNT}/api/auth/get-session`, { json: { session: null } }).on(`POST ${ACCOUNT}/api/auth/sign-out`, { json: {} });
    r.store.subscribe(() => {});
    await settle(40);
    expect(r.store.get()).toMatchObject({ paired: false, account: null });
    const out = r.posts('/api/auth/sign-out');
    expect(out).toHaveLength(1);
    expect(out[0].headers.Authorization).toBe('Bearer tok-1');
    expect(out[0].body).toEqual({});
    expect(r.pushed.at(-1)?.accountToken).toBe('');
  });

  it('an account server that does not answer leaves the pairing in place, silent', async () => {
    const r = rig();
    r.entries.set('tavelle-account-token', 'tok-1');
    r.server.on(`GET ${ACCOUNT}/api/auth/get-session`, { status: 500, json: {} });
    r.store.subscribe(() => {});
    await settle(30);
    expect(r.store.get()).toMatchObject({ paired: true, account: null });
  });

  // The program runs each hand-over as a task of its own, in no set order: what it finishes
  // last is the pairing it keeps in the keychain.
  it('unpairing while an earlier hand-over is on its way leaves the program without the token, whichever it finishes first', async () => {
    const r = rig({ held: true });
    r.entries.set('tavelle-account-token', 'tok-1');
    r.server.on(`POST ${ACCOUNT}/api/auth/sign-out`, { json: {} });
    const retry = r.store.pushBridgeConfig();
    const unpair = r.store.unpair();
    for (;;) {
      await settle(30);
      if (r.waiting.length === 0) break;
      for (const finish of r.waiting.splice(0).reverse()) finish();
    }
    await Promise.all([retry, unpair]);
    expect(r.pushed.map((p) => p.accountToken)).toEqual(['tok-1', '']);
    expect(r.kept()?.accountToken).toBe('');
  });

  it('a failed sign-out still unpairs', async () => {
    const r = rig();
    r.entries.set('tavelle-account-token', 'tok-1');
    r.server.on(`GET ${ACCOUNT}/api/auth/get-session`, { json: { user: { id: 'u', email: 'a@b.c' } } });
    r.store.subscribe(() => {});
    await settle(30);
    expect(r.store.get().account?.name).toBe('a@b.c');
    r.server.failNetwork = true;
    await r.store.unpair();
    expect(r.store.get()).toMatchObject({ paired: false, account: null, error: null });
    expect(r.entries.get('tavelle-account-token')).toBeNull();
  });

  it('watchers run once when the token changes at a push, and not after they unregister', async () => {
    const r = rig();
    r.entries.set('tavelle-account-token', 'tok-1');
    const ran: string[] = [];
    r.store.watch('tok-1', () => ran.push('a'));
    const off = r.store.watch('tok-1', () => ran.push('b'));
    await r.store.pushBridgeConfig();
    expect(ran).toEqual([]);
    off();
    r.entries.remove('tavelle-account-token');
    await r.store.pushBridgeConfig();
    await r.store.pushBridgeConfig();
    expect(ran).toEqual(['a']);
  });

  it('a hand-over the back end refuses is kept as the reason to retry, and the deployment is still read', async () => {
    const keychain: { refuse?: string } = { refuse: 'The keychain is locked.' };
    const r = rig(keychain);
    await r.store.pushBridgeConfig();
    expect(r.pushed).toHaveLength(1);
    expect(r.store.get().keepFailed).toBe('The keychain is locked.');
    expect(r.deploymentReads()).toBe(1);
    // The retry the views offer hands it over again; once kept, the reason goes.
    delete keychain.refuse;
    await r.store.pushBridgeConfig();
    expect(r.store.get().keepFailed).toBeNull();
  });

  it('in browser mode pairing and unpairing reach the back end, so a reload keeps what the page last did', async () => {
    const r = rig({ mode: 'browser' });
    r.server.on(`POST ${ACCOUNT}/api/auth/device/code`, code()).on(`POST ${ACCOUNT}/api/auth/device/token`, { json: { access_token: 'tok-b' } });
    const run = r.store.start();
    await toWait(r);
    r.timers.fire();
    await run;
    expect(r.pushed.at(-1)).toMatchObject({ accountToken: 'tok-b', start: false });
    await r.store.unpair();
    expect(r.pushed.at(-1)).toMatchObject({ accountToken: '', start: false });
    expect(r.deploymentReads()).toBe(2);
  });
});

describe('account record', () => {
  const cases: Array<[string, Record<string, unknown>, unknown]> = [
    ['no user', {}, null],
    ['name falls back to the e-mail', { user: { id: 'u', name: ' ', email: 'e@x.y' } }, { sub: 'u', name: 'e@x.y', email: 'e@x.y' }],
    ['paint outside 0..35 is dropped', { user: { id: 'u', name: 'A', paint: 36 } }, { sub: 'u', name: 'A', email: '' }],
    ['a fractional paint is dropped', { user: { id: 'u', name: 'A', paint: 2.5 } }, { sub: 'u', name: 'A', email: '' }],
    ['an absolute image stays', { user: { id: 'u', name: 'A', image: 'https://cdn.example/p.png', paint: 0 } }, { sub: 'u', name: 'A', email: '', image: 'https://cdn.example/p.png', paint: 0 }],
  ];
  it.each(cases)('%s', (_n, reply, out) => expect(accountOf(reply, ACCOUNT)).toEqual(out));
});

describe('one pairing for the window and the browser tabs', () => {
  /** A window whose focus and visibility the test drives. */
  function fakeWindow() {
    const on = new Map<string, () => void>();
    const doc = { visibilityState: 'visible' as DocumentVisibilityState, addEventListener: (t: string, f: () => void) => void on.set(`doc ${t}`, f), removeEventListener: (t: string) => void on.delete(`doc ${t}`) };
    return {
      win: { addEventListener: (t: string, f: () => void) => void on.set(t, f), removeEventListener: (t: string) => void on.delete(t), document: doc } as never,
      emit: (t: string) => on.get(t)?.(),
      doc,
      on,
    };
  }
  const session = { json: { user: { id: 'u1', name: 'Ada', email: 'ada@example.org' } } };

  it('takes in a pairing another page made: on its next look while unpaired, and on focus', async () => {
    let kept: StoredPairing | null | undefined = null;
    const r = rig({ stored: () => kept });
    r.server.on(`GET ${ACCOUNT}/api/auth/get-session`, session);
    const w = fakeWindow();
    const stop = r.store.followOtherPages(w.win, 5000);
    expect(r.timers.delays()).toEqual([5000]);
    r.timers.fire();
    await settle(30);
    expect(r.store.get().paired).toBe(false);

    // The browser tab pairs: the back end keeps the token.
    kept = { authUrl: ACCOUNT, accountToken: 'tok-tab' };
    r.timers.fire();
    await settle(30);
    expect(r.store.get()).toMatchObject({ paired: true, account: { name: 'Ada' } });
    expect(r.store.token()).toBe('tok-tab');
    // Nothing was handed back: the back end has it already.
    expect(r.pushed).toEqual([]);

    // A read that fails changes nothing.
    kept = undefined;
    w.emit('focus');
    await settle(30);
    expect(r.store.token()).toBe('tok-tab');

    // The tab unpairs: on the window's focus the window is unpaired too; an attach bound to the token stops.
    let stopped = 0;
    r.store.watch('tok-tab', () => void stopped++);
    kept = null;
    w.emit('focus');
    await settle(30);
    expect(r.store.get()).toMatchObject({ paired: false, account: null });
    expect(r.store.token()).toBeNull();
    expect(stopped).toBe(1);
    expect(r.posts('/api/auth/sign-out')).toEqual([]);
    stop();
    expect(r.timers.pending.size).toBe(0);
    expect(w.on.size).toBe(0);
  });

  it('looks only when the page comes into view while paired, and not while hidden', async () => {
    const r = rig({ stored: { authUrl: ACCOUNT, accountToken: 'tok-1' } });
    r.entries.set('tavelle-account-token', 'tok-1');
    r.entries.set('tavelle-account-token:issuer', ACCOUNT);
    r.server.on(`GET ${ACCOUNT}/api/auth/get-session`, session);
    const w = fakeWindow();
    r.store.followOtherPages(w.win, 5000);
    await r.store.refresh();
    r.timers.fire();
    await settle(30);
    expect(r.storedReads()).toBe(0);
    w.doc.visibilityState = 'hidden';
    w.emit('doc visibilitychange');
    await settle(10);
    expect(r.storedReads()).toBe(0);
    w.doc.visibilityState = 'visible';
    w.emit('doc visibilitychange');
    await settle(30);
    expect(r.storedReads()).toBe(1);
    expect(r.store.get().paired).toBe(true);
  });

  it('a pairing of another account server reads as absent here', async () => {
    const r = rig({ stored: () => ({ authUrl: 'https://other.example', accountToken: 'tok-x' }) });
    await r.store.syncStored();
    expect(r.store.token()).toBeNull();
    expect(r.store.get().paired).toBe(false);
  });
});
