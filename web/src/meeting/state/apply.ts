// Folds one meeting event into the state. Pure: the answer is a new record, or the very
// same record when the event changes nothing (callers compare by identity).

import { agentHandlers } from './events/agents';
import { captureHandlers } from './events/capture';
import { activeElement, isClosing } from './events/clock';
import type { Handlers } from './events/handler';
import { pathHandlers } from './events/path';
import { peopleHandlers } from './events/people';
import { roomHandlers } from './events/rooms';
import { sessionHandlers } from './events/session';
import { talkHandlers } from './events/talk';
import type { MeetingEvent, MeetingState, Participant } from './types';
import { obj, patch, setEntry } from './util';

const HANDLERS: Handlers = { ...sessionHandlers, ...pathHandlers, ...peopleHandlers, ...captureHandlers, ...agentHandlers, ...roomHandlers, ...talkHandlers };

/** Runtime events that do not count as the meeting moving. */
const NOT_MOVING = new Set([
  'whisper.posted',
  'whisper.dismissed',
  'prompt.posted',
  'proposal.created',
  'proposal.executing',
  'proposal.approved',
  'proposal.dismissed',
  'proposal.refused',
  'proposal.partial',
  'closure.announced',
  'room.recall_announced',
  'reaction.sent',
  'recording.held',
  'recording.hold.confirmed',
  'recording.released',
  'recording.capturing',
  'recording.segment.opened',
  'recording.segment',
  'recording.render',
  'recording.trimmed',
  'recording.purged',
  'recording.kept',
  'recording.deletion_warned',
  'recording.periods',
]);

const isDrawing = (e: MeetingEvent) => e.actor.kind === 'human' && (e.type === 'whiteboard.changed' || e.type === 'whiteboard.captured');
const isMoving = (e: MeetingEvent) => e.topic === 'runtime' && !NOT_MOVING.has(e.type);

/** Every event type the meeting state knows. */
export const EVENT_TYPES: readonly string[] = Object.keys(HANDLERS);

/** Whether the event type is one the meeting state knows. */
export const knownEventType = (type: string) => Object.prototype.hasOwnProperty.call(HANDLERS, type);

const since = (prev: number | null, present: boolean, at: number) => (present ? null : (prev ?? at));

function presence(s: MeetingState, at: number): MeetingState {
  const people = Object.values(s.participants);
  const connectedHuman = (p: Participant) => p.kind === 'human' && p.connected && !p.removed;
  let n = patch(s, {
    hostAbsentSince: isClosing(s.phase) ? s.hostAbsentSince : since(s.hostAbsentSince, people.some((p) => p.role === 'host' && p.connected && !p.removed), at),
    emptySince: isClosing(s.phase) ? s.emptySince : since(s.emptySince, people.some(connectedHuman), at),
  });
  let rooms = n.rooms;
  for (const r of Object.values(n.rooms)) {
    if (!r.open || r.enteredAt === undefined) continue;
    const emptySince = since(r.emptySince, people.some((p) => connectedHuman(p) && p.room === r.key), at);
    if (emptySince !== r.emptySince) rooms = setEntry(rooms, r.key, { ...r, emptySince });
  }
  return patch(n, { rooms });
}

/** Drops the space positions of people who are gone. */
function dropGone(s: MeetingState): MeetingState {
  const el = activeElement(s);
  const elementRooms = new Set(Object.keys(obj(el?.rooms) ?? {}));
  const openOfActive = (key: string) => s.rooms[key]?.open === true && (elementRooms.size === 0 || elementRooms.has(key));
  let space = s.space;
  for (const id of Object.keys(s.space)) {
    const p = s.participants[id];
    const gone = !p || !!p.removed || (!p.connected && !openOfActive(p.room));
    if (gone) space = setEntry(space, id, undefined);
  }
  return patch(s, { space });
}

function cancelClosure(s: MeetingState, e: MeetingEvent, moved: boolean): MeetingState {
  const c = s.closure;
  if (!c) return s;
  const people = Object.values(s.participants);
  const humanHere = people.some((p) => p.kind === 'human' && p.connected && !p.removed);
  const holdsNoLonger =
    (c.reason === 'host_absent' && people.some((p) => p.role === 'host' && p.connected && !p.removed)) ||
    ((c.reason === 'empty' || c.reason === 'lobby_empty') && humanHere) ||
    (c.reason === 'idle' && (moved || isDrawing(e)));
  return holdsNoLonger ? patch(s, { closure: null }) : s;
}

export function applyEvent(state: MeetingState, e: MeetingEvent): MeetingState {
  const handler = knownEventType(e.type) ? HANDLERS[e.type] : undefined;
  const payload = obj(e.payload);
  if (!handler || !payload) return state;
  let n = handler(state, e, payload);
  if (isDrawing(e)) n = patch(n, { lastDrawingAt: e.at });
  n = presence(n, e.at);
  if (e.topic !== 'transcript' && e.topic !== 'doc') n = dropGone(n);
  const moving = isMoving(e) && e.type !== 'closure.announced';
  n = cancelClosure(n, e, moving && n !== state);
  if (n !== state && moving) n = patch(n, { revision: e.id, movedAt: e.at });
  return n;
}
