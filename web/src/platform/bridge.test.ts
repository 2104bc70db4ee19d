import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlatformBridge, type PlatformBridge } from './bridge';
import { FakeServer, FakeShell, fakeDeps, flush, type RouteReply } from './testing/fakes';

const wav = new Uint8Array([82, 73, 70, 70, 0, 1, 2, 255]);

function desktop(shell: FakeShell) {
  return createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
}
function http(server: FakeServer, mode: 'hosted' | 'browser' = 'browser') {
  return createPlatformBridge(fakeDeps(mode, null, server));
}

interface Case {
  name: string;
  run: (b: PlatformBridge) => Promise<unknown>;
  cmd: string;
  args?: Record<string, unknown>;
  answer?: unknown;
  want: unknown;
}

// Each operation sends its command with these arguments and maps the answer.
const desktopCases: Case[] = [
  { name: 'engine state', run: (b) => b.engineStatus(), cmd: 'engine_status', answer: { ready: true, model: '/m.gguf' }, want: { ready: true, model: '/m.gguf' } },
  { name: 'engine state failure', run: (b) => b.engineStatus(), cmd: 'engine_status', answer: { reject: 'no engine' }, want: { ready: false, hint: 'no engine' } },
  { name: 'transcribe', run: (b) => b.transcribe(wav, 'de', 'x.gguf'), cmd: 'transcribe_chunk', args: { wavB64: 'UklGRgABAv8=', lang: 'de' }, answer: { text: 'hallo' }, want: { text: 'hallo', words: [] } },
  { name: 'twin port', run: (b) => b.twinPort(), cmd: 'twin_port', answer: 20123, want: 20123 },
  { name: 'twin port failure', run: (b) => b.twinPort(), cmd: 'twin_port', answer: { reject: 'x' }, want: null },
  { name: 'launch', run: (b) => b.launchSettings(), cmd: 'launch_settings', answer: { accountUrl: 'https://a', serviceUrl: null }, want: { accountUrl: 'https://a', serviceUrl: null, vaultDir: null, dataDir: null } },
  { name: 'agent endpoint start', run: (b) => b.mcpStart(), cmd: 'mcp_start', answer: 4545, want: { running: true, port: 4545 } },
  { name: 'addresses', run: (b) => b.localAddressesGet(), cmd: 'local_addresses_get', answer: { authUrl: 'https://a', syncUrl: '', shareBase: 5 }, want: { authUrl: 'https://a', serviceUrl: null, syncUrl: null, shareBase: null } },
  { name: 'addresses unreadable', run: (b) => b.localAddressesGet(), cmd: 'local_addresses_get', answer: { reject: 'x' }, want: null },
  { name: 'address set', run: (b) => b.localAddressesSet('syncUrl', 'wss://s'), cmd: 'local_addresses_set', args: { key: 'syncUrl', value: 'wss://s' }, answer: null, want: undefined },
  { name: 'agent endpoint state failure', run: (b) => b.mcpStatus(), cmd: 'mcp_status', answer: { reject: 'x' }, want: null },
  { name: 'bridge record', run: (b) => b.agentBridgeSet({ authUrl: 'a', accountToken: 't', serviceUrl: 's' }), cmd: 'agent_bridge_set', args: { authUrl: 'a', accountToken: 't', serviceUrl: 's', start: false }, answer: null, want: undefined },
  // The live-meeting claim of a page: claimed, refused (another page's answered), let go, unknown.
  {
    name: 'live claim',
    run: (b) => b.liveHold('p1', { session: 's-1', title: 'Standup', kind: 'local' }),
    cmd: 'session_hold',
    args: { active: true, page: 'p1', session: 's-1', title: 'Standup', kind: 'local', where: 'window' },
    answer: { live: { page: 'p1', session: 's-1', title: 'Standup', kind: 'local', where: 'window' } },
    want: { page: 'p1', session: 's-1', title: 'Standup', kind: 'local', where: 'window' },
  },
  { name: 'live claim of another page', run: (b) => b.liveHold('p1', { session: '', title: '', kind: 'local' }), cmd: 'session_hold', answer: { live: { page: 'p2', session: 's-2', title: 'T', kind: 'attached', where: 'browser' } }, want: { page: 'p2', session: 's-2', title: 'T', kind: 'attached', where: 'browser' } },
  // The program reads JSON text only as well-formed Unicode: a title with half a surrogate
  // pair (as a meeting's title may carry) would make it refuse the claim, and the page would
  // then run its meeting without holding it.
  {
    name: 'live claim of a title with half a character',
    run: (b) => b.liveHold('p1', { session: 's-\udc00', title: 'Stand\ud800up', kind: 'local' }),
    cmd: 'session_hold',
    args: { active: true, page: 'p1', session: 's-\ufffd', title: 'Stand\ufffdup', kind: 'local', where: 'window' },
    answer: { live: null },
    want: null,
  },
  {
    name: 'note save of a name with half a character',
    run: (b) => b.vault.saveRaw({ id: 'a', md: '**Ana \udc00**: hi', sidecar: '{}' }),
    cmd: 'vault_save',
    args: { id: 'a', md: '**Ana \ufffd**: hi', sidecar: '{}', generation: null },
    answer: null,
    want: undefined,
  },
  { name: 'live claim let go', run: (b) => b.liveHold('p1', null), cmd: 'session_hold', args: { active: false, page: 'p1' }, answer: { live: null }, want: null },
  { name: 'live claim unknown', run: (b) => b.liveHold('p1', null), cmd: 'session_hold', answer: { reject: 'x' }, want: undefined },
  { name: 'stored pairing', run: (b) => b.agentBridgeGet(), cmd: 'agent_bridge_get', answer: { authUrl: 'https://a', accountToken: 't' }, want: { authUrl: 'https://a', accountToken: 't' } },
  { name: 'no stored pairing', run: (b) => b.agentBridgeGet(), cmd: 'agent_bridge_get', answer: null, want: null },
  { name: 'stored pairing without a token', run: (b) => b.agentBridgeGet(), cmd: 'agent_bridge_get', answer: { authUrl: 'https://a', accountToken: '' }, want: null },
  // A read that failed is not "not paired".
  { name: 'stored pairing refused', run: (b) => b.agentBridgeGet(), cmd: 'agent_bridge_get', answer: { reject: 'no keychain' }, want: undefined },
  { name: 'speech models', run: (b) => b.sttModels(), cmd: 'stt_models', answer: { models: null, selected: null }, want: { models: [], selected: '' } },
  { name: 'plugin install', run: (b) => b.pluginAction('install', 'words/a b'), cmd: 'plugin_install', args: { id: 'words/a b' }, answer: { plugins: [] }, want: { plugins: [] } },
  { name: 'plugin list failure', run: (b) => b.pluginList(), cmd: 'plugin_list', answer: { reject: 'x' }, want: null },
  { name: 'stored locale', run: (b) => b.uiLocaleGet(), cmd: 'ui_locale_get', answer: 'de-x-sie', want: 'de-x-sie' },
  { name: 'owner name absent', run: (b) => b.ownerNameGet(), cmd: 'owner_name_get', answer: null, want: '' },
  { name: 'full screen', run: (b) => b.isFullscreen(), cmd: 'plugin:window|is_fullscreen', args: { label: 'main' }, answer: 'true', want: false },
  { name: 'full screen true', run: (b) => b.isFullscreen(), cmd: 'plugin:window|is_fullscreen', answer: true, want: true },
  { name: 'system audio on', run: (b) => b.startSystemAudio(), cmd: 'start_system_audio', answer: null, want: true },
  { name: 'system audio refused', run: (b) => b.startSystemAudio(), cmd: 'start_system_audio', answer: { reject: 'no tap' }, want: false },
  { name: 'hold', run: (b) => b.sessionHold(true), cmd: 'session_hold', args: { active: true }, answer: { reject: 'x' }, want: undefined },
  { name: 'menubar snapshot', run: (b) => b.menubarSet({ seq: 3 }), cmd: 'menubar_set', args: { snapshot: { seq: 3 } }, answer: null, want: true },
  { name: 'menubar snapshot refused', run: (b) => b.menubarSet({ seq: 3 }), cmd: 'menubar_set', answer: { reject: 'x' }, want: false },
  { name: 'a panel shows the menubar item', run: (b) => b.menubarShown(), cmd: 'menubar_shown', answer: true, want: true },
  { name: 'no panel shows the menubar item', run: (b) => b.menubarShown(), cmd: 'menubar_shown', answer: false, want: false },
  { name: 'the panel question failed', run: (b) => b.menubarShown(), cmd: 'menubar_shown', answer: { reject: 'x' }, want: false },
  { name: 'summary choices', run: (b) => b.summaryChoices(), cmd: 'summary_choices', answer: { chosen: 'gone', choices: [{ id: 'extract' }] }, want: { chosen: null, choices: [{ id: 'extract' }] } },
  { name: 'trust approve', run: (b) => b.serviceTrustApprove('https://s'), cmd: 'service_trust_approve', args: { service: 'https://s' }, answer: 'https://s', want: 'https://s' },
  { name: 'agent identity', run: (b) => b.agentIdentity(), cmd: 'agent_identity', answer: 'cGs', want: 'cGs' },
  { name: 'agent signature', run: (b) => b.agentSign('AA'), cmd: 'agent_sign', args: { bytes: 'AA' }, answer: { identity: 'cGs', signature: 'c2ln' }, want: { identity: 'cGs', signature: 'c2ln' } },
  { name: 'refine start', run: (b) => b.refineStart({ sessionId: 'a' }), cmd: 'refine_start', args: { req: { sessionId: 'a' } }, answer: 'job-1', want: 'job-1' },
];

