import type { MeetingEvent, MeetingState, Obj } from '../types';

/** One event kind's effect: the new state, or the very same state when nothing changes. */
export type Handler = (s: MeetingState, e: MeetingEvent, p: Obj) => MeetingState;
export type Handlers = Record<string, Handler>;
