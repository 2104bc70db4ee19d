// What the controller gives the summons poll of the meeting service: whether it is busy,
// which local agents are ready, how a summoned agent joins, and how the Ossler attaches.

import { logFailure } from '../../../platform/log';
import type { Core } from '../core';
import type { LiveMeetingPort, Summon, SummonHooks, SummonsPoll } from '../ports';
import { elsewhereText } from '../elsewhere';
import type { MeetingAttach } from './attach';

const POLL_MS = 5000;
const AGENTS_MS = 30_000;

/** The meeting's commands an agent may use when its room switch "change" is on. */
export const CHANGE_COMMANDS = [
  'whiteboard.apply',
  'session.advance',
  'session.goto',
  'session.pause',
  'session.resume',
  'session.end',
  'timer.extend',
  'timer.reset',
  'vote.open',
  'vote.close',
  'element.customize',
  'element.add_tool',
  'path.insert',
  'path.edit',
  'path.move',
  'path.remove',
  'room.recall',
] as const;

export interface RoomSwitches {
  transcript: boolean;
  notes: boolean;
  change: boolean;
}

/** The topics and commands of a summoned agent's room switches. */
export function joinScope(switches: RoomSwitches): { topics: string[]; commands: string[] } {
  const topics = ['runtime', 'meta'];
  if (switches.transcript) topics.push('transcript');
  if (switches.notes) topics.push('doc');
  const commands = ['runtime.propose', 'whisper.post'];
  if (switches.notes) commands.push('doc.suggest_patch');
  if (switches.change) commands.push(...CHANGE_COMMANDS);
  return { topics, commands };
}

function switchesOf(settings: unknown, harness: string): RoomSwitches {
  const all = settings && typeof settings === 'object' ? (settings as Record<string, unknown>) : {};
  const agents = all.agents && typeof all.agents === 'object' ? (all.agents as Record<string, unknown>) : all;
  const mine = agents[harness];
  const room = mine && typeof mine === 'object' ? ((mine as Record<string, unknown>).room ?? mine) : {};
  const r = (room && typeof room === 'object' ? room : {}) as Record<string, unknown>;
  return { transcript: r.transcript !== false, notes: r.notes !== false, change: r.change === true };
}

function readyIds(status: unknown): string[] {
  const list = Array.isArray(status) ? status : status && typeof status === 'object' ? (status as { agents?: unknown }).agents : null;
  if (!Array.isArray(list)) return [];
  return list.filter((a) => a && typeof a === 'object' && (a as { ready?: unknown }).ready === true && typeof (a as { id?: unknown }).id === 'string').map((a) => (a as { id: string }).id);
}

export class Summons {
  private poll: SummonsPoll | null = null;
  private agents: { at: number; ids: string[] } | null = null;

  constructor(
    private readonly core: Core,
    private readonly make: (hooks: SummonHooks) => SummonsPoll,
    private readonly meeting: MeetingAttach,
    /** The program's one live meeting: a summons is refused while another page runs it. */
    private readonly live: LiveMeetingPort | null = null,
  ) {}

  static readonly POLL_MS = POLL_MS;

  start(): void {
    if (this.poll) return;
    this.poll = this.make(this.hooks());
    this.poll.start();
  }

  stop(): void {
    this.poll?.stop();
    this.poll = null;
  }

  hooks(): SummonHooks {
    const core = this.core;
    return {
      busy: () => core.st().active || this.meeting.reattaching,
      refusal: () => {
        const other = this.live?.elsewhere() ?? null;
        return other ? elsewhereText(other, core.bridge.inDesktopShell, 'ossler.nav.beforeAttach') : null;
      },
      readyAgents: async () => {
        const now = core.wall();
        if (this.agents && now - this.agents.at < AGENTS_MS) return this.agents.ids;
        let ids: string[] = [];
        try {
          ids = readyIds(await core.bridge.localAgentsStatus());
        } catch (err) {
          logFailure("reading the local agents' state", err);
          ids = [];
        }
        this.agents = { at: now, ids };
        return ids;
      },
      join: async (summon: Summon, service: string) => {
        const harness = summon.harness ?? '';
        let settings: unknown = null;
        try {
          settings = await core.bridge.localAgentsSettingsGet();
        } catch (err) {
          logFailure("reading the local agents' settings; their defaults apply", err);
          settings = null;
        }
        const { topics, commands } = joinScope(switchesOf(settings, harness));
        await core.bridge.localAgentJoin({ sessionId: summon.sessionId, harness, service, topics, commands });
      },
      // The attach claims the program's meeting first: refused while another page runs one.
      attach: (summon: Summon) => this.meeting.attachToMeeting(`${summon.roomOrigin}/room/${summon.sessionId}`),
      meeting: (hint) => core.meetingDetected(hint),
    };
  }
}