describe('desktop transport', () => {
  it.each(desktopCases)('$name', async (c) => {
    const shell = new FakeShell().on(c.cmd, c.answer ?? null);
    const got = await c.run(desktop(shell));
    expect(got).toEqual(c.want);
    expect(shell.calls[0].cmd).toBe(c.cmd);
    if (c.args) expect(shell.calls[0].args).toEqual(c.args);
  });

  it.each([
    ['a string rejection keeps its text', 'The session id is invalid.', 'The session id is invalid.'],
    ['anything else is no answer', { weird: true }, 'The Ossler did not answer.'],
  ])('%s', async (_n, rejection, text) => {
    const shell = new FakeShell().on('deployment_get', { reject: rejection });
    await expect(desktop(shell).deploymentGet()).rejects.toThrow(text);
  });

  it('turns sys-pcm blocks into samples and stops both listeners', async () => {
    const shell = new FakeShell();
    const blocks: Int16Array[] = [];
    const levels: number[] = [];
    const off = await desktop(shell).onSystemAudio((p) => blocks.push(p), (v) => levels.push(v));
    shell.emit('sys-pcm', { b64: 'AQD//w==' }); // 1, -1
    shell.emit('sys-level', { v: 0.25 });
    off();
    shell.emit('sys-level', { v: 0.5 });
    expect(Array.from(blocks[0])).toEqual([1, -1]);
    expect(levels).toEqual([0.25]);
    expect(shell.listenerCount('sys-pcm')).toBe(0);
  });

  it('ends the sample subscription when the level one fails', async () => {
    const shell = new FakeShell();
    shell.failListen.add('sys-level');
    await expect(desktop(shell).onSystemAudio(() => {}, () => {})).rejects.toBe('cannot listen to sys-level');
    expect(shell.listenerCount('sys-pcm')).toBe(0);
  });

  it('passes shell events to close and menubar handlers', async () => {
    const shell = new FakeShell();
    const b = desktop(shell);
    const seen: string[] = [];
    const offClose = b.onCloseRequested(() => seen.push('close-asked'));
    b.onMenubarAct((a) => seen.push(a));
    await Promise.resolve();
    shell.emit('ossler-close-requested');
    shell.emit('ossler-menubar-act', 'stop');
    offClose();
    shell.emit('ossler-close-requested');
    expect(seen).toEqual(['close-asked', 'stop']);
  });
});

