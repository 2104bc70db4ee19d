// The meeting clock and the timers and turns of the path's elements.

import type { MeetingClock, MeetingState, PathElement, Timer, Turn } from '../types';
import { patch, setEntry } from '../util';

export const isRunning = (phase: string) => phase === 'live' || phase === 'paused';
export const isClosing = (phase: string) => phase === 'adjourned' || phase === 'ended';

export function activeElement(s: MeetingState): PathElement | null {
  return s.path.elements[s.path.activeIndex] ?? null;
}

/** Stops a running timer or turn, banking its time; `paused` marks it as held rather than ended. */
function halt<T extends Timer | Turn>(t: T | undefined, at: number, paused: boolean): T | undefined {
  if (!t) return t;
  if (t.startedAt === null) return paused && !t.paused ? { ...t, paused: true } : t;
  const next = { ...t, elapsedMs: t.elapsedMs + Math.max(0, at - t.startedAt), startedAt: null } as T;
  if (paused) next.paused = true;
  return next;
}

function run<T extends Timer | Turn>(t: T | undefined, at: number): T | undefined {
  if (!t || t.startedAt !== null) return t;
  const next = { ...t, startedAt: at };
  delete next.paused;
  return next;
}

/** Stops (or pauses) the timer and turn of an element. */
export function haltElement(s: MeetingState, id: string | undefined, at: number, paused: boolean): MeetingState {
  if (!id) return s;
  return patch(s, { timers: setEntry(s.timers, id, halt(s.timers[id], at, paused)), turns: setEntry(s.turns, id, halt(s.turns[id], at, paused)) });
}

/** Runs the timer and turn of an element again; `onlyPaused` skips those that were not paused. */
export function resumeElement(s: MeetingState, id: string | undefined, at: number, onlyPaused: boolean): MeetingState {
  if (!id) return s;
  const t = s.timers[id];
  const u = s.turns[id];
  const timers = t && (!onlyPaused || t.paused) ? setEntry(s.timers, id, run(t, at)) : s.timers;
  const turns = u && (!onlyPaused || u.paused) ? setEntry(s.turns, id, run(u, at)) : s.turns;
  return patch(s, { timers, turns });
}

/** Starts a fresh timer (a planned element) and turn (an element with a turn tool). */
export function startElementClocks(s: MeetingState, el: PathElement, at: number): MeetingState {
  let timers = s.timers;
  let turns = s.turns;
  if ((el.plannedSeconds ?? 0) > 0) timers = setEntry(timers, el.id, { startedAt: at, plannedSeconds: el.plannedSeconds!, extendedBy: 0, elapsedMs: 0 });
  const turnTool = el.tools.find((t) => t.kind === 'turn');
  if (turnTool) {
    const prev = turns[el.id];
    turns = setEntry(turns, el.id, { seconds: turnTool.seconds ?? prev?.seconds ?? 60, startedAt: at, elapsedMs: 0, count: (prev?.count ?? 0) + 1 });
  }
  return patch(s, { timers, turns });
}

/** Banks the running meeting clock (closing phases). */
export function bankClock(c: MeetingClock, at: number): MeetingClock {
  let out = c;
  if (c.runningSince !== null) out = { ...out, bankedMs: c.bankedMs + Math.max(0, at - c.runningSince), runningSince: null };
  if (c.visit && c.visit.runningSince !== null) {
    const banked = c.visit.bankedMs + Math.max(0, at - c.visit.runningSince);
    out = { ...out, visit: { ...c.visit, bankedMs: banked, runningSince: null }, byElement: setEntry(c.byElement, c.visit.elementId, banked) };
  }
  return out;
}

/** Lets the meeting clock run from `at` (live and paused phases). */
export function runClock(c: MeetingClock, at: number): MeetingClock {
  let out = c;
  if (c.runningSince === null) out = { ...out, runningSince: at, beganAt: c.beganAt ?? at };
  if (c.visit && c.visit.runningSince === null) out = { ...out, visit: { ...c.visit, runningSince: at } };
  return out;
}

/** Moves the clock's visit to another element, banking the time of the one left. */
export function visitElement(c: MeetingClock, elementId: string, at: number, running: boolean): MeetingClock {
  let out = c;
  if (c.visit) {
    const banked = c.visit.bankedMs + (c.visit.runningSince !== null ? Math.max(0, at - c.visit.runningSince) : 0);
    out = { ...out, byElement: setEntry(out.byElement, c.visit.elementId, banked) };
  }
  return { ...out, visit: { elementId, bankedMs: (Object.hasOwn(out.byElement, elementId) ? out.byElement[elementId] : undefined) ?? 0, runningSince: running ? at : null } };
}
