// The meeting itself: creation, title, phases with what closing and reopening do,
// announced closures and the people turned away.

import type { MeetingState, Obj, Participant, Phase, RecordingPolicy } from '../types';
import { arr, num, obj, patch, record, str } from '../util';
import { bankClock, haltElement, isClosing, isRunning, activeElement, resumeElement, runClock } from './clock';
import type { Handlers } from './handler';
import { elementOf } from './path';

const PHASES: Phase[] = ['lobby', 'live', 'paused', 'adjourned', 'ended'];
const POLICIES: RecordingPolicy[] = ['transcribe', 'record', 'record-video'];
const TURNED_AWAY_NAMED = 20;
const TURNED_AWAY_MORE = 99;

function enterClosing(s: MeetingState, phase: Phase, p: Obj, at: number, by: string): MeetingState {
  const active = activeElement(s);
  let n = haltElement(s, active?.id, at, true);
  const participants: Record<string, Participant> = record();
  const openRooms = new Set(Object.values(n.rooms).filter((r) => r.open).map((r) => r.key));
  for (const [id, pt] of Object.entries(n.participants)) {
    let q = pt;
    if (openRooms.has(q.room)) q = { ...q, room: 'main' };
    if (q.kind === 'agent' && !q.ejected && !q.admissionEnded) q = { ...q, connected: false, admissionEnded: 'closed' };
    participants[id] = q;
  }
  const rooms = record(Object.entries(n.rooms).map(([k, r]) => [k, r.open ? { ...r, open: false, closedBy: 'session' } : r]));
  n = patch(n, {
    phase,
    meetingClock: bankClock(n.meetingClock, at),
    stepUps: n.stepUps.map((x) => (x.status === 'pending' || x.status === 'granted' ? { ...x, status: 'expired' as const } : x)),
    floorRequests: [],
    hands: [],
    stage: { ...n.stage, invited: [] },
    screenShareOwnerId: null,
    screenShareClaim: null,
    screenShareConnection: null,
    capture: { ...n.capture, recording: 'idle', recordingChange: n.capture.recording === 'idle' ? n.capture.recordingChange : { by, at, reason: 'lifecycle' }, hold: null, capturing: null },
    rooms,
    participants,
    agentPending: record(),
    recording: [],
    recall: null,
    closure: null,
    turnedAway: undefined,
    closed: { phase, reason: str(p.reason), by: str(p.by) ?? by },
    closedAtEpochMs: num(p.atEpochMs) ?? null,
  });
  return n;
}

export const sessionHandlers: Handlers = {
  'session.created': (s, e, p) => {
    const media = str(p.media) === 'cloud' ? 'cloud' : 'box';
    const policy = POLICIES.find((x) => x === p.recordingPolicy) ?? 'transcribe';
    const path = obj(p.path);
    const elements = arr(path?.elements ?? p.elements).map(elementOf).filter((x) => x !== null);
    return patch(s, {
      title: str(p.title) ?? s.title,
      createdBy: e.actor,
      openedBy: p.openedBy ?? e.actor,
      phase: 'lobby',
      template: p.template ?? null,
      consentPolicy: str(p.consentPolicy) ?? 'open',
      recordingPolicy: policy,
      recordingRetention: p.recordingRetention ?? null,
      refiner: p.refiner ?? null,
      path: { elements, activeIndex: -1 },
      media,
      maxParticipants: num(p.maxParticipants) ?? null,
      liveMeetings: p.liveMeetings ?? null,
      startedAtEpochMs: num(p.startedAtEpochMs) ?? s.startedAtEpochMs,
    });
  },

  'session.renamed': (s, _e, p) => {
    const title = str(p.title);
    return title === undefined ? s : patch(s, { title });
  },

  'phase.changed': (s, e, p) => {
    const phase = PHASES.find((x) => x === p.phase);
    const started = num(p.startedAtEpochMs);
    let n = started !== undefined ? patch(s, { startedAtEpochMs: started }) : s;
    if (!phase || phase === s.phase) return n;
    const from = s.phase;
    const at = e.at;
    if (isClosing(phase) && !isClosing(from)) return enterClosing(n, phase, p, at, e.actor.id);
    const active = activeElement(n)?.id;
    if (isClosing(from) && !isClosing(phase)) {
      const renders = n.recorded.renders.length > 0;
      n = patch(n, {
        hostAbsentSince: null,
        emptySince: null,
        reopenedAt: e.id,
        recorded: renders ? { ...n.recorded, stale: { sound: true, video: true } } : n.recorded,
      });
    }
    if (phase === 'paused') {
      const hasClocks = !!active && (!!n.timers[active] || !!n.turns[active]);
      n = hasClocks ? haltElement(n, active, at, true) : patch(n, { heldPause: { at } });
    } else if (phase === 'live' && from === 'paused') {
      n = patch(resumeElement(n, active, at, true), { heldPause: null });
    } else if (phase === 'live' && from === 'adjourned') {
      n = resumeElement(n, active, at, false);
    }
    n = patch(n, { phase, meetingClock: isRunning(phase) ? runClock(n.meetingClock, at) : n.meetingClock });
    return n;
  },

  'closure.announced': (s, e, p) => {
    const reason = str(p.reason);
    if (!reason) return s;
    return patch(s, { closure: { reason, outcome: str(p.outcome), announcedAt: e.at, closesAt: num(p.closesAt), by: str(p.by) ?? e.actor.id } });
  },

  'closure.cancelled': (s) => patch(s, { closure: null }),

  'participant.turned_away': (s, e, p) => {
    if (p.redacted === true || isClosing(s.phase)) return s;
    const name = str(p.name) ?? '';
    const key = str(p.userSub) ?? (name ? name.toLowerCase() : '');
    if (!key) return s;
    const prev = s.turnedAway ?? { people: [], more: 0 };
    const people = prev.people.filter((x) => x.key !== key);
    if (people.length < TURNED_AWAY_NAMED) return patch(s, { turnedAway: { people: [...people, { key, name, at: e.at }], more: prev.more } });
    return patch(s, { turnedAway: { people, more: Math.min(TURNED_AWAY_MORE, prev.more + 1) } });
  },

  'chat.policy_changed': (s, _e, p) => {
    const policy = ['everyone', 'facilitators', 'off'].find((x) => x === p.policy) as MeetingState['chatPolicy'] | undefined;
    return patch(s, { chatPolicy: policy ?? s.chatPolicy, chatPersonal: typeof p.personal === 'boolean' ? p.personal : s.chatPersonal });
  },
};