interface HttpCase {
  name: string;
  mode?: 'hosted' | 'browser';
  run: (b: PlatformBridge) => Promise<unknown>;
  route: string;
  reply: { status?: number; json?: unknown; text?: string };
  want: unknown;
  /** The request as sent: method and path with query, and the JSON body when there is one. */
  sent?: { path?: string; body?: unknown; contentType?: string };
}

const httpCases: HttpCase[] = [
  { name: 'engine state', run: (b) => b.engineStatus(), route: 'GET /api/transcribe', reply: { json: { ready: true } }, want: { ready: true } },
  { name: 'engine state failure', run: (b) => b.engineStatus(), route: 'GET /api/transcribe', reply: { status: 502, text: '<html>' }, want: { ready: false, hint: 'The Ossler did not answer.', unreachable: true } },
  { name: 'engine state refused by the program', run: (b) => b.engineStatus(), route: 'GET /api/transcribe', reply: { status: 401, json: { error: 'Open the browser view from the Ossler.' } }, want: { ready: false, hint: 'Open the browser view from the Ossler.' } },
  { name: 'transcribe', run: (b) => b.transcribe(wav, 'de', 'models/a b.gguf'), route: 'POST /api/transcribe', reply: { json: { text: 'hi', words: [{ w: 'hi', t0: 0, t1: 5 }] } }, want: { text: 'hi', words: [{ w: 'hi', t0: 0, t1: 5 }] }, sent: { path: '/api/transcribe?lang=de&model=models%2Fa%20b.gguf', contentType: 'application/octet-stream' } },
  { name: 'transcribe without model', run: (b) => b.transcribe(wav, 'en'), route: 'POST /api/transcribe', reply: { json: { text: '' } }, want: { text: '', words: [] }, sent: { path: '/api/transcribe?lang=en' } },
  { name: 'launch failure', run: (b) => b.launchSettings(), route: 'GET /api/launch', reply: { status: 500, json: {} }, want: null },
  { name: 'addresses', run: (b) => b.localAddressesGet(), route: 'GET /api/local-addresses', reply: { json: { authUrl: null, serviceUrl: 'https://s', syncUrl: null, shareBase: null } }, want: { authUrl: null, serviceUrl: 'https://s', syncUrl: null, shareBase: null } },
  { name: 'addresses not a record', run: (b) => b.localAddressesGet(), route: 'GET /api/local-addresses', reply: { json: ['https://s'] }, want: null },
  { name: 'address set', run: (b) => b.localAddressesSet('authUrl', ''), route: 'PUT /api/local-addresses', reply: { json: { ok: true } }, want: undefined, sent: { body: { key: 'authUrl', value: '' } } },
  { name: 'agent endpoint state', run: (b) => b.mcpStatus(), route: 'GET /api/agent', reply: { json: { running: false, port: 4545 } }, want: { running: false, port: 4545 } },
  { name: 'agent endpoint start', run: (b) => b.mcpStart(), route: 'POST /api/agent', reply: { json: { running: true, port: 4600 } }, want: { running: true, port: 4600 } },
  { name: 'bridge record', run: (b) => b.agentBridgeSet({ authUrl: 'a', accountToken: 't', serviceUrl: 's', start: true }), route: 'PUT /api/agent', reply: { json: { ok: true } }, want: undefined, sent: { body: { authUrl: 'a', accountToken: 't', serviceUrl: 's', start: true } } },
  { name: 'stored pairing', run: (b) => b.agentBridgeGet(), route: 'GET /api/agent/bridge', reply: { json: { authUrl: 'https://a', accountToken: 't' } }, want: { authUrl: 'https://a', accountToken: 't' } },
  { name: 'no stored pairing', run: (b) => b.agentBridgeGet(), route: 'GET /api/agent/bridge', reply: { json: null }, want: null },
  { name: 'stored pairing unreadable', run: (b) => b.agentBridgeGet(), route: 'GET /api/agent/bridge', reply: { status: 401, json: { error: 'Open the browser view from the Ossler.' } }, want: undefined },
  { name: 'hosted stored pairing', mode: 'hosted', run: (b) => b.agentBridgeGet(), route: 'GET /api/agent/bridge', reply: { json: { authUrl: 'https://a', accountToken: 't' } }, want: { authUrl: 'https://a', accountToken: 't' } },
  { name: 'speech models', run: (b) => b.sttModels(), route: 'GET /api/transcribe/models', reply: { json: { models: [{ path: '/a' }], selected: null } }, want: { models: [{ path: '/a' }], selected: '' } },
  { name: 'machine failure', run: (b) => b.machineProfile(), route: 'GET /api/machine', reply: { status: 500, json: {} }, want: null },
  { name: 'plugin action', run: (b) => b.pluginAction('cancel', 'a/b'), route: 'POST /api/plugins/a%2Fb/cancel', reply: { json: { plugins: [1] } }, want: { plugins: [1] }, sent: { path: '/api/plugins/a%2Fb/cancel' } },
  { name: 'owner name', run: (b) => b.ownerNameGet(), route: 'GET /api/owner', reply: { json: { name: 'Ada' } }, want: 'Ada' },
  { name: 'hosted panel', mode: 'hosted', run: (b) => b.menubarShown(), route: 'GET /api/menubar', reply: { json: { ok: true, acts: {}, shown: true } }, want: true },
  { name: 'hosted without a panel', mode: 'hosted', run: (b) => b.menubarShown(), route: 'GET /api/menubar', reply: { json: { ok: true, acts: {}, shown: false } }, want: false },
  { name: 'hosted panel unknown', mode: 'hosted', run: (b) => b.menubarShown(), route: 'GET /api/menubar', reply: { status: 500, json: {} }, want: false },
  { name: 'stored locale outside the window', run: (b) => b.uiLocaleGet(), route: 'GET /nothing', reply: {}, want: null },
  { name: 'system audio outside the window', run: (b) => b.startSystemAudio(), route: 'GET /nothing', reply: {}, want: false },
  { name: 'services settings outside the window', run: (b) => b.servicesConfigGet(), route: 'GET /nothing', reply: {}, want: null },
  { name: 'summary settings', run: (b) => b.llmConfigGet(), route: 'GET /api/config', reply: { json: { base: 'http://x', hasKey: 1, mode: null, agentModels: { codex: 'o4', 'claude-code': '', x: 3 }, sendsTo: 'http://x', plan: 'r2' } }, want: { base: 'http://x', model: '', hasKey: false, cli: '', prompt: '', mode: '', agentModels: { codex: 'o4' }, sendsTo: ['http://x'], plan: 'r2' } },
  { name: 'hosted export', mode: 'hosted', run: (b) => b.exportNote('a.md', '# A'), route: 'POST /api/export-markdown', reply: { json: { ok: true, path: null } }, want: null, sent: { body: { filename: 'a.md', content: '# A' } } },
  {
    name: 'a tab\'s live claim',
    run: (b) => b.liveHold('t1', { session: 's', title: 'T', kind: 'local' }),
    route: 'POST /api/session/hold',
    reply: { json: { ok: true, asks: 0, live: { page: 't0', session: 's0', title: 'Other', kind: 'local', where: 'window' } } },
    want: { page: 't0', session: 's0', title: 'Other', kind: 'local', where: 'window' },
    sent: { body: { active: true, page: 't1', session: 's', title: 'T', kind: 'local', where: 'window' } },
  },
  {
    name: 'a tab\'s live claim of a title with half a character',
    run: (b) => b.liveHold('t1', { session: 's', title: '\ud83d\ude00 \ud83d', kind: 'attached' }),
    route: 'POST /api/session/hold',
    reply: { json: { ok: true, asks: 0, live: null } },
    want: null,
    sent: { body: { active: true, page: 't1', session: 's', title: '\ud83d\ude00 \ufffd', kind: 'attached', where: 'window' } },
  },
  {
    name: 'note save of a name with half a character',
    run: (b) => b.vault.saveRaw({ id: 'a', md: '**Ana \udc00**: hi', sidecar: '{}' }),
    route: 'PUT /api/vault',
    reply: { json: { ok: true } },
    want: undefined,
    sent: { body: { id: 'a', md: '**Ana \ufffd**: hi', sidecar: '{}', generation: null } },
  },
  { name: 'a tab\'s live claim, view silent', run: (b) => b.liveHold('t1', null), route: 'POST /api/session/hold', reply: { status: 500, json: { error: 'x' } }, want: undefined },
  { name: 'hosted hold', mode: 'hosted', run: (b) => b.sessionHold(false), route: 'POST /api/session/hold', reply: { json: { ok: true, asks: 0 } }, want: undefined, sent: { body: { active: false, holder: expect.any(String) } } },
  { name: 'hosted quit', mode: 'hosted', run: (b) => b.sessionQuit(), route: 'POST /api/session/quit', reply: { json: { ok: true } }, want: undefined, sent: { body: {} } },
  { name: 'trust forget', run: (b) => b.serviceTrustForget('https://a.example:8443'), route: 'DELETE /api/service-trust', reply: { json: { ok: true } }, want: undefined, sent: { path: '/api/service-trust?origin=https%3A%2F%2Fa.example%3A8443' } },
  { name: 'agent identity forgotten', run: (b) => b.agentSeedForget(), route: 'DELETE /api/agent/identity', reply: { json: { ok: true } }, want: undefined },
  { name: 'agent identity', run: (b) => b.agentIdentity(), route: 'GET /api/agent/identity', reply: { json: 'cGs' }, want: 'cGs' },
  { name: 'agent signature', run: (b) => b.agentSign('AA'), route: 'POST /api/agent/sign', reply: { json: { identity: 'cGs', signature: 'c2ln' } }, want: { identity: 'cGs', signature: 'c2ln' }, sent: { body: { bytes: 'AA' } } },
  { name: 'trust approve', run: (b) => b.serviceTrustApprove('https://s'), route: 'POST /api/service-trust', reply: { json: { ok: true, origin: 'https://s' } }, want: 'https://s' },
  { name: 'agent services', run: (b) => b.localAgentsServices('claude-code'), route: 'GET /api/local-agents/services', reply: { json: [] }, want: [], sent: { path: '/api/local-agents/services?harness=claude-code' } },
  { name: 'refine start', run: (b) => b.refineStart({ sessionId: 'a' }), route: 'POST /api/refine', reply: { json: { jobId: 'j1' } }, want: 'j1' },
  { name: 'refine status', run: (b) => b.refineStatus('j/1'), route: 'GET /api/refine/j%2F1', reply: { json: { state: 'running' } }, want: { state: 'running' } },
];

