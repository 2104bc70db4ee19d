// Renaming, merging and assigning voices, and removing the automatic ones.

import type { Refinement, Section, Segment, Speaker } from '../doc/types';
import {
  belongsToVoice,
  findByName,
  foldName,
  freeVoiceId,
  isVoice,
  isVoiceId,
  moveLabels,
  relabelEntries,
  type VoiceDraft,
  type VoicesMap,
} from './speakers';
import { own, put } from '../keyed';

const moveSegments = (segments: readonly Segment[], from: string, to: string): Segment[] =>
  segments.map((s) => (s.speakerId === from ? { ...s, speakerId: to } : s));

const moveAll = (sections: readonly Section[], from: string, to: string): Section[] =>
  sections.map((s) => (s.entries.some((e) => e.speakerId === from) ? { ...s, entries: s.entries.map((e) => (e.speakerId === from ? { ...e, speakerId: to } : e)) } : s));

/** A voice gets a name; a voice from speaker separation becomes a named speaker with a stable id. */
export function renameVoice(draft: VoiceDraft, voiceId: string, name: string): VoiceDraft {
  const speaker = draft.speakers.find((s) => s.id === voiceId);
  if (!speaker) return draft;
  if (!speaker.auto && !voiceId.startsWith('diar-')) {
    return { ...draft, speakers: draft.speakers.map((s) => (s.id === voiceId ? { ...s, name } : s)) };
  }
  const id = freeVoiceId(draft.speakers);
  const named: Speaker = { ...speaker, id, name };
  delete named.auto;
  return {
    sections: moveAll(draft.sections, voiceId, id),
    segments: moveSegments(draft.segments, voiceId, id),
    speakers: draft.speakers.map((s) => (s.id === voiceId ? named : s)),
    voices: moveLabels(draft.voices, voiceId, id),
  };
}

/** Speaker `a` folded into `b`; null when refused. */
export function mergeSpeakers(draft: VoiceDraft, a: string, b: string): VoiceDraft | null {
  if (a === b || a === 'you') return null;
  if (!draft.speakers.some((s) => s.id === a) || !draft.speakers.some((s) => s.id === b)) return null;
  return {
    sections: moveAll(draft.sections, a, b),
    segments: moveSegments(draft.segments, a, b),
    speakers: draft.speakers.filter((s) => s.id !== a),
    voices: moveLabels(draft.voices, a, b),
  };
}

export interface Named {
  draft: VoiceDraft;
  /** The id the speaker has now (another speaker's when it was merged into it). */
  id: string;
  voicesNamed: boolean;
}

/** Names a speaker; a name another speaker already has merges the two (except for "you"). */
export function nameSpeaker(draft: VoiceDraft, id: string, name: string, voicesNamed = false): Named | null {
  const trimmed = name.trim();
  if (!trimmed || !draft.speakers.some((s) => s.id === id)) return null;
  const other = findByName(draft.speakers.filter((s) => s.id !== id), trimmed);
  if (other && id !== 'you') {
    const merged = mergeSpeakers(draft, id, other.id);
    return merged ? { draft: merged, id: other.id, voicesNamed: true } : null;
  }
  const renamed = renameVoice(draft, id, trimmed);
  const nowId = renamed.speakers.find((s) => s.name === trimmed && !draft.speakers.some((d) => d.id === s.id))?.id ?? id;
  return { draft: renamed, id: nowId, voicesNamed: voicesNamed || nowId !== id };
}

export interface Assignment {
  voiceId: string;
  targetId?: string;
  name?: string;
}

