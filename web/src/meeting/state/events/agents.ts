// Agents at the door and in the meeting: admission, connection, hearing, ejection and
// step-ups of their access.

import type { MeetingState, Obj, Participant } from '../types';
import { obj, patch, setEntry, str, strs, without } from '../util';
import type { Handlers } from './handler';

/** An agent counts as present when it is not ejected and its admission has not ended. */
export const isPresentAgent = (p: Participant) => p.kind === 'agent' && !p.ejected && !p.admissionEnded;

/** The participant entry of an agent named by its id or identity. */
function agentOf(s: MeetingState, p: Obj, actorId: string): Participant | undefined {
  const id = str(p.participantId) ?? str(p.identity) ?? actorId;
  return s.participants[id] ?? Object.values(s.participants).find((x) => x.kind === 'agent' && x.disclosure?.identity === id);
}

function updateAgent(s: MeetingState, p: Obj, actorId: string, fn: (a: Participant) => Participant): MeetingState {
  const a = agentOf(s, p, actorId);
  if (!a) return s;
  const next = fn(a);
  return next === a ? s : patch(s, { participants: setEntry(s.participants, a.id, next) });
}

function endAgent(mark: Partial<Participant>) {
  return (s: MeetingState, e: { actor: { id: string } }, p: Obj) => {
    const a = agentOf(s, p, e.actor.id);
    if (!a || !isPresentAgent(a)) return s;
    let n = patch(s, { participants: setEntry(s.participants, a.id, { ...a, connected: false, scopes: [], ...mark }) });
    n = patch(n, {
      stepUps: n.stepUps.map((x) => (x.participantId === a.id && (x.status === 'pending' || x.status === 'granted') ? { ...x, status: 'expired' as const } : x)),
      floorRequests: without(n.floorRequests, (f) => f.participantId === a.id),
    });
    return n;
  };
}

export const agentHandlers: Handlers = {
  'agent.pending': (s, e, p) => {
    const identity = str(p.identity);
    return identity ? patch(s, { agentPending: setEntry(s.agentPending, identity, { ...p, identity, at: e.at }) }) : s;
  },
  'agent.rejected': (s, _e, p) => patch(s, { agentPending: setEntry(s.agentPending, str(p.identity) ?? '', undefined) }),
  'agent.withdrawn': (s, _e, p) => patch(s, { agentPending: setEntry(s.agentPending, str(p.identity) ?? '', undefined) }),

  'agent.admitted': (s, e, p) => {
    const identity = str(p.identity);
    if (!identity) return s;
    const id = str(p.participantId) ?? identity;
    const manifest = obj(p.manifest) ?? p;
    const requested = strs(obj(manifest.requests)?.scopes ?? p.requestedScopes);
    const scopes = strs(p.scopes);
    const agent: Participant = {
      id,
      kind: 'agent',
      name: str(manifest.name) ?? str(p.name) ?? '',
      role: 'agent',
      connected: true,
      room: 'main',
      scopes,
      admissionScopes: scopes,
      requestedScopes: requested,
      admission: e.id,
      disclosure: {
        identity,
        name: manifest.name ?? null,
        publisher: manifest.publisher ?? null,
        locality: manifest.locality ?? null,
        dataHandling: manifest.dataHandling ?? null,
        ownerTools: p.ownerTools ?? null,
        records: manifest.records === true,
        requestedScopes: requested,
      },
    };
    const sub = str(p.userSub);
    if (sub) agent.userSub = sub;
    return patch(s, { agentPending: setEntry(s.agentPending, identity, undefined), participants: setEntry(s.participants, id, agent) });
  },

  'agent.reconnected': (s, e, p) => updateAgent(s, p, e.actor.id, (a) => (isPresentAgent(a) ? patch(a, { connected: true }) : a)),
  'agent.disconnected': (s, e, p) => updateAgent(s, p, e.actor.id, (a) => (isPresentAgent(a) ? patch(a, { connected: false }) : a)),
  'agent.hearing': (s, e, p) => updateAgent(s, p, e.actor.id, (a) => (isPresentAgent(a) ? patch(a, { hearing: str(p.state) ?? a.hearing }) : a)),
  'agent.ejected': endAgent({ ejected: true }),
  'agent.left': endAgent({ admissionEnded: 'left' }),

  'agent.stepup.requested': (s, e, p) => {
    const id = str(p.stepUpId) ?? String(e.id);
    if (s.stepUps.some((x) => x.id === id)) return s;
    const a = agentOf(s, p, e.actor.id);
    if (!a) return s;
    return patch(s, { stepUps: [...s.stepUps, { id, participantId: a.id, scopes: strs(p.scopes), status: 'pending', ...(str(p.elementId) ? { elementId: str(p.elementId) } : {}) }] });
  },
  'agent.stepup.granted': (s, _e, p) => {
    const up = s.stepUps.find((x) => x.id === p.stepUpId && x.status === 'pending');
    if (!up) return s;
    let n = patch(s, { stepUps: s.stepUps.map((x) => (x === up ? { ...x, status: 'granted' as const } : x)) });
    const a = n.participants[up.participantId];
    if (a) n = patch(n, { participants: setEntry(n.participants, a.id, { ...a, scopes: [...new Set([...(a.scopes ?? []), ...up.scopes])] }) });
    return n;
  },
  'agent.stepup.refused': (s, _e, p) => patch(s, { stepUps: s.stepUps.map((x) => (x.id === p.stepUpId && x.status === 'pending' ? { ...x, status: 'refused' as const } : x)) }),
  'agent.stepup.expired': (s, _e, p) => {
    const up = s.stepUps.find((x) => x.id === p.stepUpId && (x.status === 'pending' || x.status === 'granted'));
    if (!up) return s;
    let n = patch(s, { stepUps: s.stepUps.map((x) => (x === up ? { ...x, status: 'expired' as const } : x)) });
    const a = n.participants[up.participantId];
    if (a && up.status === 'granted') n = patch(n, { participants: setEntry(n.participants, a.id, { ...a, scopes: (a.scopes ?? []).filter((x) => !up.scopes.includes(x) || (a.admissionScopes ?? []).includes(x)) }) });
    return n;
  },
};
