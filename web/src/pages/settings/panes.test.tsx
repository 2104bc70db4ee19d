import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { AppController } from '../../session/controller/app';
import { FakeController } from '../../app/testing/fakeController';
import type { SettingsSection } from '../../app/navigator';
import { createPlatformBridge } from '../../platform/bridge';
import { DeploymentStore } from '../../platform/deployment';
import { LaunchOverrides } from '../../platform/launch';
import { pageStorage } from '../../platform/page-storage';
import { Store } from '../../platform/store';
import { FakeServer, FakeShell, fakeDeps, flush } from '../../platform/testing/fakes';
import { SettingsEnvContext, type SettingsEnv } from './env';
import { SummariesPane, testLine } from './panes/SummariesPane';
import { writeServices } from './panes/SessionsPane';
import { SummaryDraft } from './summaries';
import { LocalValues } from './local';
import { followAddresses } from './services';
import { LocalAddressStore, addressReading } from '../../platform/local-addresses';
import type { LocalAddressKey, ServicesConfig } from '../../platform/types';
import { IdentityStore } from '../../meeting/identity/store';
import { TestSigner } from '../../meeting/identity/testing';
import { PairingStore } from './pairing/store';
import { PluginChipSource, PluginsStore } from './plugins';
import { SettingsFrame } from './SettingsShell';
import { UpdateStore } from './updates';

const notAvailable = (cmd: string) => ({ reject: `This part of the Ossler is not available yet (${cmd}).` });

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, v),
    removeItem: (k) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() {
      return m.size;
    },
  };
}

function rig(answers: Record<string, unknown> = {}, mode: 'desktop' | 'browser' = 'desktop') {
  const shell = new FakeShell();
  for (const cmd of ['plugin_list', 'local_agents_status', 'local_agents_settings_get', 'local_agent_runs', 'mcp_status', 'services_config_get', 'summary_choices', 'llm_config_get', 'service_trust_list', 'speech_model_status']) {
    shell.on(cmd, notAvailable(cmd));
  }
  shell.on('stt_models', { models: [], selected: '' }).on('machine_profile', { chip: 'x86-64', ramGb: 16, live: 'ready' }).on('owner_name_get', '').on('update_status', { state: 'current', current: '0.3.0' });
  // The addresses the program keeps, refusing what its reading refuses.
  const kept: Record<string, string | null> = { authUrl: null, serviceUrl: null, syncUrl: null, shareBase: null };
  shell.on('local_addresses_get', () => ({ ...kept })).on('local_addresses_set', (a: Record<string, unknown>) => {
    const key = a.key as LocalAddressKey;
    const value = String(a.value);
    const reading = addressReading(key, value);
    if (value.trim() && !reading) return { reject: 'The Ossler cannot use this address.' };
    kept[key] = reading;
    return null;
  });
  for (const [cmd, a] of Object.entries(answers)) shell.on(cmd, typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown) : a);
  const bridge = createPlatformBridge(fakeDeps(mode, mode === 'desktop' ? shell : null, new FakeServer()));
  const controller = new FakeController();
  const plugins = new PluginsStore(bridge, async () => true);
  const storage = memoryStorage();
  const addresses = new LocalAddressStore(storage);
  const launch = new LaunchOverrides(addresses);
  const deployment = new DeploymentStore();
  const owner = new Store('');
  const speech = new Store({ status: null, error: null });
  const machine = new Store(null);
  const pairing = new PairingStore({ bridge, launch, deployment, fetch: async () => new Response('{}', { status: 500 }) });
  void addresses.load(bridge).then(() => followAddresses(addresses, pairing));
  const env: SettingsEnv = {
    bridge,
    controller,
    pairing,
    addresses,
    plugins,
    pluginChip: new PluginChipSource(plugins),
    updates: new UpdateStore(bridge, true),
    local: new LocalValues(storage),
    speechModel: { get: speech.get, subscribe: speech.subscribe, download: async () => {}, refresh: async () => {} },
    machine: { get: machine.get, subscribe: machine.subscribe, refresh: async () => {} },
    owner: { storedName: owner.get, subscribe: owner.subscribe, setName: async (n: string) => owner.set(n) },
    launch,
    deployment,
    confirm: async () => true,
    openSection: () => {},
  };
  const moves: SettingsSection[] = [];
  const view = (section: SettingsSection) => render(<SettingsFrame section={section} onSection={(s) => void moves.push(s)} env={env} />);
  return { shell, bridge, controller, env, moves, view, storage, addresses, kept };
}

/** A pairing store that holds a token (the account server does not answer). */
function pairedStore(r: ReturnType<typeof rig>): PairingStore {
  const token = { current: () => 'tok', store: () => {}, clear: () => {} } as unknown as ConstructorParameters<typeof PairingStore>[0]['token'];
  return new PairingStore({ bridge: r.bridge, launch: new LaunchOverrides(r.env.addresses), deployment: new DeploymentStore(), token, fetch: async () => new Response('{}', { status: 500 }) });
}

afterEach(cleanup);

describe('settings rail', () => {
  const keys: Array<[string, SettingsSection, SettingsSection]> = [
    ['ArrowDown', 'account', 'transcripts'],
    ['ArrowRight', 'sessions', 'advanced'],
    ['ArrowDown', 'advanced', 'account'],
    ['ArrowUp', 'account', 'advanced'],
    ['ArrowLeft', 'summaries', 'transcripts'],
    ['Home', 'agents', 'account'],
    ['End', 'transcripts', 'advanced'],
  ];
  it.each(keys)('%s from %s goes to %s and focuses it', async (key, from, to) => {
    const r = rig();
    r.view(from);
    await act(() => flush());
    const tab = screen.getByRole('tab', { selected: true });
    fireEvent.keyDown(tab, { key });
    expect(r.moves).toEqual([to]);
    expect((document.activeElement as HTMLElement).dataset.section).toBe(to);
  });
});

describe('the agent endpoint group', () => {
  const serveSwitch = () => screen.getByText('Serve the agent endpoint whenever the app is running').closest('.kit-settings-row')!.querySelector('[role="switch"]') as HTMLButtonElement;
  it.each([
    { name: 'stopped: Start endpoint, then the state it runs in', status: { running: false, port: 4545 }, start: true },
    { name: 'already running: its state and no Start', status: { running: true, port: 4600 }, start: false },
  ])('$name', async ({ status, start }) => {
    const r = rig({ mcp_status: status, mcp_start: 4545, services_config_get: { mcpServer: false, mcpPort: 4545 } });
    r.view('agents');
    await act(() => flush());
    expect(!!screen.queryByText('Start endpoint')).toBe(start);
    if (start) {
      expect(screen.queryByTestId('endpoint-running')).toBeNull();
      await act(async () => {
        fireEvent.click(screen.getByText('Start endpoint'));
        await flush();
      });
      expect(screen.queryByText('Start endpoint')).toBeNull();
    }
    expect(screen.getByTestId('endpoint-running').textContent).toBe(`The endpoint runs on 127.0.0.1:${start ? 4545 : status.port} until the Ossler ends.`);
    expect(serveSwitch().disabled).toBe(false);
    expect(screen.queryByText('You can change this setting in the Ossler window.')).toBeNull();
  });

  it('in a browser the switch says where it is changed', async () => {
    rig({}, 'browser').view('agents');
    await act(() => flush());
    expect(serveSwitch().disabled).toBe(true);
    expect(screen.getByText('You can change this setting in the Ossler window.')).toBeTruthy();
  });
});

