// Document edits of the session views as pure functions: each answers the new document,
// or null when nothing changes.

import type { Entry, Section, SessionDoc, Segment, Speaker, Summary, Action, Word } from '../doc/types';
import { sectionSpans, timedWordsOf } from '../transcript/lines';

/** One line of the transcript editor's result. */
export interface FlowItem {
  /** The stored entry this line stems from, when it claimed one. */
  id?: number;
  speakerId: string;
  text: string;
  /** Seconds (whole seconds as the editor shows them). */
  at: number;
  same: { speaker: boolean; at: boolean; text: boolean };
}

/** What the transcript editor commits for a section. */
export interface FlowEdit {
  items: FlowItem[];
  /** Ids of the entries the editor showed when the edit started. */
  shown: number[];
  /** Names typed for people not known yet; items refer to them as `ref` ("sp-new-" + k). */
  newSpeakers: { ref: string; name: string }[];
}

const withSection = (doc: SessionDoc, id: string, fn: (s: Section) => Section | null): SessionDoc | null => {
  const section = doc.sections.find((s) => s.id === id);
  if (!section) return null;
  const next = fn(section);
  if (!next || next === section) return null;
  return { ...doc, sections: doc.sections.map((s) => (s.id === id ? next : s)) };
};

export function editEntryText(doc: SessionDoc, sectionId: string, entryId: number, text: string): SessionDoc | null {
  return withSection(doc, sectionId, (s) => {
    const entry = s.entries.find((e) => e.id === entryId);
    if (!entry || entry.text === text) return null;
    return { ...s, entries: s.entries.map((e) => (e.id === entryId ? { ...e, text, edited: true as const } : e)) };
  });
}

/**
 * A heard line that the speech engine heard again with the speech after it: its text and word
 * times are replaced, while it is still the text it was given (`was`) and nobody edited it.
 * It stays a heard line, not an edit.
 */
export function reviseHeardLine(doc: SessionDoc, sectionId: string, entryId: number, was: string, text: string, words?: Word[]): SessionDoc | null {
  return withSection(doc, sectionId, (s) => {
    const entry = s.entries.find((e) => e.id === entryId);
    if (!entry || entry.src === undefined || entry.edited || entry.text !== was || text === was) return null;
    const { words: _old, ...rest } = entry;
    const revised: Entry = { ...rest, text, ...(words && words.length > 0 ? { words } : {}) };
    return { ...s, entries: s.entries.map((e) => (e.id === entryId ? revised : e)) };
  });
}

const editedSummary = (summary: Summary | undefined, change: (s: Summary) => Summary): Summary => ({
  ...change(summary ?? { text: '', actions: [] }),
  edited: true,
});

export function editSummaryText(doc: SessionDoc, sectionId: string, text: string): SessionDoc | null {
  return withSection(doc, sectionId, (s) => (s.summary?.text === text ? null : { ...s, summary: editedSummary(s.summary, (x) => ({ ...x, text })) }));
}

export function patchAction(doc: SessionDoc, sectionId: string, index: number, patch: Partial<Action> | null): SessionDoc | null {
  return withSection(doc, sectionId, (s) => {
    const actions = s.summary?.actions ?? [];
    if (index < 0 || index >= actions.length) return null;
    const next = patch === null ? actions.filter((_, i) => i !== index) : actions.map((a, i) => (i === index ? { ...a, ...patch } : a));
    return { ...s, summary: editedSummary(s.summary, (x) => ({ ...x, actions: next })) };
  });
}

export function addAction(doc: SessionDoc, sectionId: string, text: string): SessionDoc | null {
  return withSection(doc, sectionId, (s) => ({
    ...s,
    summary: editedSummary(s.summary, (x) => ({ ...x, actions: [...x.actions, { text, done: false }] })),
  }));
}

/**
 * The entries with one more, kept in time order: it goes after every entry at its time or
 * earlier, so a line heard late (its decode came after a note typed later in the meeting)
 * still stands where it was said.
 */
export function withEntryInTime(entries: readonly Entry[], entry: Entry): Entry[] {
  let at = entries.length;
  while (at > 0 && entries[at - 1].at > entry.at) at--;
  return [...entries.slice(0, at), entry, ...entries.slice(at)];
}

export function addNote(doc: SessionDoc, sectionId: string, note: { speakerId: string; text: string; at: number }, id: number): SessionDoc | null {
  return withSection(doc, sectionId, (s) => ({
    ...s,
    entries: withEntryInTime(s.entries, { id, speakerId: note.speakerId, text: note.text, at: note.at, edited: true }),
  }));
}

/** New people of a flow edit get "sp-" ids; the items' temporary refs are replaced. */
export function flowSpeakers(speakers: readonly Speaker[], edit: FlowEdit, nextId: () => number): { speakers: Speaker[]; items: FlowItem[] } {
  const out = [...speakers];
  const map = new Map<string, string>();
  for (const n of edit.newSpeakers) {
    const speaker: Speaker = { id: `sp-${nextId()}`, name: n.name, seed: 31 + 3 * out.length };
    out.push(speaker);
    map.set(n.ref, speaker.id);
  }
  return { speakers: out, items: edit.items.map((i) => (map.has(i.speakerId) ? { ...i, speakerId: map.get(i.speakerId) as string } : i)) };
}

