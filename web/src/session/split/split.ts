// Splitting one voice into the voices a split job found in its clean stretches, and undoing
// such splits in the voices panel's working copy.

import type { Entry, Section, Speaker, Suggestion, Turn, TurnChannel } from '../doc/types';
import type { RecordWord } from '../refine/record';
import { groupWords, turnChannel, type TimedWord } from '../transcript/grouping';
import { keptAsWritten, sectionSpans, textWords, timedWordsOf } from '../transcript/lines';
import { overlap } from '../voices/intervals';
import { belongsToVoice, foldLabel, relabelEntries, uniqueId, type VoiceDraft, type VoicesMap } from '../voices/speakers';
import { entryChannelAgainst, voiceTurns } from './channels';
import { own, put } from '../keyed';

export interface UndoEntry {
  parentVoiceId: string;
  childVoiceIds: string[];
  splitTurns: Turn[];
}

/** The voices panel's working copy: speakers and lines, the turns, and the splits done in it. */
export interface SplitDraft extends VoiceDraft {
  turns: Turn[];
  suggestions?: Record<string, Suggestion>;
  undoHistory?: UndoEntry[];
  /** The copy before its first split, without history. */
  base?: SplitDraft;
}

export interface SplitContext {
  /** Section words of the refine record, for the ends of words. */
  words: Record<string, RecordWord[]>;
  nextId(): number;
}

const LETTERS = 'abcdefghijklmnopqrstuvwxyz';
const endsWithLetter = (s: string) => /\p{L}$/u.test(s);

/** Suffixes after a letter: 1, 2, …; otherwise a … z, then z1, z2, …. */
function* labelSuffixes(afterLetter: boolean): Generator<string> {
  if (afterLetter) for (let n = 1; ; n++) yield String(n);
  yield* LETTERS;
  for (let n = 1; ; n++) yield `z${n}`;
}

/** Name suffixes: digits after a letter, otherwise the letters a to z again and again. */
function nameSuffix(name: string, k: number): string {
  return endsWithLetter(name) ? String(k) : LETTERS[(k - 1) % LETTERS.length];
}

function knownLabels(draft: SplitDraft): Set<string> {
  const known = new Set<string>(draft.turns.map((t) => t.voice));
  for (const list of Object.values(draft.voices)) for (const l of list) known.add(l);
  for (const s of draft.sections) for (const e of s.entries) if (e.diar) known.add(e.diar);
  return known;
}

function isFree(candidate: string, known: Set<string>): boolean {
  for (const k of known) if (k === candidate || (k.startsWith(candidate) && /^[\p{L}\p{N}]/u.test(k.slice(candidate.length)))) return false;
  return true;
}

const span = (t: { start: number; end: number }) => ({ from: t.start, to: t.end });

/** The automatic line as timed words, with word ends from the refine record where they match. */
function lineWords(e: Entry, lineEnd: number, channel: TurnChannel, sectionId: string, record: readonly RecordWord[]): TimedWord[] {
  const texts = textWords(e.text);
  if (texts.length === 0) return [];
  const timed = timedWordsOf(e);
  if (!timed) {
    const len = Math.max(0.2, lineEnd - e.at);
    return texts.map((word, i) => ({ word, start: e.at + (i / texts.length) * len, end: e.at + ((i + 1) / texts.length) * len, sectionId, channel }));
  }
  return timed.map((w, i) => {
    const next = timed[i + 1];
    const hit = record.find((r) => turnChannel(r.channel) === channel && Math.abs(r.start - w.t) < 1e-6 && r.word === w.w);
    let end: number;
    if (hit) end = next ? Math.min(hit.end, next.t) : hit.end;
    else end = next ? Math.max(next.t, w.t + 0.05) : w.t + 0.25;
    return { word: w.w, start: w.t, end, sectionId, channel };
  });
}

/**
 * The working copy with the voice split into child voices along the job's turns, or null
 * when the turns do not split it.
 */
