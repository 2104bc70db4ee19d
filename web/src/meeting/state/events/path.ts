// The meeting's path of elements (its sections), the active element with its timer and
// turn, and votes.

import type { MeetingState, PathElement, Tool } from '../types';
import { arr, num, obj, patch, setEntry, str, strs } from '../util';
import { activeElement, haltElement, isRunning, startElementClocks, visitElement } from './clock';
import type { Handlers } from './handler';

/** A path element from a payload; null without an id. */
export function elementOf(raw: unknown): PathElement | null {
  const r = obj(raw);
  const id = str(r?.id);
  if (!r || !id) return null;
  const el: PathElement = { id, sectionId: str(r.sectionId) ?? id, title: str(r.title) ?? '', tools: arr(r.tools).filter((t): t is Tool => !!obj(t) && typeof obj(t)!.kind === 'string') };
  const kind = str(r.kind);
  if (kind) el.kind = kind;
  const prompt = str(r.prompt);
  if (prompt) el.prompt = prompt;
  const planned = num(r.plannedSeconds);
  if (planned !== undefined) el.plannedSeconds = planned;
  for (const k of ['layout', 'appearance', 'rooms', 'spacePlan'] as const) if (r[k] !== undefined) el[k] = r[k];
  return el;
}

/** The path with new elements and the active element kept by identity. */
function withElements(s: MeetingState, elements: PathElement[]): MeetingState {
  const active = activeElement(s);
  const activeIndex = active ? elements.findIndex((x) => x.id === active.id) : -1;
  return patch(s, { path: { elements, activeIndex } });
}

const indexOf = (s: MeetingState, id: unknown) => (typeof id === 'string' ? s.path.elements.findIndex((x) => x.id === id) : -1);

/** The element a timer event names, else the active one. */
const targetOf = (s: MeetingState, p: Record<string, unknown>) => str(p.elementId) ?? activeElement(s)?.id;

