// The summons poll: every 5 s while the controller lives, the account server says
// which meeting the user is in now and whether the service calls this program, or one
// of its local agents, into a meeting.

import { logFailure, logged } from '../../platform/log';
import { translate } from '../../i18n/translate';
import { webOrigin } from '../../platform/addresses';
import type { Summon, SummonHooks, SummonsPoll } from '../../session/controller/ports';
import type { MeetingHint } from '../../session/controller/types';

export const SUMMON_POLL_MS = 5000;
const HARNESSES = new Set(['claude-code', 'codex']);
const TITLE_MAX = 200;

export interface SummonDeps {
  /** The account token while paired, else null. */
  token(): string | null;
  fetch(token: string, agents: string[], onlyAgents: boolean): Promise<{ meeting?: unknown; summon?: unknown } | null>;
  failed(token: string, report: { sessionId: string; agent?: string; detail: string }): Promise<void>;
  /** The meeting-service address of a room origin (a summons names only http or https origins). */
  discover(roomOrigin: string): Promise<string>;
  trust(service: string): Promise<void>;
  desk(service: string): Promise<void>;
  errorText(error: unknown): string;
}

/** The meeting the reply says the user is in, or null. */
export function meetingHintOf(v: unknown): MeetingHint | null {
  if (!v || typeof v !== 'object') return null;
  const m = v as Record<string, unknown>;
  const roomOrigin = webOrigin(m.roomOrigin);
  if (typeof m.sessionId !== 'string' || !m.sessionId || !roomOrigin) return null;
  // Cut at characters, never inside a character that takes two UTF-16 units.
  const title = typeof m.title === 'string' ? Array.from(m.title.trim()).slice(0, TITLE_MAX).join('') : '';
  return { sessionId: m.sessionId, roomOrigin, title };
}

type Call = { kind: 'desk'; summon: Summon } | { kind: 'agent'; summon: Summon } | { kind: 'self'; summon: Summon };

/** What the summon asks for; null for one this program does not follow. */
export function summonOf(v: unknown): Call | null {
  if (!v || typeof v !== 'object') return null;
  const s = v as Record<string, unknown>;
  if (typeof s.sessionId !== 'string' || !s.sessionId || typeof s.roomOrigin !== 'string') return null;
  const agent = typeof s.agent === 'string' && s.agent ? s.agent : null;
  if (agent !== null && !HARNESSES.has(agent)) return null;
  const summon: Summon = { ...s, sessionId: s.sessionId, roomOrigin: s.roomOrigin };
  if (agent) summon.harness = agent;
  if (s.desk !== undefined && s.desk !== false) {
    if (s.desk !== true || !agent) return null;
    return { kind: 'desk', summon: { ...summon, desk: true } };
  }
  return agent ? { kind: 'agent', summon } : { kind: 'self', summon };
}

export class SummonPoller implements SummonsPoll {
  private timer: ReturnType<typeof setInterval> | null = null;
  private running = false;

  constructor(
    private readonly hooks: SummonHooks,
    private readonly d: SummonDeps,
    private readonly everyMs = SUMMON_POLL_MS,
  ) {}

  start(): void {
    if (this.timer) return;
    this.timer = setInterval(() => void this.tick(), this.everyMs);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  /** One poll; a poll still running skips the next. */
  async tick(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      await this.poll();
    } finally {
      this.running = false;
    }
  }

  private async poll(): Promise<void> {
    const token = this.d.token();
    if (!token) {
      this.hooks.meeting(null);
      return;
    }
    const busy = this.hooks.busy();
    const agents = await this.hooks.readyAgents();
    const reply = await this.d.fetch(token, agents, busy);
    if (!reply) return;
    this.hooks.meeting(meetingHintOf(reply.meeting));
    const call = summonOf(reply.summon);
    if (!call) return;
    const { summon } = call;
    const report = (detail: string) => this.d.failed(token, { sessionId: summon.sessionId, agent: summon.harness, detail });
    const reach = async (): Promise<string> => {
      const origin = webOrigin(summon.roomOrigin);
      if (!origin) throw new Error(translate('ossler.attach.noPage'));
      const service = await this.d.discover(origin);
      await this.d.trust(service);
      return service;
    };
    try {
      if (call.kind === 'desk') {
        await this.d.desk(await reach()).catch(logged('answering a summons at the desk'));
        return;
      }
      if (call.kind === 'agent') {
        await this.hooks.join(summon, await reach());
        return;
      }
      if (busy || this.hooks.busy()) {
        await report(translate('ossler.summon.busy'));
        return;
      }
      // Another page of the program runs the meeting: refused before the service is asked about.
      const refused = this.hooks.refusal();
      if (refused) {
        await report(refused);
        return;
      }
      await reach();
      const error = await this.hooks.attach(summon);
      if (error) await report(error);
    } catch (err) {
      if (call.kind === 'desk') return logFailure('answering a summons at the desk', err);
      await report(this.d.errorText(err));
    }
  }
}