export function applySplit(draft: SplitDraft, voiceId: string, splitTurns: readonly Turn[], ctx: SplitContext): SplitDraft | null {
  const voice = draft.speakers.find((s) => s.id === voiceId);
  const found = [...new Set(splitTurns.map((t) => t.voice))];
  if (!voice || found.length < 2) return null;

  const given = own(draft.voices, voiceId);
  const labelled = (given?.length ?? 0) > 0;
  const labels = labelled && given ? given : [`m:${voiceId}`];
  const channel = turnChannel(splitTurns[0].channel);
  const onChannel = (label: string) => draft.turns.some((t) => t.voice === label && turnChannel(t.channel) === channel);
  const base = labels.find(onChannel);
  if (!base) return null;

  // Labels, ids and names of the children.
  const known = knownLabels(draft);
  // Without labels of its own the voice's name decides how its children's labels go on.
  const suffixes = labelSuffixes(endsWithLetter(labelled ? base : voice.name));
  const taken = new Set(draft.speakers.map((s) => s.id));
  const children: Speaker[] = [];
  const childLabel = new Map<string, string>();
  found.forEach((jobLabel, i) => {
    let label = base + (suffixes.next().value as string);
    while (!isFree(label, known)) label = base + (suffixes.next().value as string);
    known.add(label);
    childLabel.set(jobLabel, label);
    const k = i + 1;
    const id = uniqueId(voice.auto ? `${voiceId}-${label.slice(base.length)}` : `diar-${foldLabel(label)}`, taken);
    taken.add(id);
    const name = voice.auto ? `${voice.name}${nameSuffix(voice.name, k)}` : `${voice.name} (${k})`;
    children.push({ id, name, seed: voice.seed + 3 * k, auto: true, channel });
  });
  const childOf = new Map(found.map((l, i) => [childLabel.get(l) as string, children[i]]));
  const childTurns = splitTurns.map((t) => ({ start: t.start, end: t.end, voice: childLabel.get(t.voice) as string, channel }));

  // Lines of the voice on the split channel go to the children.
  const ownTurns = voiceTurns(voiceId, draft.voices, draft.turns);
  const bestChild = (start: number, end: number): Speaker => {
    let best: Speaker = children[0];
    let most = -Infinity;
    for (const [label, child] of childOf) {
      const mine = childTurns.filter((t) => t.voice === label);
      const ov = mine.reduce((sum, t) => sum + overlap({ from: start, to: end }, span(t)), 0);
      const near = -Math.min(...mine.map((t) => Math.max(0, t.start - end, start - t.end)));
      const score = ov > 0 ? ov : near - 1e6;
      if (score > most) {
        most = score;
        best = child;
      }
    }
    return best;
  };
  const sections: Section[] = draft.sections.map((sec) => {
    const spans = sectionSpans(sec.entries);
    const moving = new Set<Entry>();
    const words: TimedWord[] = [];
    const entries: Entry[] = [];
    sec.entries.forEach((e, i) => {
      const onSplit = belongsToVoice(e, voice, draft.voices) && entryChannelAgainst(e, spans[i], ownTurns) === channel;
      if (!onSplit) {
        entries.push(e);
        return;
      }
      moving.add(e);
      if (keptAsWritten(e)) {
        const child = bestChild(spans[i].start, spans[i].end);
        const label = [...childOf].find(([, c]) => c === child)?.[0];
        entries.push({ ...e, speakerId: child.id, ...(label ? { diar: label } : {}) });
      } else words.push(...lineWords(e, spans[i].end, channel, sec.id, ctx.words[sec.id] ?? []));
    });
    if (moving.size === 0) return sec;
    for (const line of groupWords(words, childTurns).lines) {
      const child = childOf.get(line.voice) ?? children[0];
      const entry: Entry = {
        id: ctx.nextId(),
        speakerId: child.id,
        text: line.text,
        at: line.start,
        src: 'refine',
        words: line.words.map((w) => ({ w: w.word, t: w.start })),
        diar: line.voice || (childTurns[0]?.voice ?? ''),
      };
      if (channel !== 'mono') entry.ch = channel;
      entries.push(entry);
    }
    entries.sort((a, b) => a.at - b.at || a.id - b.id);
    return { ...sec, entries };
  });

  // Turns and labels.
  const turns = [...draft.turns.filter((t) => !(labels.includes(t.voice) && turnChannel(t.channel) === channel)), ...childTurns].sort(
    (a, b) => a.start - b.start || a.end - b.end,
  );
  const relabelled = relabelEntries(sections, turns);
  const leftLabels = labels.filter((l) => turns.some((t) => t.voice === l));
  const voices: VoicesMap = { ...draft.voices };
  if (leftLabels.length > 0 && own(draft.voices, voiceId)) put(voices, voiceId, leftLabels);
  else delete voices[voiceId];
  for (const [label, child] of childOf) put(voices, child.id, [label]);

  // The voice stays when it was named, still speaks elsewhere, or still has lines.
  const otherChannels = [...new Set(turns.filter((t) => leftLabels.includes(t.voice)).map((t) => turnChannel(t.channel)))];
  const stillUsed = relabelled.some((s) => s.entries.some((e) => e.speakerId === voiceId)) || draft.segments.some((g) => g.speakerId === voiceId);
  const keeps = !voice.auto || otherChannels.length > 0 || stillUsed;
  const speakers: Speaker[] = [];
  for (const s of draft.speakers) {
    if (s.id !== voiceId) speakers.push(s);
    else if (keeps) {
      const moved = s.channel === channel && otherChannels.length > 0 ? { ...s, channel: otherChannels[0] } : s;
      speakers.push(moved);
    }
    if (s.id === voiceId) speakers.push(...children);
  }

  // A named voice is suggested for the child that speaks most.
  let suggestions = draft.suggestions;
  if (!voice.auto) {
    const speech = (label: string) => childTurns.filter((t) => t.voice === label).reduce((sum, t) => sum + (t.end - t.start), 0);
    const top = [...childOf].sort((a, b) => speech(b[0]) - speech(a[0]))[0][1];
    suggestions = { ...(draft.suggestions ?? {}), [top.id]: { speakerId: voiceId, name: voice.name } };
  }

  const history = [...(draft.undoHistory ?? []), { parentVoiceId: voiceId, childVoiceIds: children.map((c) => c.id), splitTurns: [...splitTurns] }];
  const out: SplitDraft = {
    sections: relabelled,
    segments: draft.segments,
    speakers,
    voices,
    turns,
    undoHistory: history,
    base: draft.base ?? withoutHistory(draft),
  };
  if (suggestions) out.suggestions = suggestions;
  return out;
}