export const pathHandlers: Handlers = {
  'path.inserted': (s, _e, p) => {
    const added = (Array.isArray(p.elements) ? p.elements : [p.element]).map(elementOf).filter((x): x is PathElement => x !== null);
    if (added.length === 0 || added.some((a) => indexOf(s, a.id) >= 0)) return s;
    let at = 0;
    if (p.after !== undefined && p.after !== null) {
      const i = indexOf(s, p.after);
      if (i < 0) return s;
      at = i + 1;
    }
    const elements = [...s.path.elements];
    elements.splice(at, 0, ...added);
    return withElements(s, elements);
  },

  'path.edited': (s, _e, p) => {
    const i = indexOf(s, p.elementId);
    if (i < 0) return s;
    const el = s.path.elements[i];
    const next = patch(el, {
      title: str(p.title) ?? el.title,
      prompt: p.prompt === null ? undefined : (str(p.prompt) ?? el.prompt),
      plannedSeconds: p.plannedSeconds === null ? undefined : (num(p.plannedSeconds) ?? el.plannedSeconds),
    });
    if (next === el) return s;
    const elements = [...s.path.elements];
    elements[i] = next;
    return withElements(s, elements);
  },

  'path.moved': (s, _e, p) => {
    const i = indexOf(s, p.elementId);
    if (i < 0) return s;
    const elements = [...s.path.elements];
    const [el] = elements.splice(i, 1);
    let at = 0;
    if (p.after !== undefined && p.after !== null) {
      const j = elements.findIndex((x) => x.id === p.after);
      if (j < 0) return s;
      at = j + 1;
    }
    elements.splice(at, 0, el);
    return withElements(s, elements);
  },

  'path.removed': (s, _e, p) => {
    const i = indexOf(s, p.elementId);
    if (i < 0) return s;
    return withElements(s, s.path.elements.filter((_, k) => k !== i));
  },

  'element.started': (s, e, p) => {
    const i = indexOf(s, p.elementId);
    if (i < 0 || i === s.path.activeIndex) return s;
    const prev = activeElement(s);
    const el = s.path.elements[i];
    let n = haltElement(s, prev?.id, e.at, false);
    n = patch(n, { path: { ...n.path, activeIndex: i } });
    n = startElementClocks(n, el, e.at);
    return patch(n, {
      meetingClock: visitElement(n.meetingClock, el.id, e.at, isRunning(n.phase)),
      ranElements: n.ranElements.includes(el.id) ? n.ranElements : [...n.ranElements, el.id],
      heldPause: null,
      stepUps: n.stepUps.map((x) => (x.elementId && (x.status === 'pending' || x.status === 'granted') ? { ...x, status: 'expired' as const } : x)),
      stage: { ...n.stage, invited: [] },
      floorRequests: n.floorRequests.filter((f) => f.kind !== 'invite'),
    });
  },

  'element.customized': (s, e, p) => {
    const i = indexOf(s, p.elementId);
    if (i < 0) return s;
    const el = s.path.elements[i];
    const tools = Array.isArray(p.tools) ? arr(p.tools).filter((t): t is Tool => !!obj(t) && typeof obj(t)!.kind === 'string') : el.tools;
    const next = patch(el, {
      tools,
      layout: p.layout ?? el.layout,
      appearance: p.appearance ?? el.appearance,
      rooms: p.rooms ?? el.rooms,
      spacePlan: p.spacePlan ?? el.spacePlan,
    });
    if (next === el) return s;
    const elements = [...s.path.elements];
    elements[i] = next;
    let n = patch(s, { path: { ...s.path, elements } });
    // Slideshows of slide tools that are gone go with them.
    const keptSlides = new Set(tools.filter((t) => t.kind === 'slides' && t.id).map((t) => t.id!));
    const gone = el.tools.filter((t) => t.kind === 'slides' && t.id && !keptSlides.has(t.id)).map((t) => t.id!);
    let slideshows = n.slideshows;
    for (const id of gone) slideshows = setEntry(slideshows, id, undefined);
    n = patch(n, { slideshows });
    // Timers and turns follow the new tools.
    const hasTurn = tools.some((t) => t.kind === 'turn');
    if (!hasTurn && n.turns[el.id]) n = patch(n, { turns: setEntry(n.turns, el.id, undefined) });
    if (hasTurn && !n.turns[el.id] && s.path.activeIndex === i) n = startElementClocks(patch(n, { timers: n.timers }), { ...next, plannedSeconds: 0 }, e.at);
    return n;
  },

  'timer.extended': (s, _e, p) => {
    const id = targetOf(s, p);
    const seconds = num(p.seconds);
    if (!id || seconds === undefined) return s;
    if (p.target === 'turn') {
      const t = s.turns[id];
      return t ? patch(s, { turns: setEntry(s.turns, id, { ...t, seconds: t.seconds + seconds }) }) : s;
    }
    const t = s.timers[id];
    return t ? patch(s, { timers: setEntry(s.timers, id, { ...t, extendedBy: t.extendedBy + seconds }) }) : s;
  },

  'timer.reset': (s, e, p) => {
    const id = targetOf(s, p);
    if (!id) return s;
    if (p.target === 'turn') {
      const t = s.turns[id];
      return t ? patch(s, { turns: setEntry(s.turns, id, { ...t, startedAt: e.at, elapsedMs: 0, count: t.count + 1, paused: undefined }) }) : s;
    }
    const t = s.timers[id];
    return t ? patch(s, { timers: setEntry(s.timers, id, { ...t, startedAt: e.at, elapsedMs: 0, extendedBy: 0, paused: undefined }) }) : s;
  },

  'timer.paused': (s, e, p) => {
    const id = targetOf(s, p);
    if (!id || id !== activeElement(s)?.id) return s;
    return haltElement(s, id, e.at, true);
  },

  'timer.resumed': (s, e, p) => {
    const id = targetOf(s, p);
    if (!id || id !== activeElement(s)?.id || !isRunning(s.phase)) return s;
    const t = s.timers[id];
    const u = s.turns[id];
    let n = s;
    if (t?.paused) n = patch(n, { timers: setEntry(n.timers, id, { ...t, startedAt: e.at, paused: undefined }) });
    if (u?.paused) n = patch(n, { turns: setEntry(n.turns, id, { ...u, startedAt: e.at, paused: undefined }) });
    return n;
  },

  'timer.set': (s, e, p) => {
    const id = targetOf(s, p);
    const seconds = num(p.seconds);
    if (!id || seconds === undefined || seconds <= 0) return s;
    const t = s.timers[id];
    if (t && t.startedAt !== null) return s;
    return patch(s, { timers: setEntry(s.timers, id, { startedAt: e.at, plannedSeconds: seconds, extendedBy: 0, elapsedMs: 0 }) });
  },

  'vote.opened': (s, _e, p) => {
    const id = str(p.voteId);
    if (!id || s.votes[id]) return s;
    return patch(s, { votes: setEntry(s.votes, id, { id, question: str(p.question), options: strs(p.options), open: true, ballots: {} }) });
  },

  'vote.cast': (s, e, p) => {
    const v = s.votes[str(p.voteId) ?? ''];
    const option = str(p.option);
    if (!v || !v.open || option === undefined || !v.options.includes(option)) return s;
    return patch(s, { votes: setEntry(s.votes, v.id, { ...v, ballots: { ...v.ballots, [e.actor.id]: option } }) });
  },

  'vote.closed': (s, _e, p) => {
    const v = s.votes[str(p.voteId) ?? ''];
    return v && v.open ? patch(s, { votes: setEntry(s.votes, v.id, { ...v, open: false }) }) : s;
  },
};
