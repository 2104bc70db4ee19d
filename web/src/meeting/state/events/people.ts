// The people of a meeting: joining, leaving, names and portraits, roles, consent, the
// microphone, the floor, the stage and the screen.

import { oneLine } from '../../../kit/one-line';
import type { Consent, MeetingState, Participant } from '../types';
import { bool, num, obj, patch, record, setEntry, str, strs, without } from '../util';
import type { Handlers } from './handler';

/** Read scopes an agent gains as moderator, in this order. */
export const MODERATOR_READ_SCOPES = ['transcript.read', 'runtime.read', 'doc.read', 'meta.read', 'doc.write', 'runtime.execute'];
const ROLES: Participant['role'][] = ['host', 'moderator', 'participant', 'agent'];
const SUBLINE_MAX = 60;
const FRONT_ROW = 5;

export const subline = (v: string) => [...v.replace(/\s+/g, ' ').trim()].slice(0, SUBLINE_MAX).join('');

const pid = (p: Record<string, unknown>, e: { actor: { id: string } }) => str(p.participantId) ?? e.actor.id;

/** A name as shown and written into the note: always a single line. */
const nameOf = (v: unknown): string | undefined => {
  const t = str(v);
  return t === undefined ? undefined : oneLine(t);
};

function update(s: MeetingState, id: string, fn: (p: Participant) => Participant): MeetingState {
  const pt = s.participants[id];
  if (!pt) return s;
  const next = fn(pt);
  return next === pt ? s : patch(s, { participants: setEntry(s.participants, id, next) });
}

/** The look of a participant from a payload: given members set, null members removed. */
function look(pt: Participant, p: Record<string, unknown>): Participant {
  const out: Partial<Participant> = {};
  if (str(p.name)) out.name = nameOf(p.name);
  for (const k of ['avatarUrl', 'tileUrl', 'subline'] as const) {
    if (p[k] === null) out[k] = undefined;
    else if (typeof p[k] === 'string') out[k] = k === 'subline' ? subline(p[k] as string) : (p[k] as string);
  }
  const paint = num(p.paint);
  if (paint !== undefined && Number.isInteger(paint) && paint >= 0 && paint <= 35) out.paint = paint;
  for (const k of ['window', 'contract', 'coPresent'] as const) if (p[k] !== undefined) out[k] = p[k];
  return patch(pt, out);
}

function dropPerson(s: MeetingState, id: string): MeetingState {
  return patch(s, {
    micRequests: without(s.micRequests, (x) => x === id),
    offRecord: without(s.offRecord, (x) => x === id),
    floorRequests: without(s.floorRequests, (f) => f.participantId === id),
    hands: without(s.hands, (x) => x === id),
    rooms: record(Object.entries(s.rooms).map(([k, r]) => [k, r.knocks.includes(id) ? { ...r, knocks: r.knocks.filter((x) => x !== id) } : r])),
  });
}