/** Applies the choices of the voices panel: voices moved to people, fresh people created. */
export function applyVoicesPanel(draft: VoiceDraft, assignments: readonly Assignment[]): VoiceDraft {
  const byId = new Map(draft.speakers.map((s) => [s.id, s]));
  const first = new Map<string, Assignment>();
  for (const a of assignments) if (!first.has(a.voiceId)) first.set(a.voiceId, a);

  const fresh = new Map<string, Speaker>();
  const freshTaken: string[] = [];
  const createdBy = new Map<string, Speaker>();
  const moves = new Map<string, string>();
  for (const s of draft.speakers) {
    const a = first.get(s.id);
    if (!a || moves.has(s.id)) continue;
    if (!s.auto && !(own(draft.voices, s.id)?.length ?? 0)) continue;
    if (!isVoice(s, draft.voices)) continue;
    if (a.targetId !== undefined) {
      if (byId.has(a.targetId) && a.targetId !== s.id) moves.set(s.id, a.targetId);
      continue;
    }
    const name = (a.name ?? '').trim();
    if (!name) continue;
    const pool = s.auto ? draft.speakers.filter((x) => x.id !== s.id) : draft.speakers;
    const hit = findByName(pool, name);
    if (hit) {
      if (hit.id !== s.id) moves.set(s.id, hit.id);
      continue;
    }
    let person = fresh.get(foldName(name));
    if (!person) {
      const id = freeVoiceId(draft.speakers, freshTaken);
      freshTaken.push(id);
      person = { id, name, seed: s.seed + 5 };
      if (s.channel) person.channel = s.channel;
      fresh.set(foldName(name), person);
      createdBy.set(s.id, person);
    }
    moves.set(s.id, person.id);
  }

  const order = new Map(draft.speakers.map((s, i) => [s.id, i]));
  const movedAuto = (id: string) => moves.has(id) && byId.get(id)?.auto === true;
  const resolved = new Map<string, string>();
  const firstListed = (ids: string[]) => ids.reduce((a, b) => ((order.get(a) ?? 0) <= (order.get(b) ?? 0) ? a : b));
  for (const [voice, direct] of moves) {
    const path = [voice];
    let target = direct;
    while (movedAuto(target) && !path.includes(target)) {
      path.push(target);
      target = moves.get(target) as string;
    }
    if (path.includes(target)) target = firstListed(path.slice(path.indexOf(target)));
    if (target !== voice) resolved.set(voice, target);
  }

  const targets = new Set(resolved.values());
  const sections = draft.sections.map((sec) => {
    if (!sec.entries.some((e) => resolved.has(e.speakerId))) return sec;
    return {
      ...sec,
      entries: sec.entries.map((e) => {
        const to = resolved.get(e.speakerId);
        const s = byId.get(e.speakerId);
        return to && s && belongsToVoice(e, s, draft.voices) ? { ...e, speakerId: to } : e;
      }),
    };
  });
  let segments = draft.segments;
  let voices: VoicesMap = draft.voices;
  for (const [voice, to] of resolved) {
    if (byId.get(voice)?.auto) segments = moveSegments(segments, voice, to);
    voices = moveLabels(voices, voice, to);
  }
  const speakers: Speaker[] = [];
  const placed = new Set<string>();
  const place = (s: Speaker) => {
    if (!placed.has(s.id)) {
      placed.add(s.id);
      speakers.push(s);
    }
  };
  for (const s of draft.speakers) {
    const created = createdBy.get(s.id);
    const moved = resolved.has(s.id);
    if (moved && s.auto) {
      if (created) place(created);
      continue;
    }
    const stillUsed =
      sections.some((sec) => sec.entries.some((e) => e.speakerId === s.id)) || segments.some((g) => g.speakerId === s.id);
    if (!moved || !isVoiceId(s.id) || targets.has(s.id) || stillUsed) place(s);
    if (created && moved) place(created);
  }
  return { sections, segments, speakers, voices };
}

/** Speaker of a segment at a time in a section (from 0.05 s before its start). */
function segmentSpeakerAt(segments: readonly Segment[], sectionId: string, time: number): string | null {
  const s = segments.find((g) => g.sectionId === sectionId && g.from - 0.05 <= time && time < (g.to === null ? Infinity : g.to));
  return s ? s.speakerId : null;
}

export interface Removal {
  draft: VoiceDraft;
  refinement?: Refinement;
}

/** Drops every automatic voice; its lines go to the speaker of the segment at their time. */
export function removeAutomaticVoices(draft: VoiceDraft, refinement: Refinement | undefined, fallback?: string): Removal | null {
  const auto = new Set(draft.speakers.filter((s) => s.auto).map((s) => s.id));
  if (auto.size === 0) return null;
  const to = fallback ?? draft.speakers.find((s) => !s.auto)?.id ?? 'you';
  const segments = draft.segments.map((g) => (auto.has(g.speakerId) ? { ...g, speakerId: to } : g));
  let sections = draft.sections.map((sec) => ({
    ...sec,
    entries: sec.entries.map((e) => {
      if (!auto.has(e.speakerId)) return e;
      const next = { ...e, speakerId: segmentSpeakerAt(segments, sec.id, e.at) ?? to };
      delete next.diar;
      return next;
    }),
  }));
  const speakers = draft.speakers.filter((s) => !auto.has(s.id));
  const voices: VoicesMap = {};
  for (const s of speakers) {
    const labels = own(draft.voices, s.id);
    if (labels) put(voices, s.id, labels);
  }
  if (!refinement) return { draft: { sections, segments, speakers, voices } };

  const kept = new Set(Object.values(voices).flat());
  const turns = refinement.turns.filter((t) => kept.has(t.voice));
  sections = sections.map((sec) => ({
    ...sec,
    entries: sec.entries.map((e) => {
      if (e.diar === undefined || kept.has(e.diar)) return e;
      const next = { ...e };
      delete next.diar;
      return next;
    }),
  }));
  sections = relabelEntries(sections, turns);
  const next: Refinement = { ...refinement, turns, turnsFrom: '', voices };
  if (refinement.suggestions) {
    const suggestions = Object.fromEntries(Object.entries(refinement.suggestions).filter(([id]) => speakers.some((s) => s.id === id)));
    if (Object.keys(suggestions).length > 0) next.suggestions = suggestions;
    else delete next.suggestions;
  }
  return { draft: { sections, segments, speakers, voices }, refinement: next };
}