describe('panes against back ends that are not there yet', () => {
  it('the agents pane shows the failed status read, and the endpoint with its default port', async () => {
    rig().view('agents');
    await act(() => flush());
    expect(screen.getByTestId('agents-error').textContent).toBe('This part of the Ossler is not available yet (local_agents_status).');
    expect(screen.getByTestId('agent-endpoint').textContent).toContain('http://127.0.0.1:4545/mcp');
  });

  it('the summaries pane offers the engines that need no on-device model, and keeps the default prompt', async () => {
    rig().view('summaries');
    await act(() => flush());
    // Without the back end's list the on-device engine is not known to exist here.
    expect(screen.getAllByTestId('summary-choice').map((e) => e.dataset.choice)).toEqual(['auto', 'claude-code', 'codex', 'endpoint', 'extract', 'cli']);
    expect((screen.getByTestId('summary-prompt') as HTMLTextAreaElement).value.startsWith('Summarize this section of a meeting.')).toBe(true);
    expect(screen.queryByText('Reset to default')).toBeNull();
  });

  it('the transcripts pane offers no download that cannot start, and says why', async () => {
    const why = 'The speech model cannot be downloaded yet: this copy of the Ossler does not know a checked version of its file.';
    const r = rig({
      speech_model_status: { installed: null, name: 'm.gguf', bytes: 751094240, download: { running: false }, engineModel: null, sameFileAt: null, unavailable: why },
      machine_profile: { chip: 'AMD EPYC', system: 'Debian GNU/Linux', systemVersion: '12', ramGb: 23, live: 'record_first', liveReason: 'unavailable' },
      plugin_list: {
        plugins: [
          { id: 'diarizer.community-1', kind: 'diarizer', label: 'Speaker separator', state: 'unsupported', unsupportedReason: 'This copy of the Ossler was built without speaker separation.', bytes: 21599417, info: { languages: [], peakRamMb: 541 } },
          { id: 'words.transcribe-2', kind: 'words', label: 'Transcribe 2 (2B)', state: 'unsupported', unsupportedReason: 'Transcribe 2 (2B) cannot be downloaded yet.', bytes: 2313732064, info: { languages: ['en'], peakRamMb: 3240 } },
        ],
        recommendedWordsPlugin: 'words.transcribe-2',
      },
    });
    const speech = new Store({ status: { installed: null, download: { running: false }, unavailable: why } as Record<string, unknown>, error: null });
    const machine = new Store<Record<string, unknown> | null>({ chip: 'AMD EPYC', system: 'Debian GNU/Linux', systemVersion: '12', ramGb: 23, live: 'record_first', liveReason: 'unavailable' });
    r.env.speechModel = { ...r.env.speechModel, get: speech.get, subscribe: speech.subscribe };
    r.env.machine = { get: machine.get, subscribe: machine.subscribe, refresh: async () => {} };
    r.view('transcripts');
    await act(() => flush());
    const rows = screen.getAllByTestId('model-row');
    const live = rows.find((x) => x.dataset.model === 'speech.nemotron');
    // The file in use can be used; nothing else offers an action.
    for (const row of rows.filter((x) => !x.dataset.model?.startsWith('file:'))) expect(row.querySelector('button')).toBeNull();
    expect(live?.textContent).toContain(why);
    expect(rows.map((x) => x.textContent).join(' ')).toContain('This copy of the Ossler was built without speaker separation.');
    expect(document.body.textContent).not.toContain('Recommended');
    expect(document.body.textContent).not.toContain('Download the recommended models');
    expect(document.body.textContent).not.toContain('This computer has every recommended model.');
  });

  it.each([
    ['a file chosen in the window is used', '/home/u/models/other.gguf', ['/home/u/models/other.gguf'], null],
    ['a cancelled dialog changes nothing', null, [], null],
    ['a refusal of the choice shows', '/gone.gguf', ['/gone.gguf'], 'The model file was not found.'],
  ] as const)('the transcripts pane: %s', async (_n, chosen, picked, error) => {
    const r = rig({
      stt_choose_model: chosen,
      stt_pick_model: (a: Record<string, unknown>) => (error ? { reject: error } : a.model === chosen ? null : { reject: 'wrong file' }),
    });
    r.view('transcripts');
    await act(() => flush());
    await act(async () => {
      fireEvent.click(screen.getByTestId('model-choose'));
      await flush();
    });
    expect(r.shell.calls.filter((c) => c.cmd === 'stt_pick_model').map((c) => c.args?.model)).toEqual(picked);
    if (error) expect(screen.getByRole('alert').textContent).toBe(error);
    else expect(screen.queryByRole('alert')).toBeNull();
  });

  it('the transcripts pane lists the live model as available when the model status cannot be read, and the file in use as here', async () => {
    rig().view('transcripts');
    await act(() => flush());
    expect(screen.getAllByTestId('model-row').map((e) => e.dataset.model)).toEqual(['file:/models/tiny.gguf', 'speech.nemotron']);
    expect(screen.getByTestId('models-available').textContent).toContain('Nemotron');
    expect(screen.getByTestId('models-here').textContent).toContain('tiny');
  });
});