describe('a program that takes requests and never answers', () => {
  afterEach(() => {
    vi.useRealTimers();
  });
  const pcm = { pcm: new Uint8Array(4), channels: 1 as const, offset: 0 };
  it.each<[string, (b: PlatformBridge) => Promise<unknown>]>([
    ['a note save', (b) => b.vault.saveRaw({ id: 'a', md: '# A', sidecar: '{}' })],
    ['a piece of a growing recording', (b) => b.vault.appendAudio('a', 's0', pcm, null)],
    ['the engine state', (b) => b.engineStatus().then((s) => Promise.reject(new Error(s.unreachable ? s.hint ?? '' : 'reachable')))],
    // Read by the summons poll, which waits for it before every later turn.
    ["the local agents' state", (b) => b.localAgentsStatus()],
  ])('%s gives up within a minute with the plain reason', async (_n, run) => {
    vi.useFakeTimers();
    const server = new FakeServer();
    server.hangs = true;
    const result = run(http(server)).then(
      () => 'answered',
      (e: unknown) => (e instanceof Error ? e.message : String(e)),
    );
    await vi.advanceTimersByTimeAsync(60_000);
    expect(await result).toBe('The Ossler did not answer.');
  });
});

describe('HTTP transport', () => {
  it('takes an engine state that reached nobody for a program that does not answer', async () => {
    const server = new FakeServer();
    server.failNetwork = true;
    expect(await http(server).engineStatus()).toEqual({ ready: false, hint: 'The Ossler did not answer.', unreachable: true });
  });

  it.each(httpCases)('$name', async (c) => {
    const server = new FakeServer().on(c.route, c.reply);
    const got = await c.run(http(server, c.mode));
    expect(got).toEqual(c.want);
    if (c.sent) {
      const call = server.calls[0];
      if (c.sent.path) expect(call.path).toBe(c.sent.path);
      if (c.sent.body !== undefined) {
        expect(call.body).toEqual(c.sent.body);
        expect(call.headers['Content-Type']).toBe('application/json');
      }
      if (c.sent.contentType) expect(call.headers['Content-Type']).toBe(c.sent.contentType);
    }
  });

  it.each([
    ['transcribe with an error body', (b: PlatformBridge) => b.transcribe(wav, 'en'), 'POST /api/transcribe', { status: 400, json: { error: 'The model was not found: x' } }, 'The model was not found: x'],
    ['transcribe without one', (b: PlatformBridge) => b.transcribe(wav, 'en'), 'POST /api/transcribe', { status: 503, text: 'busy' }, 'Transcription failed (HTTP 503).'],
    // A window heard as silence would drop its lines without a word: no answer is no transcript.
    ['transcribe answered with no transcript', (b: PlatformBridge) => b.transcribe(wav, 'en'), 'POST /api/transcribe', { status: 200, text: '<!doctype html>' }, 'The Ossler did not answer.'],
    ['model status', (b: PlatformBridge) => b.speechModelStatus(), 'GET /api/transcribe/model-download', { status: 500, json: { error: 'ignored' } }, 'model status: 500'],
    ['model download', (b: PlatformBridge) => b.speechModelDownload(), 'POST /api/transcribe/model-download', { status: 500, json: {} }, 'model download: 500'],
    // Read as a status, a cut body would end the download's polling with nothing shown.
    ['model status without a readable body', (b: PlatformBridge) => b.speechModelStatus(), 'GET /api/transcribe/model-download', { status: 200, text: '{"installed":false,"downlo' }, 'The Ossler did not answer.'],
    ['model remove without a readable body', (b: PlatformBridge) => b.speechModelRemove(), 'POST /api/transcribe/model-remove', { status: 200, text: '' }, 'The Ossler did not answer.'],
    // Read as "wav", a cut reply would have the note link a recording stored in another format, or one not stored.
    ['recording save without a readable body', (b: PlatformBridge) => b.vault.saveAudio('a', 's0', wav, 4), 'PUT /api/vault/audio', { status: 200, text: '{"ok":true,"for' }, 'The Ossler did not answer.'],
    ['model remove with an error body', (b: PlatformBridge) => b.speechModelRemove(), 'POST /api/transcribe/model-remove', { status: 409, json: { error: 'In use.' } }, 'In use.'],
    ['model remove without one', (b: PlatformBridge) => b.speechModelRemove(), 'POST /api/transcribe/model-remove', { status: 409, text: '' }, 'model remove: 409'],
    ['update status', (b: PlatformBridge) => b.updateStatus(), 'GET /api/update', { status: 500, text: 'x' }, 'update status: 500'],
    ['owner name save', (b: PlatformBridge) => b.ownerNameSet('A'), 'PUT /api/owner', { status: 500, text: 'x' }, 'The Ossler could not save your name.'],
    ['address refused', (b: PlatformBridge) => b.localAddressesSet('syncUrl', 'x'), 'PUT /api/local-addresses', { status: 400, json: { error: 'The Ossler cannot use this address.' } }, 'The Ossler cannot use this address.'],
    ['summary settings save', (b: PlatformBridge) => b.llmConfigSet({ base: '', model: '' }), 'PUT /api/config', { status: 400, json: { error: 'Unknown mode.' } }, 'Unknown mode.'],
    ['pairing hand-over refused', (b: PlatformBridge) => b.agentBridgeSet({ authUrl: 'a', accountToken: 't', serviceUrl: '' }), 'PUT /api/agent', { status: 500, json: { error: 'The keychain is locked.' } }, 'The keychain is locked.'],
    ['shared wrapper, JSON error', (b: PlatformBridge) => b.deploymentGet(), 'GET /api/deployment', { status: 500, json: { error: 'down' } }, 'down'],
    ['shared wrapper, not JSON', (b: PlatformBridge) => b.deploymentGet(), 'GET /api/deployment', { status: 200, text: '<!doctype html>' }, 'The Ossler did not answer.'],
  ] as const)('fails with the right text: %s', async (_n, run, route, reply, text) => {
    const server = new FakeServer().on(route, reply);
    await expect(run(http(server))).rejects.toThrow(text);
  });

  it('opens addresses in a new tab in browser mode and sends nothing', async () => {
    const server = new FakeServer();
    const opened: unknown[] = [];
    const orig = window.open;
    window.open = ((...a: unknown[]) => (opened.push(a), null)) as typeof window.open;
    try {
      await http(server).openUrl('https://example.org/x');
    } finally {
      window.open = orig;
    }
    expect(opened).toEqual([['https://example.org/x', '_blank', 'noopener,noreferrer']]);
    expect(server.calls).toEqual([]);
  });
});