/** The section's entries after a transcript edit; entries that arrived meanwhile stay. */
export function mergeFlowEntries(entries: readonly Entry[], items: readonly FlowItem[], shown: readonly number[], nextId: () => number): Entry[] {
  const byId = new Map(entries.map((e) => [e.id, e]));
  const fresh = (i: FlowItem): Entry => ({ id: nextId(), speakerId: i.speakerId, text: i.text, at: i.at, edited: true });
  const kept = new Map<number, Entry>();
  const added: Entry[] = [];
  for (const item of items) {
    const entry = item.id !== undefined ? byId.get(item.id) : undefined;
    if (item.id === undefined) {
      added.push(fresh(item));
      continue;
    }
    if (!entry) {
      if (!(item.same.speaker && item.same.text)) added.push(fresh(item));
      continue;
    }
    const speakerId = item.same.speaker ? entry.speakerId : item.speakerId;
    const text = item.same.text ? entry.text : item.text;
    const at = item.same.at || Math.floor(entry.at) === item.at ? entry.at : item.at;
    const changed = speakerId !== entry.speakerId || text !== entry.text;
    if (!changed && at === entry.at) kept.set(entry.id, entry);
    else kept.set(entry.id, { ...entry, speakerId, text, at, ...(entry.edited || changed ? { edited: true as const } : {}) });
  }
  const shownSet = new Set(shown);
  const out: Entry[] = [];
  for (const e of entries) {
    if (kept.has(e.id)) out.push(kept.get(e.id) as Entry);
    else if (!shownSet.has(e.id)) out.push(e);
  }
  out.push(...added);
  return out.map((e, i) => ({ e, i })).sort((a, b) => a.e.at - b.e.at || a.i - b.i).map((x) => x.e);
}

/** Moves the time between `oldT` and `newT` from the section that loses it to the other. */
export function moveBoundary(doc: SessionDoc, oldT: number, newT: number, left: string, right: string): SessionDoc | null {
  if (oldT === newT || left === right) return null;
  const [from, to] = oldT < newT ? [oldT, newT] : [newT, oldT];
  const loser = newT > oldT ? right : left;
  const winner = loser === right ? left : right;
  const segments: Segment[] = [];
  for (const g of doc.segments) {
    const end = g.to === null ? Infinity : g.to;
    if (g.sectionId !== loser || end <= from || g.from >= to) {
      segments.push(g);
      continue;
    }
    if (g.from < from) segments.push({ ...g, to: from });
    segments.push({ ...g, from: Math.max(g.from, from), to: end <= to ? g.to : to, sectionId: winner });
    if (end > to) segments.push({ ...g, from: to });
  }
  const loserSection = doc.sections.find((s) => s.id === loser);
  const moving = new Set((loserSection?.entries ?? []).filter((e) => e.at >= from && e.at < to).map((e) => e.id));
  const moved = (loserSection?.entries ?? []).filter((e) => moving.has(e.id));
  const sections = doc.sections.map((s) => {
    if (s.id === loser && moving.size > 0) return { ...s, entries: s.entries.filter((e) => !moving.has(e.id)) };
    if (s.id === winner && moving.size > 0) return { ...s, entries: [...s.entries, ...moved].sort((a, b) => a.at - b.at) };
    return s;
  });
  return { ...doc, segments, sections };
}

const NEAR = 0.05;

/**
 * Moves the boundary between two speakers: their touching segments follow it, and their
 * lines over the span are divided at the new time by their word times.
 */
export function moveSpeakerBoundary(
  doc: SessionDoc,
  oldT: number,
  newT: number,
  left: string,
  right: string,
  spanFrom: number,
  spanTo: number,
  nextId: () => number,
): SessionDoc | null {
  const segments = doc.segments.map((g) => {
    if (g.speakerId === left && g.to !== null && Math.abs(g.to - oldT) <= NEAR) return { ...g, to: newT };
    if (g.speakerId === right && Math.abs(g.from - oldT) <= NEAR) return { ...g, from: newT };
    return g;
  });
  let changed = segments.some((g, i) => g !== doc.segments[i]);
  const sections = doc.sections.map((section) => {
    const spans = sectionSpans(section.entries);
    let touched = false;
    const entries: Entry[] = [];
    section.entries.forEach((e, i) => {
      const span = spans[i];
      const ours = e.speakerId === left || e.speakerId === right;
      if (!ours || !e.words || e.words.length === 0 || span.end <= spanFrom || span.start >= spanTo) {
        entries.push(e);
        return;
      }
      const before = e.words.filter((w) => w.t < newT);
      const after = e.words.filter((w) => w.t >= newT);
      // The text's own words where they pair with the word times: a word the user corrected
      // stays corrected in its half.
      const said = timedWordsOf(e)?.map((w) => w.w) ?? e.words.map((w) => w.w);
      const textOf = (side: (t: number) => boolean) => (e.words ?? []).flatMap((w, k) => (side(w.t) ? [said[k]] : [])).join(' ');
      if (after.length === 0 || before.length === 0) {
        const speakerId = after.length === 0 ? left : right;
        if (speakerId === e.speakerId) entries.push(e);
        else {
          entries.push({ ...e, speakerId, edited: true });
          touched = true;
        }
        return;
      }
      touched = true;
      entries.push({ ...e, speakerId: left, words: before, text: textOf((t) => t < newT), edited: true });
      entries.push({
        ...e,
        id: nextId(),
        speakerId: right,
        words: after,
        text: textOf((t) => t >= newT),
        at: Math.max(e.at, Math.round(newT * 10) / 10),
        edited: true,
      });
    });
    if (!touched) return section;
    changed = true;
    return { ...section, entries };
  });
  return changed ? { ...doc, segments, sections } : null;
}