describe('agents pane', () => {
  const claude = { id: 'claude-code', name: 'Claude Code', installed: true, signedIn: true, version: '2.1', supportsFolder: true };
  it('a refusal of the program path shows under the program field, which keeps the previous value', async () => {
    const sent: unknown[] = [];
    let statusReads = 0;
    const r = rig({
      local_agents_status: () => (statusReads++, [claude]),
      local_agents_settings_get: { 'claude-code': { enabled: true, command: '/usr/bin/claude' }, codex: {} },
      local_agents_services: [],
      local_agents_settings_set: (a: Record<string, unknown>) => {
        sent.push(a.settings);
        return { reject: 'The program /nope/claude does not exist. Enter the full path to Claude Code, or leave the field empty.' };
      },
    });
    r.view('agents');
    await act(() => flush());
    const field = screen.getByTestId('agent-command') as HTMLInputElement;
    expect(field.value).toBe('/usr/bin/claude');
    fireEvent.change(field, { target: { value: '/nope/claude' } });
    fireEvent.blur(field);
    await act(() => flush());
    expect((sent[0] as Record<string, { command?: string }>)['claude-code'].command).toBe('/nope/claude');
    expect((screen.getByTestId('agent-command') as HTMLInputElement).value).toBe('/usr/bin/claude');
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('The program /nope/claude does not exist.');
    expect(alert.previousElementSibling).toBe(screen.getByTestId('agent-command'));
    expect(statusReads).toBe(1);
  });

  it.each([
    ['installed: it can be tested', claude, true, true],
    ['signed out: the test says what is missing', { ...claude, signedIn: false }, true, true],
    ['not installed: nothing to test, the reason shown', { ...claude, installed: false, signedIn: false }, true, false],
    ['not paired: the test could only say so, so the way to pair shows instead', claude, false, false],
  ])('%s', async (_n, status, paired, testable) => {
    const r = rig({ local_agents_status: [status], local_agents_settings_get: { 'claude-code': {}, codex: {} } });
    if (paired) r.env.pairing = pairedStore(r);
    r.view('agents');
    await act(() => flush());
    const card = document.querySelector('[data-agent="claude-code"]') as HTMLElement;
    expect(!!screen.queryByRole('button', { name: 'Test Claude Code' })).toBe(testable);
    if (!status.installed) expect(card.textContent).toContain('Not installed on this computer.');
    expect(!!card.querySelector('[data-testid="agent-test-needs-pairing"]')).toBe(status.installed && !paired);
    if (!paired) expect(card.textContent).toContain('The test of Claude Code uses the Tavelle tools: pair this Ossler with your account first.');
  });

  it('the examples for another installation name places of this system', async () => {
    const r = rig({ local_agents_status: [claude], local_agents_settings_get: { 'claude-code': { enabled: true }, codex: {} }, local_agents_services: [] });
    r.view('agents');
    await act(() => flush());
    expect(screen.getByTestId('agent-command').getAttribute('placeholder')).toBe('~/.local/bin/claude');
  });

  it.each([
    ['on', claude, { enabled: true }],
    ['not installed where it is looked for', { ...claude, installed: false, signedIn: false }, {}],
  ])('a stored program change reads the status again: %s', async (_n, status, stored) => {
    let statusReads = 0;
    const r = rig({
      local_agents_status: () => (statusReads++, [status]),
      local_agents_settings_get: { 'claude-code': stored, codex: {} },
      local_agents_services: [],
      local_agents_settings_set: (a: Record<string, unknown>) => a.settings,
    });
    r.view('agents');
    await act(() => flush());
    const field = screen.getByTestId('agent-command');
    fireEvent.change(field, { target: { value: '/opt/claude' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(() => flush());
    expect(statusReads).toBe(2);
  });

  it('of two status reads after two program changes, the later one shows even when the earlier one answers last', async () => {
    // The first read answers at once; the later ones when the test says.
    const reads: Array<(s: unknown) => void> = [];
    let count = 0;
    const r = rig({
      local_agents_status: () => (count++ === 0 ? [claude] : new Promise((done) => reads.push(done))),
      local_agents_settings_get: { 'claude-code': { enabled: true }, codex: {} },
      local_agents_services: [],
      local_agents_settings_set: (a: Record<string, unknown>) => a.settings,
    });
    r.view('agents');
    await act(() => flush());
    const field = screen.getByTestId('agent-command');
    for (const path of ['/opt/old/claude', '/opt/new/claude']) {
      fireEvent.change(field, { target: { value: path } });
      fireEvent.keyDown(field, { key: 'Enter' });
      await act(() => flush());
    }
    expect(reads).toHaveLength(2);
    await act(async () => {
      reads[1]([{ ...claude, version: '3.0' }]);
      await flush();
      reads[0]([{ ...claude, installed: false, signedIn: false, version: null }]);
      await flush();
    });
    const card = document.querySelector('[data-agent="claude-code"]') as HTMLElement;
    expect(card.textContent).toContain('Version 3.0.');
    expect(card.textContent).not.toContain('Not installed on this computer.');
  });

  // A slow program: the user goes on typing in the program field after Enter, before the
  // program answers the first value (with the home folder written out, or with a refusal).
  it.each([
    { case: 'the value it kept', answer: (s: Record<string, { command?: string }>) => ({ ...s, 'claude-code': { ...s['claude-code'], command: '/home/ada/bin/claude' } }) },
    { case: 'its refusal', answer: () => ({ reject: 'The program ~/bin/claude does not exist. Enter the full path to Claude Code, or leave the field empty.' }) },
  ])('text typed in the program field while the program answers stays there, past $case, and is sent on leaving', async ({ answer }) => {
    const sent: Array<Record<string, { command?: string }>> = [];
    const answers: Array<() => void> = [];
    const r = rig({
      local_agents_status: [claude],
      local_agents_settings_get: { 'claude-code': { enabled: true }, codex: {} },
      local_agents_services: [],
      local_agents_settings_set: (a: Record<string, unknown>) => {
        const s = a.settings as (typeof sent)[number];
        sent.push(s);
        return new Promise((done) => answers.push(() => done(sent.length === 1 ? answer(s) : s)));
      },
    });
    r.view('agents');
    await act(() => flush());
    const field = screen.getByTestId('agent-command') as HTMLInputElement;
    field.focus();
    fireEvent.change(field, { target: { value: '~/bin/claude' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(() => flush());
    fireEvent.change(field, { target: { value: '~/bin/claude-next' } });
    await act(async () => {
      answers.shift()?.();
      await flush();
    });
    expect(field.value).toBe('~/bin/claude-next');
    fireEvent.blur(field);
    await act(async () => {
      await flush();
      answers.shift()?.();
      await flush();
    });
    expect(sent.map((s) => s['claude-code'].command)).toEqual(['~/bin/claude', '~/bin/claude-next']);
    expect(field.value).toBe('~/bin/claude-next');
  });

  describe('two changes in flight at once', () => {
    const switchOf = (label: string) => screen.getByLabelText(label) as HTMLButtonElement;
    // The first change waits for the answer the test gives it; later ones are answered at once.
    function slowFirst() {
      const sent: Array<Record<string, { web: boolean; vault: boolean }>> = [];
      let answerFirst: (reply: unknown) => void = () => {};
      const r = rig({
        local_agents_status: [claude],
        local_agents_settings_get: { 'claude-code': { enabled: true }, codex: {} },
        local_agents_services: [],
        local_agents_settings_set: (a: Record<string, unknown>) => {
          sent.push(a.settings as (typeof sent)[number]);
          if (sent.length > 1) return a.settings;
          return new Promise((done) => (answerFirst = done));
        },
      });
      return { r, sent, answerFirst: (reply: unknown) => answerFirst(reply) };
    }
    it.each([
      ['its late answer', (first: Record<string, unknown>) => first],
      ['its late refusal', () => ({ reject: 'The settings could not be written.' })],
    ])('%s does not undo the newer change the program kept', async (_n, reply) => {
      const t = slowFirst();
      t.r.view('agents');
      await act(() => flush());
      fireEvent.click(switchOf('Search the web and read pages'));
      await act(() => flush());
      fireEvent.click(switchOf('Read the meeting notes on this computer'));
      await act(() => flush());
      // The newer change is sent once the program answered the first one.
      expect(t.sent.map((x) => [x['claude-code'].web, x['claude-code'].vault])).toEqual([[true, false]]);
      await act(async () => {
        t.answerFirst(reply(t.sent[0]));
        await flush();
      });
      expect(t.sent.map((x) => [x['claude-code'].web, x['claude-code'].vault])).toEqual([
        [true, false],
        [true, true],
      ]);
      expect(switchOf('Search the web and read pages').getAttribute('aria-checked')).toBe('true');
      expect(switchOf('Read the meeting notes on this computer').getAttribute('aria-checked')).toBe('true');
    });

    // The program runs each write as a task of its own, in no set order: what it finishes
    // last is what its settings file holds.
    it('the newer change is what the program keeps, whichever write it finishes first', async () => {
      type Sent = Record<string, { web: boolean; vault: boolean }>;
      let stored: Sent | null = null;
      const waiting: Array<() => void> = [];
      const r = rig({
        local_agents_status: [claude],
        local_agents_settings_get: { 'claude-code': { enabled: true }, codex: {} },
        local_agents_services: [],
        local_agents_settings_set: (a: Record<string, unknown>) =>
          new Promise((done) =>
            waiting.push(() => {
              stored = a.settings as Sent;
              done(a.settings);
            }),
          ),
      });
      r.view('agents');
      await act(() => flush());
      fireEvent.click(switchOf('Search the web and read pages'));
      fireEvent.click(switchOf('Read the meeting notes on this computer'));
      for (;;) {
        await act(() => flush());
        if (waiting.length === 0) break;
        await act(async () => {
          for (const finish of waiting.splice(0).reverse()) finish();
        });
      }
      expect(stored).toMatchObject({ 'claude-code': { web: true, vault: true } });
      expect(switchOf('Read the meeting notes on this computer').getAttribute('aria-checked')).toBe('true');
    });
  });
});

describe('the agents pane opened again while its last change is written', () => {
  // The program writes a change and reads the settings as tasks of their own, in no set order:
  // a pane opened again before the write has landed must not show, and then send back, what
  // the change replaced.
  it('shows the change, and the next change keeps it', async () => {
    type Sent = Record<string, { web: boolean; vault: boolean }>;
    const claude = { id: 'claude-code', name: 'Claude Code', installed: true, signedIn: true, version: '2.1', supportsFolder: true };
    let stored: unknown = { 'claude-code': { enabled: true }, codex: {} };
    const landing: Array<() => void> = [];
    const r = rig({
      local_agents_status: [claude],
      local_agents_settings_get: () => stored,
      local_agents_services: [],
      local_agents_settings_set: (a: Record<string, unknown>) =>
        new Promise((done) =>
          landing.push(() => {
            stored = a.settings;
            done(a.settings);
          }),
        ),
    });
    const switchOf = (label: string) => screen.getByLabelText(label) as HTMLButtonElement;
    const first = r.view('agents');
    await act(() => flush());
    fireEvent.click(switchOf('Search the web and read pages'));
    await act(() => flush());
    expect(landing).toHaveLength(1);
    first.unmount();
    r.view('agents');
    await act(() => flush());
    await act(async () => {
      landing.shift()!();
      await flush();
    });
    expect(switchOf('Search the web and read pages').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(switchOf('Read the meeting notes on this computer'));
    await act(async () => {
      await flush();
      landing.shift()?.();
      await flush();
    });
    expect(stored as Sent).toMatchObject({ 'claude-code': { web: true, vault: true } });
  });
});

describe('a switch of the services settings, its pane opened again while the change is written', () => {
  // The program reads and writes the services settings as tasks of their own: the pane opened
  // again before the write has landed shows the switch as the write leaves it.
  it.each([
    ['sessions', 'Serve the browser address when the app starts', 'twinServer'],
    ['agents', 'Serve the agent endpoint whenever the app is running', 'mcpServer'],
  ] as const)('the %s pane', async (section, label, field) => {
    let stored: ServicesConfig = { twinServer: false, mcpServer: false, mcpPort: 4545 };
    const landing: Array<() => void> = [];
    const r = rig({
      services_config_get: () => ({ ...stored }),
      services_config_set: (a: Record<string, unknown>) =>
        new Promise((done) =>
          landing.push(() => {
            stored = a.cfg as ServicesConfig;
            done(null);
          }),
        ),
      twin_port: null,
      mcp_status: { running: true, port: 4545 },
      local_agents_status: [],
      local_agents_settings_get: { 'claude-code': {}, codex: {} },
      local_agent_runs: [],
    });
    const switchOf = () => screen.getByLabelText(label) as HTMLButtonElement;
    const first = r.view(section);
    await act(() => flush());
    fireEvent.click(switchOf());
    await act(() => flush());
    expect(landing).toHaveLength(1);
    first.unmount();
    r.view(section);
    await act(() => flush());
    await act(async () => {
      landing.shift()!();
      await flush();
    });
    expect(stored[field]).toBe(true);
    expect(switchOf().getAttribute('aria-checked')).toBe('true');
  });
});

describe('services settings written while another write is on its way', () => {
  // The program finishes each write as a task of its own, in no set order; a write holds the
  // whole record, read just before it.
  function services(order: 'in order' | 'newest first') {
    let stored: ServicesConfig = { twinServer: false, mcpServer: false, mcpPort: 4545 };
    const waiting: Array<() => void> = [];
    const bridge = {
      servicesConfigGet: async () => ({ ...stored }),
      servicesConfigSet: (cfg: ServicesConfig) =>
        new Promise<void>((done) =>
          waiting.push(() => {
            stored = cfg;
            done();
          }),
        ),
    };
    const finishAll = async () => {
      for (;;) {
        await flush();
        if (waiting.length === 0) return;
        const now = waiting.splice(0);
        for (const finish of order === 'in order' ? now : now.reverse()) finish();
      }
    };
    return { bridge, finishAll, stored: () => stored };
  }

  it.each([
    ['two switches turned on at once: both stay on', 'in order', [{ twinServer: true }, { mcpServer: true }], { twinServer: true, mcpServer: true }],
    ['one switch turned on and off again: it stays off', 'newest first', [{ twinServer: true }, { twinServer: false }], { twinServer: false, mcpServer: false }],
  ] as const)('%s', async (_n, order, changes, kept) => {
    const s = services(order);
    const writes = changes.map((c) => writeServices(s.bridge, c));
    await s.finishAll();
    await Promise.all(writes);
    expect(s.stored()).toEqual({ ...kept, mcpPort: 4545 });
  });
});

describe('sessions pane', () => {
  it.each([
    ['desktop', 'Choose where the Ossler saves your sessions, and open them in your browser.', true],
    ['browser', 'Choose where the Ossler saves your sessions.', false],
  ] as const)('in the %s, the line under the title promises only what the pane offers', async (mode, intro, opens) => {
    rig({ services_config_get: { twinServer: false, mcpServer: false, mcpPort: 4545 }, twin_port: null }, mode).view('sessions');
    await act(() => flush());
    expect(document.querySelector('.settings-pane-head .app-hint')!.textContent).toBe(intro);
    expect(!!screen.queryByTestId('open-in-browser')).toBe(opens);
  });

  it('moves the sessions and marks the group saved; a refusal shows its text', async () => {
    const r = rig({ services_config_get: { twinServer: false, mcpServer: false, mcpPort: 4545 }, twin_port: null });
    let refuse: string | null = null;
    r.controller.moveVault = async (dir: string) => {
      if (refuse) throw new Error(refuse);
      return dir;
    };
    r.view('sessions');
    await act(() => flush());
    const field = screen.getByTestId('vault-dir') as HTMLInputElement;
    expect((screen.getByTestId('vault-move') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '/elsewhere' } });
    fireEvent.click(screen.getByTestId('vault-move'));
    await act(() => flush());
    expect(screen.getByText('Saved')).toBeTruthy();
    refuse = 'The Ossler is still saving. Try again in a moment.';
    fireEvent.change(field, { target: { value: '/third' } });
    fireEvent.click(screen.getByTestId('vault-move'));
    await act(() => flush());
    expect(screen.getByRole('alert').textContent).toBe('The Ossler is still saving. Try again in a moment.');
  });

  it('the switch to serve the browser view at start saves it with the other services settings kept', async () => {
    const saved: unknown[] = [];
    const r = rig({
      services_config_get: { twinServer: false, mcpServer: true, mcpPort: 5000 },
      services_config_set: (a: Record<string, unknown>) => void saved.push(a),
      twin_port: null,
    });
    r.view('sessions');
    await act(() => flush());
    const toggle = screen.getByRole('switch', { name: 'Serve the browser address when the app starts' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    await act(() => flush());
    expect(saved).toEqual([{ cfg: { twinServer: true, mcpServer: true, mcpPort: 5000 } }]);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
  });

  it('a switch saved while the browser address cannot be read shows the saved value and no failure', async () => {
    const saved: unknown[] = [];
    let reads = 0;
    const r = rig({
      services_config_get: { twinServer: false, mcpServer: true, mcpPort: 5000 },
      services_config_set: (a: Record<string, unknown>) => void saved.push(a),
      twin_port: () => (++reads === 1 ? 24111 : { reject: 'The program did not answer.' }),
    });
    r.view('sessions');
    await act(() => flush());
    const toggle = screen.getByRole('switch', { name: 'Serve the browser address when the app starts' });
    fireEvent.click(toggle);
    await act(() => flush());
    expect(saved).toEqual([{ cfg: { twinServer: true, mcpServer: true, mcpPort: 5000 } }]);
    expect(reads).toBe(2);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('when the services settings cannot be read again, the switch writes nothing and shows it was not saved', async () => {
    const saved: unknown[] = [];
    let reads = 0;
    const r = rig({
      services_config_get: () => (++reads === 1 ? { twinServer: false, mcpServer: true, mcpPort: 5000 } : { reject: 'The settings file is busy.' }),
      services_config_set: (a: Record<string, unknown>) => void saved.push(a),
      twin_port: null,
    });
    r.view('sessions');
    await act(() => flush());
    const toggle = screen.getByRole('switch', { name: 'Serve the browser address when the app starts' });
    fireEvent.click(toggle);
    await act(() => flush());
    expect(saved).toEqual([]);
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    expect(screen.getByRole('alert').textContent).toBe('The Ossler could not save these settings.');
  });

  // A slow program: the folder arrives (read at start, or at the end of a move) while the
  // user types the next one.
  it.each([
    { case: 'the folder read at start', shown: '', first: null, late: '/home/ada/Ossler' },
    { case: 'the end of a move', shown: '/vault', first: '/elsewhere', late: '/elsewhere' },
  ])('text typed in the folder field stays past $case, and Move moves there', async ({ shown, first, late }) => {
    const r = rig({ services_config_get: { twinServer: false, mcpServer: false, mcpPort: 4545 }, twin_port: null });
    r.controller.patch({ vaultDir: shown });
    const moves: string[] = [];
    const ends: Array<() => void> = [];
    r.controller.moveVault = (dir: string) => {
      moves.push(dir);
      return new Promise((done) => ends.push(() => (r.controller.patch({ vaultDir: dir }), done(dir))));
    };
    r.view('sessions');
    await act(() => flush());
    const field = screen.getByTestId('vault-dir') as HTMLInputElement;
    const move = screen.getByTestId('vault-move') as HTMLButtonElement;
    if (first) {
      fireEvent.change(field, { target: { value: first } });
      fireEvent.click(move);
      await act(() => flush());
    }
    field.focus();
    fireEvent.change(field, { target: { value: '/home/ada/meetings' } });
    await act(async () => {
      if (first) ends.shift()?.();
      else r.controller.patch({ vaultDir: late });
      await flush();
    });
    expect(r.controller.facts.get().vaultDir).toBe(late);
    expect(field.value).toBe('/home/ada/meetings');
    fireEvent.click(move);
    await act(async () => {
      await flush();
      ends.shift()?.();
      await flush();
    });
    expect(moves).toEqual([...(first ? [first] : []), '/home/ada/meetings']);
    expect(field.value).toBe('/home/ada/meetings');
  });

  it('a folder block disables the move', async () => {
    const r = rig({ services_config_get: { twinServer: true, mcpServer: false, mcpPort: 4545 }, twin_port: 24111 });
    r.controller.patch({ folderBlock: 'Close the session “A” before you move the vault.' });
    r.view('sessions');
    await act(() => flush());
    fireEvent.change(screen.getByTestId('vault-dir'), { target: { value: '/x' } });
    expect((screen.getByTestId('vault-move') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Serving on 127.0.0.1:24111 until the Ossler ends; each start takes a new port. Only browsers opened from this Ossler can connect.')).toBeTruthy();
  });
});

describe('transcripts pane rows', () => {
  const LIVE = 'nemotron-3.5-asr-streaming.gguf';
  const list = {
    recommendedWordsPlugin: 'words.transcribe-2-nano',
    plugins: [
      { id: 'words.transcribe-2', kind: 'words', label: 'Transcribe 2', state: 'downloading', received: 1, total: 4, bytes: 4 },
      { id: 'words.transcribe-2-nano', kind: 'words', label: 'Nano', state: 'update_available', usable: true, bytes: 1 },
      { id: 'words.other', kind: 'words', label: 'Other', state: 'failed', error: 'The digest did not match.', bytes: 1 },
      { id: 'diarizer.community-1', kind: 'diarizer', label: 'Speakers', state: 'unsupported', unsupportedReason: 'Needs more memory.', bytes: 1 },
    ],
  };
  const buttons = (id: string) =>
    [...document.querySelectorAll(`[data-model="${id}"] .app-actions > *`)].map((e) => e.textContent);

  it('each row offers what its state allows', async () => {
    const r = rig({
      plugin_list: list,
      stt_models: { models: [{ path: `/h/Handy/${LIVE}`, name: LIVE, sizeMB: 751, source: 'Handy', englishOnly: false }], selected: '' },
    });
    const speech = new Store({ status: { installed: false, name: LIVE, sameFileAt: `/h/Handy/${LIVE}`, download: { running: false } }, error: null });
    r.env.speechModel = { ...r.env.speechModel, get: speech.get, subscribe: speech.subscribe };
    r.view('transcripts');
    await act(() => flush());
    expect(buttons('words.transcribe-2')).toEqual(['25%', 'Cancel']);
    expect(buttons('words.transcribe-2-nano')).toEqual(['Update', 'Remove']);
    expect(buttons('words.other')).toEqual(['Try again']);
    expect(buttons('diarizer.community-1')).toEqual([]);
    expect(buttons('speech.nemotron')).toEqual(['Use this copy']);
  });

  // The model file went away after the page last asked (removed while the program ran): the
  // pane asks the engine and the model status again as it opens, and what it shows follows the
  // engine, not an older model status that still names the file.
  it('a model file that is gone is neither in use nor named, also when an older model status still names it', async () => {
    const gone = '/m/moonshine-tiny-en.gguf';
    const r = rig({ stt_models: { models: [], selected: '' } });
    r.controller.patch({ engine: { ready: true, model: gone } });
    const speech = new Store({ status: { installed: false, name: LIVE, engineModel: gone, download: { running: false } }, error: null });
    let statusReads = 0;
    r.env.speechModel = { ...r.env.speechModel, get: speech.get, subscribe: speech.subscribe, refresh: async () => void statusReads++ };
    r.controller.refreshEngine = async () => r.controller.patch({ engine: { ready: false, model: null, hint: 'The Ossler has no speech model.' } });
    r.view('transcripts');
    await act(() => flush());
    expect(statusReads).toBe(1);
    expect(screen.getAllByTestId('model-row').map((e) => e.dataset.model)).not.toContain(`file:${gone}`);
    expect(document.body.textContent).not.toContain('moonshine');
    expect(document.body.textContent).not.toContain('In use');
  });

  it.each([
    ['en', 'English only', '1 language'],
    ['de', 'Nur Englisch', '1 Sprache'],
  ])('an English-only file is counted as one language (%s)', async (lang, badge, count) => {
    document.documentElement.lang = lang;
    try {
      rig({ stt_models: { models: [{ path: '/models/tiny.gguf', name: 'moonshine-tiny-en.gguf', sizeMB: 34, source: 'Installed', englishOnly: true }], selected: '' } }).view('transcripts');
      await act(() => flush());
      const row = document.querySelector('[data-model="file:/models/tiny.gguf"]')!.textContent!;
      expect(row).toContain(badge);
      expect(row).toContain(` · ${count} · `);
    } finally {
      document.documentElement.lang = 'en';
    }
  });

  it('the one download of the recommended models keeps the first failure in sight while the next installs', async () => {
    const missing = {
      recommendedWordsPlugin: 'words.transcribe-2-nano',
      plugins: [
        { id: 'words.transcribe-2-nano', kind: 'words', label: 'Nano', state: 'not_installed', bytes: 1 },
        { id: 'diarizer.community-1', kind: 'diarizer', label: 'Speakers', state: 'not_installed', bytes: 1 },
      ],
    };
    const r = rig({
      plugin_list: missing,
      plugin_install: (a: Record<string, unknown>) => (a.id === 'words.transcribe-2-nano' ? { reject: 'There is no room on the disk for Nano.' } : missing),
    });
    r.view('transcripts');
    await act(() => flush());
    fireEvent.click(screen.getByText(/Download the recommended models/));
    await act(() => flush());
    expect(r.shell.calls.filter((c) => c.cmd === 'plugin_install').map((c) => c.args?.id)).toEqual(['words.transcribe-2-nano', 'diarizer.community-1']);
    expect(screen.getByRole('alert').textContent).toBe('There is no room on the disk for Nano.');
  });

  it('Use picks the model, then reads the model list and the engine again', async () => {
    const picked: unknown[] = [];
    let listReads = 0;
    const r = rig({
      stt_models: () => (listReads++, { models: [{ path: '/m/ggml-base.bin', name: 'ggml-base.bin', sizeMB: 148, source: 'models/', englishOnly: false }], selected: '' }),
      stt_pick_model: (a: Record<string, unknown>) => void picked.push(a.model),
    });
    let engineReads = 0;
    r.controller.refreshEngine = async () => void engineReads++;
    r.view('transcripts');
    await act(() => flush());
    const [lists, engines] = [listReads, engineReads];
    fireEvent.click(screen.getByText('Use'));
    await act(() => flush());
    expect(picked).toEqual(['/m/ggml-base.bin']);
    expect(listReads - lists).toBe(1);
    expect(engineReads - engines).toBe(1);
  });
});

describe('transcripts pane list reads that answer out of order', () => {
  it('a list read before a pick that answers after the read that follows the pick is not shown', async () => {
    const file = (path: string) => ({ path, name: path.split('/').pop(), sizeMB: 1, source: 'models/', englishOnly: false });
    let releaseFirst: () => void = () => {};
    let reads = 0;
    const r = rig({
      stt_models: () =>
        ++reads === 1
          ? new Promise((done) => (releaseFirst = () => done({ models: [file('/m/ggml-old.bin')], selected: '' })))
          : { models: [file('/m/ggml-old.bin'), file('/m/ggml-chosen.bin')], selected: '/m/ggml-chosen.bin' },
      stt_choose_model: '/m/ggml-chosen.bin',
      stt_pick_model: null,
    });
    r.view('transcripts');
    await act(() => flush());
    fireEvent.click(screen.getByTestId('model-choose'));
    await act(() => flush());
    expect(reads).toBe(2);
    releaseFirst();
    await act(() => flush());
    const rows = screen.getAllByTestId('model-row').map((e) => e.dataset.model);
    expect(rows).toContain('file:/m/ggml-chosen.bin');
  });
});

describe('transcribing each section again', () => {
  const LABEL = 'Transcribe each section again when it ends';
  const row = () => screen.getByText(LABEL).closest('.kit-settings-row') as HTMLElement;
  it.each([
    ['a speech model works: on and switchable', { ready: true, model: '/m/tiny.gguf' }, { checked: 'true', disabled: false, hint: false }],
    ['no speech model works: off, not switchable, with the reason', { ready: false, hint: 'The Ossler has no speech model.' }, { checked: 'false', disabled: true, hint: true }],
  ])('%s', async (_n, engine, want) => {
    const r = rig();
    r.controller.facts.set({ ...r.controller.facts.get(), engine });
    pageStorage.setItem('tavelle-refine', JSON.stringify({ provider: 'local', auto: true }));
    try {
      r.view('transcripts');
      await act(() => flush());
      const sw = row().querySelector('[role="switch"]') as HTMLButtonElement;
      expect(sw.getAttribute('aria-checked')).toBe(want.checked);
      expect(sw.disabled).toBe(want.disabled);
      expect(row().textContent?.includes('Needs a speech model that works.')).toBe(want.hint);
    } finally {
      pageStorage.removeItem('tavelle-refine');
    }
  });
});

describe('account pane', () => {
  // The language the program keeps is the one the page takes at its next start: a choice it
  // could not store would show once and go back without a word at the reload.
  it('a language the program could not store is not applied; the reason shows beside the picker', async () => {
    const r = rig({ ui_locale_set: { reject: 'The settings folder is read-only.' } });
    r.view('account');
    await act(() => flush());
    try {
      fireEvent.change(screen.getByLabelText('Language'), { target: { value: 'de' } });
      await act(() => flush());
      expect(r.shell.calls.filter((c) => c.cmd === 'ui_locale_set').map((c) => c.args)).toEqual([{ locale: 'de' }]);
      expect(document.documentElement.getAttribute('lang')).toBe('en');
      expect(screen.getByRole('alert').textContent).toContain('The settings folder is read-only.');
    } finally {
      document.documentElement.setAttribute('lang', 'en');
    }
  });

  it('names each downloadable model with a link to its source, opened in the default browser; what cannot exist here is left out', async () => {
    const r = rig({
      plugin_list: {
        plugins: [
          { id: 'diarizer.x', kind: 'diarizer', label: 'Speaker separator', state: 'unsupported', unsupportedReason: 'Not on this system.', source: 'https://h.example/sep' },
          { id: 'words.y', kind: 'words', label: 'Transcribe 2 Nano', state: 'not_installed', source: 'https://h.example/nano' },
        ],
        recommendedWordsPlugin: null,
      },
    });
    r.shell.on('open_url', null);
    r.view('account');
    await act(() => flush());
    const rows = [...screen.getByTestId('licences').querySelectorAll('li')];
    expect(rows.map((li) => li.textContent)).toEqual(['Transcribe 2 NanoSource']);
    fireEvent.click(rows[0].querySelector('a')!);
    await act(() => flush());
    expect(r.shell.calls.filter((c) => c.cmd === 'open_url').map((c) => c.args)).toEqual([{ url: 'https://h.example/nano' }]);
  });

  // A slow program: the name is changed again while the program still stores the first one.
  it.each([
    { case: 'typed on after Enter', first: 'Bob', then: 'Bobby', enter: false },
    { case: 'put back as it was stored', first: 'Bob', then: 'Ada', enter: true },
  ])('the name $case before the program answers is what it keeps, and the field keeps it meanwhile', async ({ first, then, enter }) => {
    const r = rig();
    const stored = new Store('Ada');
    const answers: Array<() => void> = [];
    r.env.owner = {
      storedName: stored.get,
      subscribe: stored.subscribe,
      setName: (n: string) => new Promise<void>((ok) => answers.push(() => (stored.set(n), ok()))),
    };
    r.view('account');
    await act(() => flush());
    const field = screen.getByTestId('owner-name') as HTMLInputElement;
    field.focus();
    fireEvent.change(field, { target: { value: first } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(() => flush());
    fireEvent.change(field, { target: { value: then } });
    if (enter) fireEvent.keyDown(field, { key: 'Enter' });
    await act(() => flush());
    for (let i = 0; i < 3; i++) {
      answers.shift()?.();
      await act(() => flush());
      if (i === 0) expect(field.value).toBe(then);
    }
    fireEvent.blur(field);
    await act(() => flush());
    answers.shift()?.();
    await act(() => flush());
    expect(stored.get()).toBe(then);
    expect(field.value).toBe(then);
  });

  it('shows no licences group while no model can be downloaded here', async () => {
    const r = rig();
    r.view('account');
    await act(() => flush());
    expect(screen.queryByTestId('licences')).toBeNull();
  });
});

describe('advanced pane', () => {
  it('a new account server is kept by the program when the field is left and handed to the back end; the service address on every change that reads as one', async () => {
    const records: Array<Record<string, unknown>> = [];
    const r = rig({ agent_bridge_set: (a: Record<string, unknown>) => void records.push(a), deployment_get: notAvailable('deployment_get') });
    r.view('advanced');
    await act(() => flush());
    const auth = screen.getByTestId('auth-url');
    fireEvent.change(auth, { target: { value: ' https://accounts.example.test/ ' } });
    expect(records).toEqual([]);
    fireEvent.blur(auth);
    await act(() => flush());
    expect(r.kept.authUrl).toBe('https://accounts.example.test');
    expect((auth as HTMLInputElement).value).toBe('https://accounts.example.test');
    expect(records.at(-1)).toMatchObject({ authUrl: 'https://accounts.example.test', accountToken: '', start: false });
    // Nothing goes to the page's own storage.
    expect(r.storage.getItem('tavelle-auth-url')).toBeNull();
    const service = screen.getByTestId('service-url');
    fireEvent.change(service, { target: { value: 'https://' } });
    await act(() => flush());
    expect(r.kept.serviceUrl).toBeNull();
    expect(screen.queryByTestId('service-url-error')).toBeNull();
    fireEvent.change(service, { target: { value: 'https://meet.example.test' } });
    await act(() => flush());
    expect(r.kept.serviceUrl).toBe('https://meet.example.test');
    expect(records.at(-1)).toMatchObject({ serviceUrl: 'https://meet.example.test' });
    fireEvent.change(service, { target: { value: '' } });
    await act(() => flush());
    expect(r.kept.serviceUrl).toBeNull();
    expect(records.at(-1)).toMatchObject({ serviceUrl: '' });
  });

  it('shows the program’s refusal below the field and keeps what was stored', async () => {
    const r = rig();
    r.kept.syncUrl = 'wss://sync.mine.example';
    r.view('advanced');
    await act(() => flush());
    const sync = screen.getByTestId('sync-url') as HTMLInputElement;
    expect(sync.value).toBe('wss://sync.mine.example');
    fireEvent.change(sync, { target: { value: 'https://sync.example.test' } });
    fireEvent.keyDown(sync, { key: 'Enter' });
    await act(() => flush());
    expect(screen.getByTestId('sync-url-error').textContent).toBe('The Ossler cannot use this address.');
    expect(sync.getAttribute('aria-invalid')).toBe('true');
    expect(r.kept.syncUrl).toBe('wss://sync.mine.example');
    fireEvent.change(sync, { target: { value: '' } });
    fireEvent.keyDown(sync, { key: 'Enter' });
    await act(() => flush());
    expect(screen.queryByTestId('sync-url-error')).toBeNull();
    expect(r.kept.syncUrl).toBeNull();
  });

  // A slow program: the page's copy of the addresses is read back only after the write
  // landed, and the user's next change comes before that reading does.
  it.each([
    { field: 'sync-url', key: 'syncUrl', typed: 'wss://sync.example.test', enter: true },
    { field: 'service-url', key: 'serviceUrl', typed: 'https://meet.example.test', enter: false },
  ] as const)('$field: emptied before the program’s values are read back, the address is removed', async ({ field, key, typed, enter }) => {
    const r = rig();
    r.view('advanced');
    await act(() => flush());
    const reads: Array<() => void> = [];
    r.shell.on('local_addresses_get', () => new Promise((ok) => reads.push(() => ok({ ...r.kept }))));
    const answer = () => reads.splice(0).forEach((f) => f());
    const input = screen.getByTestId(field) as HTMLInputElement;
    input.focus();
    const type = async (value: string) => {
      fireEvent.change(input, { target: { value } });
      if (enter) fireEvent.keyDown(input, { key: 'Enter' });
      await act(() => flush());
    };
    await type(typed);
    expect(r.kept[key]).toBe(typed);
    await type('');
    fireEvent.blur(input);
    await act(() => flush());
    for (let i = 0; i < 4; i++) {
      answer();
      await act(() => flush());
    }
    expect(r.kept[key]).toBeNull();
    expect(input.value).toBe('');
    expect(r.addresses.read(key)).toBe('');
  });

  it('names each field once and lists the approved services calmly', async () => {
    const r = rig({ service_trust_list: ['https://meet.example.test'] });
    r.view('advanced');
    await act(() => flush());
    for (const title of ['Sign-in', 'Meeting service']) expect(screen.getAllByText(title)).toHaveLength(1);
    expect(screen.getByTestId('auth-url').getAttribute('aria-label')).toBe('Sign-in');
    expect(screen.getByTestId('trust-list').textContent).toContain('https://meet.example.test');
    expect(screen.queryByTestId('trust-error')).toBeNull();
    expect(document.body.textContent).not.toContain('not available yet');
    cleanup();
    // Nothing approved: the group is not shown at all.
    rig({ service_trust_list: [] }).view('advanced');
    await act(() => flush());
    expect(screen.queryByTestId('trust-list')).toBeNull();
    expect(screen.queryByText('Approved meeting services')).toBeNull();
  });

  it('shows the agent identity the back end keeps; forgetting it asks first and shows the new one', async () => {
    const signer = new TestSigner();
    const calls: string[] = [];
    const commands = signer.commands();
    const r = rig({ ...commands, agent_identity: (a: Record<string, unknown>) => (calls.push(a.peek ? 'look' : 'make'), commands.agent_identity(a)) });
    const asked: string[] = [];
    let answer = false;
    r.env.confirm = async (q) => {
      asked.push(`${q.title}|${q.label}|${q.tone}`);
      return answer;
    };
    r.env.identity = new IdentityStore(r.bridge);
    r.view('advanced');
    await act(() => flush());
    // Opening the pane only looks: no identity is made, so the keyring asks nothing.
    expect(calls).toEqual(['look']);
    expect(screen.getByTestId('agent-identity').querySelector('code')!.textContent).toBe('None yet');
    expect(screen.getByTestId('identity-offer').textContent).toContain('The Ossler makes its agent identity the first time it attaches to a meeting');
    expect(screen.queryByTestId('forget-identity')).toBeNull();
    fireEvent.click(screen.getByTestId('identity-ask'));
    await act(() => flush());
    expect(calls).toEqual(['look', 'make']);
    const first = screen.getByTestId('agent-identity').querySelector('code')!.textContent!;
    expect(first).toMatch(/^[A-Za-z0-9_-]{43}$/);
    fireEvent.click(screen.getByTestId('forget-identity'));
    await act(() => flush());
    expect(asked).toEqual(['Forget the agent identity?|Forget identity|danger']);
    expect(screen.getByTestId('agent-identity').querySelector('code')!.textContent).toBe(first);
    answer = true;
    fireEvent.click(screen.getByTestId('forget-identity'));
    await act(() => flush());
    await act(() => flush());
    const second = screen.getByTestId('agent-identity').querySelector('code')!.textContent!;
    expect(second).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(second).not.toBe(first);
  });

  it('a keyring that refuses shows the identity as not available, with the reason and a retry', async () => {
    let keyring: 'cancelled' | 'open' = 'cancelled';
    const refused = { reject: 'The keyring request was cancelled.' };
    const signer = new TestSigner().commands();
    const r = rig({
      ...signer,
      agent_identity: (a: Record<string, unknown>) => (keyring === 'open' ? signer.agent_identity(a) : refused),
    });
    r.env.identity = new IdentityStore(r.bridge);
    r.view('advanced');
    await act(() => flush());
    expect(screen.getByTestId('agent-identity').querySelector('code')!.textContent).toBe('Not available');
    expect(screen.getByTestId('identity-error').textContent).toContain('The keyring request was cancelled.');
    // Nothing that could be read can be forgotten: the keyring would refuse that as well.
    expect(screen.queryByTestId('forget-identity')).toBeNull();
    keyring = 'open';
    fireEvent.click(screen.getByText('Try again'));
    await act(() => flush());
    expect(screen.getByTestId('agent-identity').querySelector('code')!.textContent).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(screen.queryByTestId('identity-error')).toBeNull();
    expect(screen.getByTestId('forget-identity')).toBeTruthy();
  });

  it('an address fixed at launch shows read-only with the launch note', async () => {
    const r = rig({ launch_settings: { accountUrl: 'https://fixed.example', serviceUrl: null, vaultDir: null, dataDir: '/data' } });
    await (r.env.launch as LaunchOverrides).load(r.bridge);
    r.view('advanced');
    await act(() => flush());
    const fixed = screen.getAllByTestId('fixed-value');
    expect(fixed.map((f) => (f.querySelector('input') as HTMLInputElement).value)).toEqual(['https://fixed.example', '/data']);
    expect(fixed[0].textContent).toContain('TAVELLE_OSSLER_ACCOUNT_URL');
    expect(screen.queryByTestId('auth-url')).toBeNull();
  });
});

describe('summaries pane', () => {
  const choices = {
    chosen: 'claude-code',
    choices: [
      { id: 'auto', state: 'ready', statement: 'The on-device model writes the summary when this computer has one.' },
      { id: 'claude-code', state: 'notSignedIn', version: '2.1.4', modelAliases: ['fable', 'opus', 'sonnet', 'haiku'], note: 'Claude Code is not signed in.' },
      { id: 'codex', state: 'notInstalled' },
      { id: 'cli', state: 'notSet' },
    ],
  };
  const config = { base: '', model: '', hasKey: false, cli: 'llm -m x', prompt: '', mode: 'claude-code', agentModels: {}, sendsTo: [], plan: 'r' };

  it('shows versions, chips, the saved command and the way to the agents section', async () => {
    const r = rig({ summary_choices: choices, llm_config_get: config });
    const opened: string[] = [];
    r.env.openSection = (s) => void opened.push(s);
    r.view('summaries');
    await act(() => flush());
    const row = (id: string) => document.querySelector(`[data-choice="${id}"]`)!.textContent!;
    expect(row('claude-code')).toContain('Claude Code 2.1.4');
    expect(row('claude-code')).toContain('Not signed in');
    expect(row('codex')).toContain('Not installed');
    expect(row('cli')).toContain('Saved command: llm -m x');
    expect(document.querySelector('[data-choice="apple"]')?.textContent ?? '').not.toContain('Ready');  // left out: the back end did not list it
    fireEvent.click(screen.getAllByText('Set up in Your agents')[0]);
    expect(opened).toEqual(['agents']);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['The agent’s default', 'fable', 'opus', 'sonnet', 'haiku', 'Another model']);
  });

  // The user picks an agent while the stored settings are still on their way; then they come.
  it.each([
    { case: 'a free name for Codex shows as another model', agent: 'codex', model: 'gpt-5-codex', shown: 'Another model', free: 'gpt-5-codex' as string | null },
    { case: 'a free name for Claude Code shows as another model', agent: 'claude-code', model: 'claude-3-7', shown: 'Another model', free: 'claude-3-7' },
    { case: 'an alias for Claude Code shows as itself', agent: 'claude-code', model: 'sonnet', shown: 'sonnet', free: null },
  ])('the stored model of an agent picked before it was read: $case', async ({ agent, model, shown, free }) => {
    let answer: () => void = () => {};
    const reading = new Promise((ok) => (answer = () => ok({ ...config, mode: 'auto', agentModels: { [agent]: model } })));
    const r = rig({ summary_choices: choices, llm_config_get: () => reading });
    r.view('summaries');
    await act(() => flush());
    fireEvent.click(document.querySelector(`[data-choice="${agent}"] input`)!);
    await act(() => flush());
    answer();
    await act(() => flush());
    const select = screen.getByRole('combobox') as HTMLSelectElement;
    expect(select.selectedOptions[0]?.textContent).toBe(shown);
    expect((screen.queryByLabelText('Another model') as HTMLInputElement | null)?.value ?? null).toBe(free);
  });

  it('the field of another model stays while its name is typed, even through an alias or an empty name', async () => {
    const r = rig({ summary_choices: choices, llm_config_get: { ...config, agentModels: { 'claude-code': 'claude-3-7' } } });
    r.view('summaries');
    await act(() => flush());
    for (const typed of ['sonnet', '']) {
      fireEvent.change(screen.getByLabelText('Another model'), { target: { value: typed } });
      expect((screen.getByRole('combobox') as HTMLSelectElement).selectedOptions[0]?.textContent).toBe('Another model');
      expect((screen.getByLabelText('Another model') as HTMLInputElement).value).toBe(typed);
    }
  });

  it('shows a choice this copy was built without as unavailable, with its reason only, and not choosable', async () => {
    const built = {
      chosen: 'auto',
      choices: [
        { id: 'auto', state: 'ready', statement: 'The on-device model writes the summary when this computer has one.' },
        { id: 'apple', state: 'unavailable', statement: 'Apple Intelligence writes the summary on this computer.', note: 'This copy of the Ossler was built without Apple Intelligence.' },
      ],
    };
    const r = rig({ summary_choices: built, llm_config_get: { ...config, mode: 'auto' } });
    r.view('summaries');
    await act(() => flush());
    const apple = document.querySelector('[data-choice="apple"]')!;
    expect(apple.textContent).toContain('This copy of the Ossler was built without Apple Intelligence.');
    expect(apple.textContent).not.toContain('writes the summary');
    expect(apple.textContent).toContain('Not available');
    expect((apple.querySelector('input') as HTMLInputElement).disabled).toBe(true);
    expect((document.querySelector('[data-choice="auto"] input') as HTMLInputElement).disabled).toBe(false);
  });

  it('a key the keyring did not keep shows why, and Try again saves again', async () => {
    let keyring: 'locked' | 'open' = 'locked';
    const saved: unknown[] = [];
    const r = rig({
      summary_choices: choices,
      llm_config_get: config,
      llm_config_set: (a: unknown) => (keyring === 'locked' ? { reject: 'The keyring stayed locked.' } : void saved.push(a)),
    });
    const draft = new SummaryDraft(r.bridge);
    render(<SettingsEnvContext.Provider value={r.env}><SummariesPane draftFor={draft} /></SettingsEnvContext.Provider>);
    await act(() => flush());
    await act(() => draft.save().then(() => undefined));
    expect(screen.getByTestId('summary-save-failed').textContent).toContain('The Ossler could not save these settings. The keyring stayed locked.');
    keyring = 'open';
    fireEvent.click(screen.getByText('Try again'));
    await act(() => flush());
    expect(saved).toHaveLength(1);
    expect(screen.queryByTestId('summary-save-failed')).toBeNull();
  });

  it.each([
    ['did not answer', 'notAnswering', 'No answer', 'No OpenAI-compatible service answered at http://localhost:1234/v1 (LM Studio probe).'],
    ['refused the key', 'refused', 'Refused', 'The endpoint at http://localhost:1234/v1 refused the request (HTTP 401). Check the API key under Settings, Summaries.'],
  ])('an endpoint whose server %s reads its state with the reason, and stays choosable', async (_what, state, chip, note) => {
    const silent = {
      chosen: 'auto',
      choices: [
        { id: 'auto', state: 'ready' },
        { id: 'endpoint', state, statement: 'The model server at http://localhost:1234/v1 writes the summary.', note },
      ],
    };
    const r = rig({ summary_choices: silent, llm_config_get: { ...config, mode: 'auto' } });
    r.view('summaries');
    await act(() => flush());
    const endpoint = document.querySelector('[data-choice="endpoint"]')!;
    expect(endpoint.querySelector('.kit-chip')!.textContent).toBe(chip);
    expect(endpoint.textContent).toContain(note);
    expect((endpoint.querySelector('input') as HTMLInputElement).disabled).toBe(false);
  });

  it.each([
    ['en', 'The summarizer responded through Plain extract.'],
    ['de', 'Geantwortet hat: Einfacher Auszug.'],
  ])('Try it names the plain extract in the page language (%s)', (lang, line) => {
    document.documentElement.lang = lang;
    try {
      expect(testLine({ outcome: 'answered', engine: 'plain extract' })).toBe(line);
    } finally {
      document.documentElement.lang = 'en';
    }
  });

  const outcomes: Array<[string, () => Promise<unknown>, string]> = [
    ['answered', async () => ({ outcome: 'answered', engine: 'Claude Code' }), 'The summarizer responded through Claude Code.'],
    ['not saved', async () => ({ outcome: 'notSaved', error: 'x' }), 'The Ossler could not save these settings. The test did not run.'],
    ['not shown', async () => ({ outcome: 'notShown' }), 'The test did not run.'],
    ['failed', async () => Promise.reject(new Error('The endpoint refused the key.')), 'The summarizer did not answer: The endpoint refused the key.'],
  ];
  it.each(outcomes)('Try it: %s', async (_n, answer, line) => {
    const saved: unknown[] = [];
    const r = rig({ summary_choices: choices, llm_config_get: config, llm_config_set: (a: unknown) => void saved.push(a) });
    let ranSave = false;
    (r.controller as AppController).testSummarizerSetting = async (save: () => Promise<void>) => {
      await save();
      ranSave = true;
      return (await answer()) as { outcome: string };
    };
    r.view('summaries');
    await act(() => flush());
    fireEvent.click(screen.getByTestId('summary-test'));
    await act(() => flush());
    expect(ranSave).toBe(true);
    expect(saved).toHaveLength(1);
    expect(screen.getByTestId('summary-test-line').textContent).toBe(line);
    expect(screen.getByText('Saved')).toBeTruthy();
  });
});

describe('the agent identity as the keyring tells it', () => {
  it.each([
    { name: 'one kept already shows without a question', peek: { state: 'ready', identity: 'A'.repeat(43), declined: false }, code: 'A'.repeat(43), offer: null },
    { name: 'a locked keyring is named, with the way to open it', peek: { state: 'locked', declined: false }, code: 'In the locked keyring', offer: 'Show the identity' },
    { name: 'a question closed earlier is not put again by itself', peek: { state: 'locked', declined: true }, code: 'In the locked keyring', offer: 'Show the identity', declined: true },
  ])('$name', async ({ peek, code, offer, declined }) => {
    const made: string[] = [];
    const r = rig({ agent_identity: (a: Record<string, unknown>) => (a.peek ? peek : (made.push('make'), 'B'.repeat(43))) });
    r.env.identity = new IdentityStore(r.bridge);
    r.view('advanced');
    await act(() => flush());
    expect(made).toEqual([]);
    expect(screen.getByTestId('agent-identity').querySelector('code')!.textContent).toBe(code);
    expect(screen.queryByTestId('identity-ask')?.textContent ?? null).toBe(offer);
    expect(!!screen.queryByText('You closed the keyring’s question, so the Ossler does not ask again by itself. It asks when you choose to.')).toBe(!!declined);
  });
});