describe('pieces of recordings over HTTP, where the browser opens few connections to the program', () => {
  /** A program that keeps every transcription open until the test answers it. */
  function holding() {
    const open: Array<(r: RouteReply | Error) => void> = [];
    const server = new FakeServer().on(
      'POST /api/transcribe',
      () => new Promise<RouteReply>((ok, fail) => open.push((r) => (r instanceof Error ? fail(r) : ok(r)))),
    );
    const sent = () => server.calls.filter((c) => c.path.startsWith('/api/transcribe')).map((c) => c.path);
    return { server, open, sent };
  }

  it.each([
    ['browser', 1],
    ['hosted', 1],
    ['desktop', 4],
  ] as const)('the %s keeps %i of four pieces under way at once', async (mode, atOnce) => {
    const h = holding();
    const shell = new FakeShell().on('transcribe_chunk', () => new Promise(() => {}));
    const b = createPlatformBridge(fakeDeps(mode, shell, h.server));
    for (let i = 0; i < 4; i++) void b.transcribe(wav, 'en', null, { recording: true });
    await flush();
    expect(mode === 'desktop' ? shell.calls.length : h.open.length).toBe(atOnce);
  });

  it('sends live windows while pieces wait, and each piece as it would send a window', async () => {
    const h = holding();
    const b = http(h.server);
    const pieces = [b.transcribe(wav, 'de', 'a.gguf', { recording: true }), b.transcribe(wav, 'de', 'a.gguf', { recording: true })];
    const windows = [b.transcribe(wav, 'de', 'a.gguf'), b.transcribe(wav, 'de', 'a.gguf')];
    await flush();
    expect(h.open.length).toBe(3);
    while (h.open.length > 0) {
      h.open.shift()?.({ json: { text: 'hallo' } });
      await flush();
    }
    await expect(Promise.all([...pieces, ...windows])).resolves.toEqual([0, 1, 2, 3].map(() => ({ text: 'hallo', words: [] })));
    expect(h.server.calls.length).toBe(4);
    for (const call of h.server.calls) {
      expect(call).toEqual({ method: 'POST', path: '/api/transcribe?lang=de&model=a.gguf', body: wav, headers: { 'Content-Type': 'application/octet-stream' }, keepalive: false });
    }
  });

  it.each([
    ['answered', { json: { text: 'hi' } }],
    ['refused with a reason', { status: 400, json: { error: 'The model was not found: x' } }],
    ['refused without one', { status: 503, text: 'busy' }],
    ['lost on the way', new TypeError('Failed to fetch')],
  ] as const)('a piece %s gives its place to the next one', async (_n, reply) => {
    const h = holding();
    const b = http(h.server);
    const first = b.transcribe(wav, 'en', null, { recording: true }).catch(() => null);
    void b.transcribe(wav, 'en', null, { recording: true });
    await flush();
    expect(h.open.length).toBe(1);
    h.open.shift()?.(reply);
    await first;
    await flush();
    expect(h.open.length).toBe(1);
    expect(h.sent().length).toBe(2);
  });
});
