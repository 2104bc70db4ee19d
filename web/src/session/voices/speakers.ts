// Pure functions over the speakers of a session: ids, names, voices and their labels.

import type { Entry, Mode, Section, Segment, Speaker, Turn, TurnChannel } from '../doc/types';
import { sectionSpans } from '../transcript/lines';
import { largestTotal } from './intervals';
import { own, put } from '../keyed';

export type VoicesMap = Record<string, string[]>;

/** Sections, segments, speakers and the labels of each speaker: what voice edits change. */
export interface VoiceDraft {
  sections: Section[];
  segments: Segment[];
  speakers: Speaker[];
  voices: VoicesMap;
}

export const foldName = (name: string): string => name.trim().toLowerCase();

export function findByName(speakers: readonly Speaker[], name: string): Speaker | undefined {
  const f = foldName(name);
  return speakers.find((s) => foldName(s.name) === f);
}

/** A typed name: an existing speaker (unless it is the current one), or a new name. */
export function resolveTypedName(
  speakers: readonly Speaker[],
  typed: string,
  currentId: string | null,
): { speakerId: string | null; name: string } | null {
  const name = typed.trim();
  if (name === '') return null;
  const hit = findByName(speakers, name);
  if (hit) return hit.id === currentId ? null : { speakerId: hit.id, name: hit.name };
  return { speakerId: null, name };
}

export const isVoiceId = (id: string): boolean => id.startsWith('voice-') || id.startsWith('diar-');

/** Lower case, every run of characters other than a-z and 0-9 turned into "-". */
export function foldLabel(label: string): string {
  return label.toLowerCase().replace(/[^a-z0-9]+/g, '-');
}

/** "voice-" and the first free number from 1. */
export function freeVoiceId(speakers: readonly Speaker[], taken: Iterable<string> = []): string {
  const used = new Set([...speakers.map((s) => s.id), ...taken]);
  for (let n = 1; ; n++) if (!used.has(`voice-${n}`)) return `voice-${n}`;
}