export const peopleHandlers: Handlers = {
  'participant.joined': (s, _e, p) => {
    const raw = obj(p.participant) ?? p;
    const id = str(raw.id);
    if (!id) return s;
    const kind = raw.kind === 'agent' ? 'agent' : 'human';
    const role = ROLES.find((r) => r === raw.role) ?? (kind === 'agent' ? 'agent' : 'participant');
    let pt: Participant = { id, kind, name: nameOf(raw.name) ?? '', role, connected: true, room: str(raw.room) ?? 'main' };
    if (str(raw.userSub)) pt.userSub = str(raw.userSub);
    pt = look(pt, raw);
    let n = patch(s, { participants: setEntry(s.participants, id, pt) });
    const consent = obj(raw.consent) ?? obj(p.consent);
    if (consent) n = patch(n, { consent: setEntry(n.consent, id, consent as Consent) });
    if (n.turnedAway) {
      const key = pt.userSub ?? pt.name.toLowerCase();
      const people = n.turnedAway.people.filter((x) => x.key !== key);
      if (people.length !== n.turnedAway.people.length) n = patch(n, { turnedAway: people.length || n.turnedAway.more ? { ...n.turnedAway, people } : undefined });
    }
    return n;
  },

  'participant.rejoined': (s, e, p) => update(s, pid(p, e), (pt) => look({ ...pt, connected: true }, p)),
  'participant.account_bound': (s, e, p) =>
    update(s, pid(p, e), (pt) => look(pt.userSub || !str(p.userSub) ? pt : { ...pt, userSub: str(p.userSub) }, p)),
  'participant.renamed': (s, e, p) =>
    update(s, pid(p, e), (pt) => patch(pt, { name: nameOf(p.name) ?? pt.name, subline: p.subline === null ? undefined : typeof p.subline === 'string' ? subline(p.subline) : pt.subline })),

  'participant.left': (s, e, p) => {
    const id = pid(p, e);
    if (!s.participants[id]) return s;
    let n = update(s, id, (pt) => patch(pt, { connected: false }));
    n = patch(n, {
      stage: { ...n.stage, onStage: without(n.stage.onStage, (x) => x === id), speakerId: n.stage.speakerId === id ? null : n.stage.speakerId },
      floorRequests: without(n.floorRequests, (f) => f.participantId === id),
      hands: without(n.hands, (x) => x === id),
    });
    if (n.screenShareOwnerId === id) n = patch(n, { screenShareOwnerId: null, screenShareClaim: null, screenShareConnection: null });
    return n;
  },

  'participant.removed': (s, e, p) => {
    const id = pid(p, e);
    const target = s.participants[id];
    if (!target || target.kind !== 'human') return s;
    const block = p.block === true;
    const removed = { at: e.at, by: str(p.by) ?? e.actor.id, ...(block ? { block: true } : {}) };
    const ids = [id, ...(block && target.userSub ? Object.values(s.participants).filter((x) => x.id !== id && x.kind === 'human' && x.userSub === target.userSub).map((x) => x.id) : [])];
    let n = s;
    for (const x of ids) {
      n = update(n, x, (pt) => patch(pt, { removed, role: 'participant', connected: false }));
      n = dropPerson(n, x);
    }
    return n;
  },

  'participant.voice.named': (s, e, p) => {
    const voice = str(p.voice);
    if (!voice) return s;
    return update(s, pid(p, e), (pt) => {
      const voices = record(Object.entries(pt.voices ?? {}));
      const name = nameOf(p.name);
      if (name) voices[voice] = name;
      else delete voices[voice];
      return patch(pt, { voices: Object.keys(voices).length ? voices : undefined });
    });
  },

  'audio.mode.changed': (s, e, p) => update(s, pid(p, e), (pt) => patch(pt, { audioMode: p.mode === 'original' ? 'original' : undefined })),

  'role.granted': (s, _e, p) =>
    update(s, str(p.participantId) ?? '', (pt) => {
      if (pt.role === 'moderator' || pt.role === 'host') return pt;
      const next: Participant = { ...pt, role: 'moderator', roleBeforeModerator: pt.role };
      if (pt.kind === 'agent') {
        const asked = new Set(pt.requestedScopes ?? []);
        const have = pt.scopes ?? [];
        next.scopes = [...have, ...MODERATOR_READ_SCOPES.filter((x) => asked.has(x) && !have.includes(x))];
      }
      return next;
    }),

  'role.revoked': (s, _e, p) =>
    update(s, str(p.participantId) ?? '', (pt) => {
      if (pt.role !== 'moderator') return pt;
      const next: Participant = { ...pt, role: pt.roleBeforeModerator ?? (pt.kind === 'agent' ? 'agent' : 'participant') };
      delete next.roleBeforeModerator;
      if (pt.kind === 'agent') next.scopes = [...(pt.admissionScopes ?? [])];
      return next;
    }),

  'host.passed': (s, e, p) => {
    const to = str(p.to);
    if (!to || !s.participants[to]) return s;
    const from = str(p.from) ?? Object.values(s.participants).find((x) => x.role === 'host')?.id ?? e.actor.id;
    let n = s;
    if (from !== to) n = update(n, from, (pt) => (pt.role === 'host' ? { ...pt, role: 'moderator' } : pt));
    return update(n, to, (pt) => patch(pt, { role: 'host', roleBeforeModerator: undefined }));
  },

  'consent.changed': (s, e, p) => {
    const id = pid(p, e);
    const consent = obj(p.consent) as Consent | undefined;
    if (!consent) return s;
    let n = patch(s, { consent: setEntry(s.consent, id, consent) });
    n = update(n, id, (pt) =>
      patch(pt, { answeredUnder: n.recordingPolicy, cameraRecordingAccepted: n.recordingPolicy === 'record-video' && consent.video === true ? true : pt.cameraRecordingAccepted }),
    );
    if (consent.transcribe === true) n = patch(n, { micRequests: without(n.micRequests, (x) => x === id), offRecord: without(n.offRecord, (x) => x === id) });
    return n;
  },

  'mic.requested': (s, e, p) => {
    const id = pid(p, e);
    return s.micRequests.includes(id) ? s : patch(s, { micRequests: [...s.micRequests, id] });
  },

  'mic.decided': (s, _e, p) => {
    const id = str(p.participantId);
    if (!id) return s;
    const off = p.allowed === false;
    return patch(s, {
      micRequests: without(s.micRequests, (x) => x === id),
      offRecord: off ? (s.offRecord.includes(id) ? s.offRecord : [...s.offRecord, id]) : without(s.offRecord, (x) => x === id),
    });
  },

  'recording.changed': (s, _e, p) => patch(s, { recording: strs(p.identities ?? p.recording) }),

  'floor.requested': (s, e, p) => {
    const id = pid(p, e);
    return s.floorRequests.some((f) => f.participantId === id) ? s : patch(s, { floorRequests: [...s.floorRequests, { participantId: id, kind: 'hand', at: e.at }] });
  },
  'hand.raised': (s, e, p) => {
    const id = pid(p, e);
    return s.hands.includes(id) ? s : patch(s, { hands: [...s.hands, id], floorRequests: [...s.floorRequests, { participantId: id, kind: 'hand', at: e.at }] });
  },
  'hand.lowered': (s, e, p) => {
    const id = pid(p, e);
    return patch(s, { hands: without(s.hands, (x) => x === id), floorRequests: without(s.floorRequests, (f) => f.participantId === id && f.kind === 'hand') });
  },
  'floor.granted': (s, e, p) => {
    const id = pid(p, e);
    return patch(s, {
      floorRequests: without(s.floorRequests, (f) => f.participantId === id),
      hands: without(s.hands, (x) => x === id),
      stage: { ...s.stage, speakerId: id, onStage: s.stage.onStage.includes(id) ? s.stage.onStage : [...s.stage.onStage, id] },
    });
  },
  'floor.declined': (s, e, p) => {
    const id = pid(p, e);
    return patch(s, { floorRequests: without(s.floorRequests, (f) => f.participantId === id), hands: without(s.hands, (x) => x === id) });
  },
  'floor.cancelled': (s, e, p) => {
    const id = pid(p, e);
    return patch(s, { floorRequests: without(s.floorRequests, (f) => f.participantId === id), stage: { ...s.stage, invited: without(s.stage.invited, (x) => x === id) } });
  },

  'stage.changed': (s, _e, p) =>
    patch(s, {
      stage: {
        ...s.stage,
        speakerId: p.speakerId === null ? null : (str(p.speakerId) ?? s.stage.speakerId),
        onStage: Array.isArray(p.onStage) ? strs(p.onStage) : s.stage.onStage,
        invited: Array.isArray(p.invited) ? strs(p.invited) : s.stage.invited,
      },
    }),
  'stage.stepped_up': (s, e, p) => {
    const id = pid(p, e);
    const front = [id, ...s.stage.frontRow.filter((x) => x !== id)].slice(0, FRONT_ROW);
    return patch(s, { stage: { ...s.stage, onStage: s.stage.onStage.includes(id) ? s.stage.onStage : [...s.stage.onStage, id], invited: without(s.stage.invited, (x) => x === id), frontRow: front } });
  },
  'stage.stepped_down': (s, e, p) => {
    const id = pid(p, e);
    return patch(s, { stage: { ...s.stage, onStage: without(s.stage.onStage, (x) => x === id), speakerId: s.stage.speakerId === id ? null : s.stage.speakerId } });
  },

  'screen.owner_changed': (s, _e, p) =>
    patch(s, {
      screenShareOwnerId: p.ownerId === null ? null : (str(p.ownerId) ?? s.screenShareOwnerId),
      screenShareClaim: p.claim ?? null,
      screenShareConnection: p.connection ?? null,
      screenShareRecord: s.recordingPolicy === 'record-video' && bool(p.record) === true,
    }),
};
