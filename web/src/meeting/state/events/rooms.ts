// Sub-rooms of the meeting and the positions of people in its space.

import type { MeetingState, Participant, Room } from '../types';
import { num, obj, patch, record, setEntry, str, strs } from '../util';
import { placeInRoom } from '../space';
import type { Handlers } from './handler';

const ROOM_KEY = /^[a-z0-9-]{1,32}$/;
const BROADCASTS_KEPT = 20;

const roomOf = (s: MeetingState, p: Record<string, unknown>) => s.rooms[str(p.key) ?? str(p.room) ?? ''];

function setRoom(s: MeetingState, r: Room): MeetingState {
  return patch(s, { rooms: setEntry(s.rooms, r.key, r) });
}

function setParticipant(s: MeetingState, pt: Participant): MeetingState {
  return patch(s, { participants: setEntry(s.participants, pt.id, pt) });
}

/** Everyone in the named rooms goes back to the main room. */
function backToMain(s: MeetingState, keys: Set<string>): MeetingState {
  let n = s;
  for (const pt of Object.values(s.participants)) if (keys.has(pt.room)) n = setParticipant(n, patch(pt, { room: 'main', moving: undefined }));
  return n;
}

/** Moves a person into a room (main or an open one), with a spot when the room is placed. */
function moveInto(s: MeetingState, id: string, key: string, at: number): MeetingState {
  const pt = s.participants[id];
  const room = s.rooms[key];
  if (!pt || (key !== 'main' && (!room || !room.open))) return s;
  let n = setParticipant(s, patch(pt, { room: key, moving: undefined, leftOnOwn: undefined }));
  if (room) {
    if (room.enteredAt === undefined) n = setRoom(n, { ...room, enteredAt: at });
    if (room.place && pt.kind === 'human') {
      const others = Object.entries(n.space)
        .filter(([pid]) => pid !== id && n.participants[pid]?.room === key)
        .map(([, spot]) => spot);
      const spot = placeInRoom(room.place, n.space[id], others);
      n = patch(n, { space: setEntry(n.space, id, spot) });
    }
  }
  return n;
}

export const roomHandlers: Handlers = {
  'room.opened': (s, _e, p) => {
    const key = str(p.key);
    if (!key || key === 'main' || !ROOM_KEY.test(key)) return s;
    const place = obj(p.place);
    const prev = s.rooms[key];
    const room: Room = { key, title: str(p.title) ?? prev?.title ?? key, open: true, door: str(p.door) ?? prev?.door ?? 'open', emptySince: null, knocks: [] };
    if (place && num(place.x) !== undefined && num(place.y) !== undefined && num(place.r) !== undefined) {
      room.place = { x: num(place.x)!, y: num(place.y)!, r: num(place.r)!, aspect: num(place.aspect), size: num(place.size) };
    }
    return setRoom(s, room);
  },
  'room.assigned': (s, e, p) => {
    const id = str(p.participantId);
    const key = str(p.room) ?? str(p.key);
    if (!id || !key || !s.participants[id]) return s;
    return setParticipant(s, patch(s.participants[id], { moving: { to: key, at: e.at } }));
  },
  'room.move_announced': (s, e, p) => {
    const key = str(p.room) ?? str(p.key);
    if (!key) return s;
    let n = s;
    for (const id of strs(p.participantIds ?? (p.participantId ? [p.participantId] : []))) if (n.participants[id]) n = setParticipant(n, patch(n.participants[id], { moving: { to: key, at: num(p.at) ?? e.at } }));
    return n;
  },
  'room.moved': (s, e, p) => {
    const id = str(p.participantId) ?? e.actor.id;
    const key = str(p.room) ?? str(p.key) ?? 'main';
    let n = moveInto(s, id, key, e.at);
    if (n !== s && p.onOwn === true && n.participants[id]) n = setParticipant(n, { ...n.participants[id], leftOnOwn: { room: s.participants[id].room, walk: p.walk } });
    return n;
  },
  'room.door_changed': (s, _e, p) => {
    const r = roomOf(s, p);
    return r && str(p.door) ? setRoom(s, patch(r, { door: str(p.door)! })) : s;
  },
  'room.knocked': (s, e, p) => {
    const r = roomOf(s, p);
    const id = str(p.participantId) ?? e.actor.id;
    return r && r.open && !r.knocks.includes(id) ? setRoom(s, { ...r, knocks: [...r.knocks, id] }) : s;
  },
  'room.knock_answered': (s, e, p) => {
    const r = roomOf(s, p);
    const id = str(p.participantId);
    if (!r || !id || !r.knocks.includes(id)) return s;
    const n = setRoom(s, { ...r, knocks: r.knocks.filter((x) => x !== id) });
    return p.allowed === true ? moveInto(n, id, r.key, e.at) : n;
  },
  'room.recall_announced': (s, e, p) => patch(s, { recall: { at: e.at, by: str(p.by) ?? e.actor.id, objections: [] } }),
  'room.recall_objected': (s, e) => (s.recall && !s.recall.objections.includes(e.actor.id) ? patch(s, { recall: { ...s.recall, objections: [...s.recall.objections, e.actor.id] } }) : s),
  'room.recall_cancelled': (s) => patch(s, { recall: null }),
  'room.recalled': (s) => patch(backToMain(s, new Set(Object.values(s.rooms).filter((r) => r.open).map((r) => r.key))), { recall: null }),
  'room.closed': (s, _e, p) => {
    const r = roomOf(s, p);
    if (!r || !r.open) return s;
    return backToMain(setRoom(s, { ...r, open: false, knocks: [], closedBy: str(p.reason) ?? 'host' }), new Set([r.key]));
  },
  'room.broadcast': (s, e, p) => {
    const text = str(p.text);
    return text ? patch(s, { broadcasts: [...s.broadcasts, { text, at: e.at, by: e.actor.id }].slice(-BROADCASTS_KEPT) }) : s;
  },
  'room.retitled': (s, _e, p) => {
    const r = roomOf(s, p);
    return r && str(p.title) ? setRoom(s, patch(r, { title: str(p.title)! })) : s;
  },
  'room.policy_changed': (s, _e, p) => (str(p.policy) ? patch(s, { roomPolicy: str(p.policy)!, roomPolicySetBy: str(p.setBy) ?? 'host' }) : s),

  'space.moved': (s, e, p) => {
    const id = str(p.participantId) ?? e.actor.id;
    const x = num(p.x);
    const y = num(p.y);
    if (s.participants[id]?.kind !== 'human' || x === undefined || y === undefined) return s;
    const spot = { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)), ...(num(p.step) !== undefined ? { step: num(p.step) } : {}) };
    return patch(s, { space: setEntry(s.space, id, spot) });
  },
  'space.gathered': (s) => {
    const open = new Set(Object.values(s.rooms).filter((r) => r.open).map((r) => r.key));
    const space = record(Object.entries(s.space).filter(([id]) => open.has(s.participants[id]?.room ?? '')));
    return patch(s, { space, spaceRound: s.spaceRound + 1 });
  },
};