/** `base`, or `base` with "-r2", "-r3" … when taken. */
export function uniqueId(base: string, taken: ReadonlySet<string>): string {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}-r${n}`)) return `${base}-r${n}`;
}

export const newSpeakerSeed = (speakers: readonly Speaker[]): number => 30 + 3 * speakers.length + 1;

export function isVoice(s: Speaker, voices: VoicesMap): boolean {
  return s.auto === true || (own(voices, s.id)?.length ?? 0) > 0;
}

export function belongsToVoice(e: Entry, s: Speaker, voices: VoicesMap): boolean {
  if (e.speakerId !== s.id) return false;
  return s.auto === true || (e.diar !== undefined && (own(voices, s.id) ?? []).includes(e.diar));
}

/** Voices with at least one line, and how many of them nobody named yet. */
export function sessionVoices(draft: Pick<VoiceDraft, 'sections' | 'speakers' | 'voices'>): { voices: Speaker[]; unnamed: number } {
  const seen = new Set<string>();
  const voices: Speaker[] = [];
  for (const s of draft.speakers) {
    if (seen.has(s.id) || !isVoice(s, draft.voices)) continue;
    seen.add(s.id);
    if (draft.sections.some((sec) => sec.entries.some((e) => belongsToVoice(e, s, draft.voices)))) voices.push(s);
  }
  return { voices, unnamed: voices.filter((v) => v.auto).length };
}

/** The labels of one speaker appended (without repeats) to another's; the first one's entry removed. */
export function moveLabels(voices: VoicesMap, from: string, to: string): VoicesMap {
  if (from === to) return voices;
  const out = { ...voices };
  const moved = own(out, from) ?? [];
  delete out[from];
  const had = own(out, to) ?? [];
  if (moved.length > 0) put(out, to, [...had, ...moved.filter((l) => !had.includes(l))]);
  return out;
}

/** Which speaker each label belongs to, from the labelled lines when no refinement is stored. */
export function voicesFromEntries(sections: readonly Section[]): VoicesMap {
  const used = new Set<string>();
  const weights = new Map<string, Map<string, number>>();
  for (const section of sections) {
    const spans = sectionSpans(section.entries);
    section.entries.forEach((e, i) => {
      if (e.speakerId) used.add(e.speakerId);
      if (!e.diar) return;
      if (!weights.has(e.diar)) weights.set(e.diar, new Map());
      if (!e.speakerId || e.edited) return;
      const w = weights.get(e.diar) as Map<string, number>;
      w.set(e.speakerId, (w.get(e.speakerId) ?? 0) + (spans[i].end - spans[i].start));
    });
  }
  const out: VoicesMap = {};
  for (const label of [...weights.keys()].sort()) {
    let owner: string | null = used.has(`diar-${label}`) ? `diar-${label}` : null;
    if (!owner) {
      let best = -Infinity;
      for (const [speaker, w] of [...(weights.get(label) as Map<string, number>)].sort((a, b) => (a[0] < b[0] ? -1 : 1))) {
        if (w > best) {
          best = w;
          owner = speaker;
        }
      }
    }
    if (owner) put(out, owner, [...(own(out, owner) ?? []), label]);
  }
  return out;
}

/**
 * Labels mapped to speakers by how long their lines overlap the speakers tapped at the
 * time; each label and each speaker taken at most once, the heaviest pairs first.
 */
export function labelsToSpeakers(
  lines: readonly { label: string; start: number; end: number }[],
  tappedAt: (time: number) => string | null,
  excluded: ReadonlySet<string> = new Set(),
): Map<string, string> {
  const weight = new Map<string, { label: string; speaker: string; w: number }>();
  for (const l of lines) {
    if (!l.label) continue;
    const speaker = tappedAt((l.start + l.end) / 2);
    if (!speaker || excluded.has(speaker)) continue;
    const key = `${l.label}\u0000${speaker}`;
    const cur = weight.get(key) ?? { label: l.label, speaker, w: 0 };
    cur.w += Math.max(0.2, l.end - l.start);
    weight.set(key, cur);
  }
  const out = new Map<string, string>();
  const taken = new Set<string>();
  for (const p of [...weight.values()].sort((a, b) => b.w - a.w)) {
    if (out.has(p.label) || taken.has(p.speaker)) continue;
    out.set(p.label, p.speaker);
    taken.add(p.speaker);
  }
  return out;
}

/** Where a line or sample plays: one side of a call, or both. */
export function playbackOutput(channel: TurnChannel | null | undefined, mode: Mode, sectionIsCall = mode === 'call'): 'mic' | 'sys' | 'both' {
  if (channel === 'mic' || channel === 'sys') return channel;
  if (channel === 'mono') return 'both';
  return sectionIsCall ? 'sys' : 'both';
}

/** A section plays as a call when the session is one or it holds a system-audio line. */
export function sectionPlaysAsCall(section: Section, mode: Mode): boolean {
  return mode === 'call' || section.entries.some((e) => e.src === 'sys' || e.ch === 'sys');
}

/** {listed, found} when fewer labelled speakers were found than people are listed. */
export function fewerVoicesThanPeople(speakers: readonly Speaker[], sections: readonly Section[]): { listed: number; found: number } | null {
  const named = speakers.filter((s) => !s.auto && s.id !== 'you' && !isVoiceId(s.id));
  if (named.length === 0) return null;
  const listed = speakers.filter((s) => !s.auto && s.id !== 'you').length + 1;
  const withLabels = new Set<string>();
  for (const sec of sections) for (const e of sec.entries) if (e.diar && e.speakerId) withLabels.add(e.speakerId);
  const found = speakers.filter((s) => withLabels.has(s.id)).length;
  return listed > found && found >= 1 ? { listed, found } : null;
}

export function reassignEntries(sections: readonly Section[], from: string, to: string): Section[] {
  return sections.map((s) =>
    s.entries.some((e) => e.speakerId === from) ? { ...s, entries: s.entries.map((e) => (e.speakerId === from ? { ...e, speakerId: to } : e)) } : s,
  );
}

/** The turn label overlapping a span most, among turns on the same real channel (or mono). */
export function voiceOfSpan(turns: readonly Turn[], start: number, end: number, channel: 'mic' | 'sys' | null): string | null {
  return largestTotal(
    turns,
    (t) => t.voice,
    (t) => (channel && t.channel !== 'mono' && t.channel !== channel ? 0 : Math.min(end, t.end) - Math.max(start, t.start)),
  );
}

/** Every entry whose label is not among the turns gets the voice of its span, or loses its label. */
export function relabelEntries(sections: readonly Section[], turns: readonly Turn[]): Section[] {
  const labels = new Set(turns.map((t) => t.voice));
  return sections.map((sec) => {
    if (!sec.entries.some((e) => e.diar !== undefined && !labels.has(e.diar))) return sec;
    const spans = sectionSpans(sec.entries);
    return {
      ...sec,
      entries: sec.entries.map((e, i) => {
        if (e.diar === undefined || labels.has(e.diar)) return e;
        const ch = e.ch ?? (e.src === 'mic' || e.src === 'sys' ? e.src : null);
        const v = voiceOfSpan(turns, spans[i].start, spans[i].end, ch);
        const next = { ...e };
        if (v) next.diar = v;
        else delete next.diar;
        return next;
      }),
    };
  });
}
