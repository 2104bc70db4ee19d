import { logged } from '../../../platform/log';
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { SettingsGroup, SwitchRow } from '../../../kit/Settings';
import { afterTurns, inTurn } from '../../../kit/turns';
import { useStore } from '../../../kit/use-store';
import { translate } from '../../../i18n/translate';
import { accountLink } from '../../../platform/deployment';
import type { McpStatus } from '../../../platform/types';
import {
  agentChip,
  agentHint,
  agentsSettingsOf,
  CONFIG_EXAMPLE,
  endpointOf,
  PROGRAM_EXAMPLE,
  runLines,
  runsOf,
  RUNS_POLL_MS,
  serviceEndpoint,
  statusListOf,
  type AgentId,
  type AgentsSettings,
  type AgentStatus,
  type HarnessSettings,
  type RunView,
} from '../agents';
import { errorText, useSettings } from '../env';
import { storedServices, writeServices } from './SessionsPane';

type Field = 'command' | 'configDir' | 'folder';

export const COPIED_MS = 3000;

/** A text field committed on leaving it or on Enter. */
function CommitField({ label, value, placeholder, error, onCommit, testId }: { label: string; value: string; placeholder?: string; error?: string | null; onCommit(v: string): void; testId?: string }) {
  const [v, setV] = useState(value);
  const id = useId();
  /** Whether the text was typed after the last commit: the settings' answer must not take it away. */
  const typed = useRef(false);
  // What the program kept (or a refusal put back) shows here, unless the user typed on meanwhile.
  useEffect(() => {
    if (!typed.current) setV(value);
  }, [value]);
  const commit = () => {
    typed.current = false;
    if (v.trim() !== value) onCommit(v.trim());
  };
  return (
    <div className="kit-settings-row field">
      <label className="kit-settings-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        data-testid={testId}
        value={v}
        placeholder={placeholder}
        onChange={(e) => {
          typed.current = true;
          setV(e.target.value);
        }}
        onBlur={commit}
        onKeyDown={(e) => e.key === 'Enter' && commit()}
      />
      {error && (
        <p className="app-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

interface Refusal {
  field: Field | null;
  text: string;
}

function AgentCard(props: {
  status: AgentStatus;
  settings: HarnessSettings;
  runs: RunView[];
  refusal: Refusal | null;
  onChange(next: HarnessSettings, field: Field | null): void;
}) {
  const { bridge, pairing, openSection } = useSettings();
  const paired = useStore(pairing).paired;
  const { status: s, settings: h, runs, refusal } = props;
  const [check, setCheck] = useState<Record<string, unknown> | null>(null);
  const [checking, setChecking] = useState(false);
  const [services, setServices] = useState<string[] | null>(null);
  const [servicesError, setServicesError] = useState<string | null>(null);
  const chip = agentChip(s, h);
  const id = s.id;
  const set = (patch: Partial<HarnessSettings>, field: Field | null = null) => props.onChange({ ...h, ...patch }, field);
  const setOpt = (field: Field, value: string) => {
    const next: HarnessSettings = { ...h };
    if (value) next[field] = value;
    else delete next[field];
    props.onChange(next, field);
  };

  useEffect(() => {
    if (!h.enabled || services !== null) return;
    let live = true;
    bridge.localAgentsServices<unknown>(id).then(
      (r) => {
        if (!live) return;
        const list = Array.isArray(r) ? r : [];
        setServices(list.map((x) => (x && typeof x === 'object' ? String((x as { name?: unknown }).name ?? '') : '')).filter(Boolean));
      },
      (err) => live && setServicesError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [bridge, id, h.enabled, services]);

  const runCheck = async () => {
    setChecking(true);
    setCheck(null);
    try {
      const r = await bridge.localAgentsCheck<Record<string, unknown>>(id);
      setCheck(r && typeof r === 'object' ? r : { message: String(r) });
    } catch (err) {
      setCheck({ ok: false, message: errorText(err) });
    } finally {
      setChecking(false);
    }
  };

  const otherInstall = (
    <details>
      <summary>{translate('ossler.agents.otherInstall')}</summary>
      <CommitField
        label={translate('ossler.agents.program')}
        testId="agent-command"
        value={h.command ?? ''}
        placeholder={PROGRAM_EXAMPLE[id]}
        error={refusal?.field === 'command' ? refusal.text : null}
        onCommit={(v) => setOpt('command', v)}
      />
      <CommitField
        label={translate('ossler.agents.configDir')}
        value={h.configDir ?? ''}
        placeholder={CONFIG_EXAMPLE[id]}
        error={refusal?.field === 'configDir' ? refusal.text : null}
        onCommit={(v) => setOpt('configDir', v)}
      />
    </details>
  );
  const mine = runs.filter((r) => r.harness === id);
  const tools = Array.isArray(check?.tools) ? (check.tools as unknown[]).map(String) : [];
  return (
    <SettingsGroup title={s.name} aside={<span className="kit-chip" data-chip={chip}>{translate(`ossler.agents.chip.${chip}`)}</span>}>
      <div className="agent-card" data-testid="agent-card" data-agent={id}>
        <SwitchRow checked={h.enabled} disabled={!s.installed || !s.signedIn} onChange={(v) => set({ enabled: v })} hint={agentHint(s)}>
          {translate('ossler.agents.use', { name: s.name })}
        </SwitchRow>
        {mine.map((r) => {
          const l = runLines(r);
          if (!l) return null;
          return (
            <div key={r.sessionId} className="kit-settings-row" data-testid="agent-run">
              <div className="kit-settings-text">
                <div className="kit-settings-label">{l.head}</div>
                {l.detail && <div className="kit-settings-hint">{l.detail}</div>}
                {r.lastError && <div className="app-error">{r.lastError}</div>}
              </div>
              {l.leave && (
                <button type="button" className="kit-button quiet" onClick={() => void bridge.localAgentLeave(r.sessionId).catch(logged('asking an agent to leave the meeting'))}>
                  {translate('ossler.agents.leave')}
                </button>
              )}
            </div>
          );
        })}
        {/* A program that is not here cannot be tested: the hint above says so. The test asks
            the agent to use the Tavelle tools, which only a paired Ossler can give it. */}
        {s.installed && paired && (
          <div className="kit-settings-row">
            <button type="button" className="kit-button" disabled={checking} onClick={() => void runCheck()}>
              {translate('ossler.agents.test', { name: s.name })}
            </button>
          </div>
        )}
        {s.installed && !paired && (
          <div className="kit-settings-row" data-testid="agent-test-needs-pairing">
            <span className="kit-settings-hint">{translate('ossler.agents.testNeedsPairing', { name: s.name })}</span>
            <button type="button" className="kit-button quiet" onClick={() => openSection('account')}>
              {translate('ossler.pairingUi.pairAccount')}
            </button>
          </div>
        )}
        {check && (
          <div className="kit-settings-hint" role="status" data-testid="agent-check">
            {typeof check.message === 'string' && <p className={check.ok === true ? '' : 'app-error'}>{check.message}</p>}
            {tools.length > 0 && <p>{translate('ossler.agents.tools', { tools: tools.join(', ') })}</p>}
            {typeof check.answer === 'string' && check.answer && <p>{translate('ossler.agents.answer', { answer: check.answer })}</p>}
            {typeof check.detail === 'string' && check.detail && <pre className="agent-log">{check.detail}</pre>}
          </div>
        )}
        {h.enabled && (
          <>
            <h4 className="kit-settings-label">{translate('ossler.agents.askHost')}</h4>
            <SwitchRow checked={h.room.transcript} onChange={(v) => set({ room: { ...h.room, transcript: v } })}>
              {translate('ossler.agents.hearTranscript')}
            </SwitchRow>
            <SwitchRow checked={h.room.notes} onChange={(v) => set({ room: { ...h.room, notes: v } })}>
              {translate('ossler.agents.notes')}
            </SwitchRow>
            <SwitchRow checked={h.room.change} onChange={(v) => set({ room: { ...h.room, change: v } })}>
              {translate('ossler.agents.change')}
            </SwitchRow>
            <h4 className="kit-settings-label">{translate('ossler.agents.ownServices')}</h4>
            {servicesError && <p className="app-error">{servicesError}</p>}
            {services?.length === 0 && <p className="kit-settings-hint">{translate('ossler.agents.noServices')}</p>}
            {services?.map((name) => (
              <SwitchRow key={name} checked={h.services.includes(name)} onChange={(v) => set({ services: v ? [...h.services, name] : h.services.filter((x) => x !== name) })}>
                {name}
              </SwitchRow>
            ))}
            {h.services.length > 0 && <p className="app-note">{translate('ossler.agents.servicesWarning', { name: s.name })}</p>}
            <SwitchRow checked={h.web} onChange={(v) => set({ web: v })}>
              {translate('ossler.agents.web')}
            </SwitchRow>
            <SwitchRow checked={h.vault} onChange={(v) => set({ vault: v })}>
              {translate('ossler.agents.vault')}
            </SwitchRow>
            {s.supportsFolder ? (
              <CommitField label={translate('ossler.agents.folder')} value={h.folder ?? ''} error={refusal?.field === 'folder' ? refusal.text : null} onCommit={(v) => setOpt('folder', v)} />
            ) : (
              <p className="kit-settings-hint">{translate('ossler.agents.noFolder', { name: s.name })}</p>
            )}
            {otherInstall}
          </>
        )}
        {/* A program not found where it is looked for may lie elsewhere: its place can be given here. */}
        {!h.enabled && !s.installed && otherInstall}
        {refusal && refusal.field === null && (
          <p className="app-error" role="alert">
            {refusal.text}
          </p>
        )}
      </div>
    </SettingsGroup>
  );
}

/** The agent endpoint: its address, the command for Claude Code, start, and the switch. */
function EndpointGroup() {
  const { bridge, pairing, launch, deployment, openSection } = useSettings();
  const pair = useStore(pairing);
  const dep = useStore(deployment.store);
  const [mcp, setMcp] = useState<McpStatus | null>(null);
  const [serve, setServe] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void bridge.mcpStatus().then((s) => live && setMcp(s));
    void storedServices(bridge).then((c) => live && c && setServe(c.mcpServer === true));
    return () => {
      live = false;
    };
  }, [bridge]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(null), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  const { address, command } = endpointOf(mcp?.port);
  const start = async () => {
    setError(null);
    const s = await bridge.mcpStart();
    if (s) setMcp(s);
    else setError(translate('ossler.agents.startFailed'));
  };
  const copy = async (what: string, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(what);
    } catch {
      setCopied(`${what}:failed`);
    }
  };
  const copyLabel = (what: string) => translate(copied === what ? 'ossler.agents.copied' : copied === `${what}:failed` ? 'ossler.agents.copyFailed' : 'ossler.agents.copy');
  const toggle = async (v: boolean) => {
    const was = serve;
    setServe(v);
    setError(null);
    try {
      await writeServices(bridge, { mcpServer: v });
      if (v && !mcp?.running) await start();
    } catch (err) {
      setServe(was);
      setError(errorText(err));
    }
  };
  const service = launch.serviceUrl() ?? dep.addresses.service;
  return (
    <SettingsGroup title={translate('ossler.agents.endpointTitle')}>
      <div className="kit-settings-row" data-testid="agent-endpoint">
        <code>{address}</code>
        <button type="button" className="kit-button quiet" onClick={() => void copy('address', address)}>
          {copyLabel('address')}
        </button>
      </div>
      <div className="kit-settings-row">
        <code>{command}</code>
        <button type="button" className="kit-button quiet" onClick={() => void copy('command', command)}>
          {copyLabel('command')}
        </button>
      </div>
      {mcp && !mcp.running && (
        <button type="button" className="kit-button" onClick={() => void start()}>
          {translate('ossler.agents.start')}
        </button>
      )}
      {/* Once started it runs until the program ends: there is no stop to offer. */}
      {mcp?.running && (
        <p className="kit-settings-hint" role="status" data-testid="endpoint-running">
          {translate('ossler.agents.running', { port: mcp.port ?? 4545 })}
        </p>
      )}
      {/* The services settings are kept by the window only: a browser says where to change them. */}
      <SwitchRow
        checked={serve === true}
        disabled={serve === null}
        onChange={(v) => void toggle(v)}
        hint={!bridge.inDesktopShell ? translate('ossler.agents.serveInWindow') : undefined}
      >
        {translate('ossler.agents.serveAlways')}
      </SwitchRow>
      {error && (
        <p className="app-error" role="alert">
          {error}
        </p>
      )}
      {pair.paired ? (
        <p className="kit-settings-hint">{pair.account ? translate('ossler.agents.actingFor', { name: pair.account.name || pair.account.email }) : translate('ossler.agents.actingForAccount')}</p>
      ) : (
        <div className="kit-settings-row">
          <span>{translate('ossler.agents.notPaired')}</span>
          <button type="button" className="kit-button quiet" onClick={() => openSection('account')}>
            {translate('ossler.pairingUi.pairAccount')}
          </button>
        </div>
      )}
      <p className="kit-settings-hint">
        {translate('ossler.agents.direct', { address: serviceEndpoint(service) })}{' '}
        <a
          href={accountLink(dep.addresses.app, '/profile')}
          target="_blank"
          rel="noopener noreferrer"
          onClick={(e) => {
            if (!bridge.inDesktopShell || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey || e.button !== 0) return;
            e.preventDefault();
            void bridge.openUrl(accountLink(dep.addresses.app, '/profile'));
          }}
        >
          {translate('shell.nav.profile')}
        </a>
      </p>
    </SettingsGroup>
  );
}

export function AgentsPane() {
  const { bridge } = useSettings();
  const [status, setStatus] = useState<AgentStatus[] | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [settings, setSettings] = useState<AgentsSettings | null>(null);
  const [runs, setRuns] = useState<RunView[]>([]);
  const [refusals, setRefusals] = useState<Partial<Record<AgentId, Refusal>>>({});
  const latest = useRef<AgentsSettings | null>(null);
  latest.current = settings;
  /** Changes sent so far, and the settings the program last answered with. */
  const changes = useRef(0);
  const confirmed = useRef<{ seq: number; settings: AgentsSettings | null }>({ seq: 0, settings: null });

  // Status reads can overlap (each probes the agents' programs): an older answer never
  // replaces a newer one, and only the latest read's failure is shown.
  const statusReads = useRef(0);
  const statusShown = useRef(0);
  const readStatus = useCallback(async () => {
    const n = ++statusReads.current;
    try {
      const list = statusListOf(await bridge.localAgentsStatus());
      if (n < statusShown.current) return;
      statusShown.current = n;
      setStatus(list);
      if (n === statusReads.current) setStatusError(null);
    } catch (err) {
      if (n === statusReads.current) setStatusError(errorText(err));
    }
  }, [bridge]);

  useEffect(() => {
    void readStatus();
    // After the writes still under way (from this pane before it was opened again): what they store.
    afterTurns(bridge, 'local_agents_settings_set', () => bridge.localAgentsSettingsGet()).then(
      (s) => {
        const read = agentsSettingsOf(s);
        if (confirmed.current.seq === 0) confirmed.current = { seq: 0, settings: read };
        setSettings(read);
      },
      () => undefined,
    );
  }, [bridge, readStatus]);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = async () => {
      try {
        const r = runsOf(await bridge.localAgentRuns());
        if (live) setRuns(r);
      } catch {
        /* the runs shown stay */
      }
      if (live) timer = setTimeout(() => void read(), RUNS_POLL_MS);
    };
    void read();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [bridge]);

  const change = async (id: AgentId, next: HarnessSettings, field: Field | null) => {
    const before = latest.current;
    if (!before) return;
    const all = { ...before, [id]: next };
    // Changes can overlap; each sends the whole record, one after the other (the program
    // keeps no order between two writes), so the newest one decides what is stored, and an
    // older answer must not put back what it carried.
    const mine = ++changes.current;
    setSettings(all);
    setRefusals((r) => ({ ...r, [id]: undefined }));
    try {
      const stored = await inTurn(bridge, 'local_agents_settings_set', () => bridge.localAgentsSettingsSet(all));
      const kept = stored && typeof stored === 'object' ? agentsSettingsOf(stored) : all;
      if (mine > confirmed.current.seq) confirmed.current = { seq: mine, settings: kept };
      if (mine === changes.current) setSettings(kept);
      if (field === 'command' || field === 'configDir') void readStatus();
    } catch (err) {
      // A refused newest change shows what the program last kept.
      if (mine === changes.current) setSettings(confirmed.current.settings ?? before);
      setRefusals((r) => ({ ...r, [id]: { field, text: errorText(err) } }));
    }
  };

  return (
    <div className="settings-groups">
      {statusError && (
        <p className="app-error" role="alert" data-testid="agents-error">
          {statusError}
        </p>
      )}
      {status &&
        settings &&
        status.map((s) => <AgentCard key={s.id} status={s} settings={settings[s.id]} runs={runs} refusal={refusals[s.id] ?? null} onChange={(next, field) => void change(s.id, next, field)} />)}
      <EndpointGroup />
    </div>
  );
}