function withoutHistory(draft: SplitDraft): SplitDraft {
  const copy: SplitDraft = { ...draft };
  delete copy.undoHistory;
  delete copy.base;
  return copy;
}

export interface UndoResult {
  draft: SplitDraft;
  /** Child ids that the replayed splits gave other ids. */
  renamed: Record<string, string>;
  /** Ids of the undone children and of speakers that vanished. */
  cleared: string[];
}

/**
 * Undoes the latest split that produced the child, with every later split of its
 * children, by replaying the other splits on the copy before the first split.
 */
export function undoSplit(draft: SplitDraft, childId: string, ctx: SplitContext): UndoResult | null {
  const history = draft.undoHistory ?? [];
  const at = history.map((h, i) => [h, i] as const).reverse().find(([h]) => h.childVoiceIds.includes(childId))?.[1];
  if (at === undefined || !draft.base) return null;
  const dropped = new Set<number>([at]);
  const droppedChildren = new Set(history[at].childVoiceIds);
  for (let i = at + 1; i < history.length; i++) {
    if (droppedChildren.has(history[i].parentVoiceId)) {
      dropped.add(i);
      for (const c of history[i].childVoiceIds) droppedChildren.add(c);
    }
  }
  let next: SplitDraft = draft.base;
  const renamed: Record<string, string> = {};
  const cleared = new Set<string>(droppedChildren);
  const idMap = new Map<string, string>();
  history.forEach((h, i) => {
    if (dropped.has(i)) return;
    const parent = idMap.get(h.parentVoiceId) ?? h.parentVoiceId;
    const replayed = applySplit(next, parent, h.splitTurns, ctx);
    if (!replayed) {
      for (const c of h.childVoiceIds) cleared.add(c);
      return;
    }
    const made = replayed.undoHistory?.[replayed.undoHistory.length - 1]?.childVoiceIds ?? [];
    h.childVoiceIds.forEach((old, k) => {
      const now = made[k];
      if (now === undefined) cleared.add(old);
      else if (now !== old) {
        idMap.set(old, now);
        renamed[old] = now;
      }
    });
    next = replayed;
  });
  const present = new Set(next.speakers.map((s) => s.id));
  for (const s of draft.speakers) if (!present.has(s.id) && !own(renamed, s.id)) cleared.add(s.id);
  if (!next.undoHistory || next.undoHistory.length === 0) {
    next = { ...next };
    delete next.undoHistory;
    delete next.base;
  }
  return { draft: next, renamed, cleared: [...cleared] };
}

/** Per-voice view state after an undo: cleared ids dropped, renamed ones moved. */
export function remapVoiceState<T>(state: Readonly<Record<string, T>>, undo: Pick<UndoResult, 'renamed' | 'cleared'>): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [id, v] of Object.entries(state)) {
    if (undo.cleared.includes(id)) continue;
    put(out, own(undo.renamed, id) ?? id, v);
  }
  return out;
}
