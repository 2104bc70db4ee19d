// Local agents as the agents pane reads them: status entries, the settings of
// each agent, room runs, and the texts built from them.

import { translate } from '../../i18n/translate';

export const RUNS_POLL_MS = 3000;
export const AGENTS = ['claude-code', 'codex'] as const;
export type AgentId = (typeof AGENTS)[number];

export interface AgentStatus {
  id: AgentId;
  name: string;
  installed: boolean;
  signedIn: boolean;
  version: string | null;
  supportsFolder: boolean;
  ready: boolean;
}

export interface RoomSwitches {
  transcript: boolean;
  notes: boolean;
  change: boolean;
}

export interface HarnessSettings {
  enabled: boolean;
  room: RoomSwitches;
  services: string[];
  web: boolean;
  vault: boolean;
  folder?: string;
  command?: string;
  configDir?: string;
}

export type AgentsSettings = Record<AgentId, HarnessSettings>;

export interface RunView {
  sessionId: string;
  harness: string;
  stage: string;
  running: boolean;
  queued: number;
  lastError: string | null;
  title: string;
}

export const SIGN_IN_COMMAND: Record<AgentId, string> = { 'claude-code': 'claude auth login', codex: 'codex login' };
/** Where the programs lie when installed another way on this system (the native installer, a global npm install). */
export const PROGRAM_EXAMPLE: Record<AgentId, string> = { 'claude-code': '~/.local/bin/claude', codex: '/usr/local/bin/codex' };
export const CONFIG_EXAMPLE: Record<AgentId, string> = { 'claude-code': '~/.claude (CLAUDE_CONFIG_DIR)', codex: '~/.codex (CODEX_HOME)' };
const NAMES: Record<AgentId, string> = { 'claude-code': 'Claude Code', codex: 'Codex' };

const bool = (v: unknown, d: boolean) => (typeof v === 'boolean' ? v : d);
const opt = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);

export function defaultHarness(): HarnessSettings {
  return { enabled: false, room: { transcript: true, notes: true, change: false }, services: [], web: false, vault: false };
}

function harnessOf(v: unknown): HarnessSettings {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const room = (r.room && typeof r.room === 'object' ? r.room : {}) as Record<string, unknown>;
  const out: HarnessSettings = {
    enabled: bool(r.enabled, false),
    room: { transcript: bool(room.transcript, true), notes: bool(room.notes, true), change: bool(room.change, false) },
    services: Array.isArray(r.services) ? r.services.filter((s): s is string => typeof s === 'string') : [],
    web: bool(r.web, false),
    vault: bool(r.vault, false),
  };
  for (const k of ['folder', 'command', 'configDir'] as const) {
    const x = opt(r[k]);
    if (x !== undefined) out[k] = x;
  }
  return out;
}

export function agentsSettingsOf(v: unknown): AgentsSettings {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return { 'claude-code': harnessOf(r['claude-code']), codex: harnessOf(r.codex) };
}

export function statusListOf(v: unknown): AgentStatus[] {
  const list = Array.isArray(v) ? v : v && typeof v === 'object' && Array.isArray((v as { agents?: unknown }).agents) ? (v as { agents: unknown[] }).agents : [];
  return list
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object' && AGENTS.includes((x as { id?: unknown }).id as AgentId))
    .map((x) => {
      const id = x.id as AgentId;
      return {
        id,
        name: typeof x.name === 'string' && x.name ? x.name : NAMES[id],
        installed: x.installed === true,
        signedIn: x.signedIn === true,
        version: opt(x.version) ?? null,
        supportsFolder: typeof x.supportsFolder === 'boolean' ? x.supportsFolder : id === 'claude-code',
        ready: x.ready === true,
      };
    });
}

export function runsOf(v: unknown): RunView[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object' && typeof (x as { sessionId?: unknown }).sessionId === 'string')
    .map((x) => ({
      sessionId: x.sessionId as string,
      harness: typeof x.harness === 'string' ? x.harness : '',
      stage: typeof x.stage === 'string' ? x.stage : '',
      running: x.running === true,
      queued: typeof x.queued === 'number' ? x.queued : 0,
      lastError: opt(x.lastError) ?? null,
      title: typeof x.title === 'string' ? x.title : '',
    }));
}

export type AgentChip = 'notInstalled' | 'notSignedIn' | 'on' | 'off';

export function agentChip(s: AgentStatus, settings: HarnessSettings): AgentChip {
  if (!s.installed) return 'notInstalled';
  if (!s.signedIn) return 'notSignedIn';
  return settings.enabled ? 'on' : 'off';
}

export function agentHint(s: AgentStatus): string {
  if (!s.installed) return translate('ossler.agents.notInstalledHere');
  if (!s.signedIn) return translate('ossler.agents.runLogin', { command: SIGN_IN_COMMAND[s.id] });
  const line = translate('ossler.agents.signedIn');
  return s.version ? `${line} ${translate('ossler.agents.version', { version: s.version })}` : line;
}

/** The meeting a run belongs to: its title in typographic quotes, else "a meeting". */
export function meetingName(title: string): string {
  const t = title.trim();
  return t ? translate('ossler.agents.quoted', { title: t }) : translate('ossler.agents.aMeeting');
}

/** The lines of a run that has not ended; null for an ended run. */
export function runLines(r: RunView): { head: string; detail: string | null; leave: boolean } | null {
  const meeting = meetingName(r.title);
  switch (r.stage) {
    case 'ended':
      return null;
    case 'failed':
      return { head: translate('ossler.agents.runFailed', { meeting }), detail: null, leave: false };
    case 'waiting':
      return { head: translate('ossler.agents.runWaiting', { meeting }), detail: translate('ossler.agents.runDoor'), leave: true };
    default: {
      let detail = translate(r.running ? 'ossler.agents.runWorking' : 'ossler.agents.runIdle');
      if (r.queued > 0) detail += ` ${translate('ossler.agents.runQueued', { n: r.queued })}`;
      return { head: translate('ossler.agents.runIn', { meeting }), detail, leave: true };
    }
  }
}

/** The endpoint address and the command that adds it to Claude Code. */
export function endpointOf(port: number | null | undefined): { address: string; command: string } {
  const address = `http://127.0.0.1:${port || 4545}/mcp`;
  return { address, command: `claude mcp add --transport http tavelle ${address}` };
}

/** The meeting service's own endpoint for other agents. */
export function serviceEndpoint(service: string): string {
  return `${service.replace(/\/+$/, '')}/mcp`;
}
