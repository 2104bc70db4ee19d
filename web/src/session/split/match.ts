// "Someone else": the plan that compares a voice's phrases with reference audio of the
// people who might have said them, the questions its scores raise, and the commit that
// moves the confirmed words and their turn time to the right person.

import type { Entry, Range, SessionDoc, Speaker, Turn, TurnChannel } from '../doc/types';
import type { RefineRequest, SplitSpan } from '../refine/job';
import { recordedRanges } from '../refine/record';
import { turnChannel } from '../transcript/grouping';
import { entryChannel, sectionSpans, timedWordsOf } from '../transcript/lines';
import { subtract } from '../voices/intervals';
import { findByName, freeVoiceId, isVoice, relabelEntries, type VoicesMap } from '../voices/speakers';
import { cleanRanges, entryChannelAgainst, spansOf, voiceChannel, voiceTurns } from './channels';
import { own as ownOf, put } from '../keyed';

export const PHRASE_GAP = 1.15;
export const LEAD = 0.15;
export const TAIL = 1;
export const SHORTEST_WINDOW = 1;
export const SHORTEST_PHRASE = 0.6;
export const SHORTEST_REFERENCE = 1;
export const REFERENCE_BUDGET = 120;
export const SMALLEST_MARGIN = 0.05;
export const CONTEXT_WORDS = 8;
export const SLOW_COMPARISON_MS = 10_000;

export interface WordRef {
  sectionId: string;
  entryId: number;
  index: number;
  t: number;
  w: string;
  speakerId: string;
}

export interface Phrase {
  start: number;
  end: number;
  span: SplitSpan;
  words: WordRef[];
}

export interface Group {
  speakerId: string | null;
  name: string;
}

export interface MatchPlan {
  voiceId: string;
  channel: TurnChannel;
  target: Group;
  marked: { words: WordRef[]; start: number; end: number; spans: SplitSpan[] };
  phrases: Phrase[];
  markedPhrases: number[];
  /** Group 0 is the target, group 1 the voice itself, then the other voices. */
  groups: Group[];
  voiceSpans: SplitSpan[][];
  words: WordRef[];
}

export interface Marked {
  sectionId: string;
  entryId: number;
  /** First and last marked word index. */
  from: number;
  to: number;
}

export type MatchDoc = Pick<SessionDoc, 'id' | 'sections' | 'segments' | 'speakers' | 'elapsed' | 'audio' | 'audioRanges' | 'refinement'>;

const sameWord = (a: WordRef, b: WordRef) => a.sectionId === b.sectionId && a.entryId === b.entryId && a.index === b.index;

/** The window of words from `first` to `last`: a little before, up to 1 s after, at least 1 s. */
function windowOf(first: number, last: number, nextWord: number | undefined): Range {
  let from = first - LEAD;
  let to = last + TAIL;
  if (nextWord !== undefined) to = Math.min(to, nextWord - LEAD);
  to = Math.max(to, last);
  if (to - from < SHORTEST_WINDOW) {
    const mid = (from + to) / 2;
    from = mid - SHORTEST_WINDOW / 2;
    to = mid + SHORTEST_WINDOW / 2;
  }
  return { from, to };
}

const clip = (r: Range, inside: Range): Range => ({ from: Math.max(r.from, inside.from), to: Math.min(r.to, inside.to) });

/** Reference spans of a speaker: clean stretches of 1 s or more, longest first, up to 120 s. */
export function referenceSpans(doc: MatchDoc, speakerId: string, voices: VoicesMap, turns: readonly Turn[], channel: TurnChannel): SplitSpan[] {
  const pieces = cleanRanges(speakerId, voices, turns, channel)
    .flatMap((r) => spansOf(doc, r))
    .filter((s) => s.audioEnd - s.audioStart >= SHORTEST_REFERENCE)
    .sort((a, b) => b.audioEnd - b.audioStart - (a.audioEnd - a.audioStart) || a.meetingStart - b.meetingStart);
  const out: SplitSpan[] = [];
  let left = REFERENCE_BUDGET;
  for (const p of pieces) {
    if (left < SHORTEST_REFERENCE) break;
    const len = p.audioEnd - p.audioStart;
    if (len <= left) out.push(p);
    else out.push({ ...p, audioEnd: Math.round((p.audioStart + left) * 1000) / 1000 });
    left -= Math.min(len, left);
  }
  return out;
}

/** Every timed word of the channel (lines known to be on the other side left out), by time. */
function channelWords(doc: MatchDoc, channel: TurnChannel): WordRef[] {
  const out: WordRef[] = [];
  for (const sec of doc.sections) {
    for (const e of sec.entries) {
      const ch = entryChannel(e);
      if (channel !== 'mono' && ch && ch !== channel) continue;
      const timed = timedWordsOf(e);
      if (!timed) continue;
      timed.forEach((w, index) => out.push({ sectionId: sec.id, entryId: e.id, index, t: w.t, w: w.w, speakerId: e.speakerId }));
    }
  }
  return out.sort((a, b) => a.t - b.t || a.entryId - b.entryId || a.index - b.index);
}

/** The plan of one "someone else" run, or null when the marked words cannot be compared. */
export function matchPlan(doc: MatchDoc, marked: Marked, target: Group): MatchPlan | null {
  const refinement = doc.refinement;
  if (!refinement) return null;
  const { turns, voices } = refinement;
  const section = doc.sections.find((s) => s.id === marked.sectionId);
  const index = section?.entries.findIndex((e) => e.id === marked.entryId) ?? -1;
  if (!section || index < 0) return null;
  const line = section.entries[index];
  const voice = doc.speakers.find((s) => s.id === line.speakerId);
  if (!voice || !isVoice(voice, voices) || !voiceChannel(voice.id, voices, turns)) return null;
  const timed = timedWordsOf(line);
  if (!timed || marked.from < 0 || marked.to < marked.from || marked.to >= timed.length) return null;
  if (target.speakerId === voice.id) return null;

  const own = voiceTurns(voice.id, voices, turns);
  const channel = entryChannelAgainst(line, sectionSpans(section.entries)[index], own) ?? turnChannel(own[0].channel);
  if (!own.some((t) => turnChannel(t.channel) === channel)) return null;

  const words = channelWords(doc, channel);
  const nextAfter = (t: number) => words.find((w) => w.t > t + 1e-9)?.t;

  // Phrases inside the voice's clean stretches.
  const phrases: Phrase[] = [];
  for (const stretch of cleanRanges(voice.id, voices, turns, channel)) {
    const inside = words.filter((w) => w.t >= stretch.from && w.t < stretch.to);
    let run: WordRef[] = [];
    const flush = () => {
      if (run.length === 0) return;
      const win = clip(windowOf(run[0].t, run[run.length - 1].t, nextAfter(run[run.length - 1].t)), stretch);
      if (win.to - win.from >= SHORTEST_PHRASE) {
        const span = spansOf(doc, win, 0)[0];
        if (span) phrases.push({ start: win.from, end: win.to, span, words: run });
      }
      run = [];
    };
    for (const w of inside) {
      if (run.length > 0 && w.t - run[run.length - 1].t >= PHRASE_GAP) flush();
      run.push(w);
    }
    flush();
  }

  // The marked window, inside the recorded piece that holds it.
  const markedWords = timed.slice(marked.from, marked.to + 1).map((w, k) => ({
    sectionId: section.id,
    entryId: line.id,
    index: marked.from + k,
    t: w.t,
    w: w.w,
    speakerId: line.speakerId,
  }));
  const first = markedWords[0].t;
  const last = markedWords[markedWords.length - 1].t;
  const piece = doc.audio.includes(section.id)
    ? recordedRanges(doc, section.id).find((r) => r.from < last + 1 && r.to > first - 1)
    : undefined;
  if (!piece) return null;
  const win = windowOf(first, last, nextAfter(last));
  const start = Math.min(Math.max(win.from, piece.from), piece.to - 1);
  const markedWin = clip({ from: start, to: win.to }, piece);
  const markedSpans = markedWin.to > markedWin.from ? spansOf(doc, markedWin, 0).filter((s) => s.sectionId === section.id) : [];
  if (markedSpans.length === 0) return null;

  // Groups: the target, the voice, then the other voices with reference audio.
  const known = target.speakerId !== null && doc.speakers.some((s) => s.id === target.speakerId);
  const groups: Group[] = [target, { speakerId: voice.id, name: voice.name }];
  const voiceSpans: SplitSpan[][] = [known ? referenceSpans(doc, target.speakerId as string, voices, turns, channel) : [], []];
  for (const s of doc.speakers) {
    if (s.id === voice.id || s.id === target.speakerId || !ownOf(voices, s.id)?.length) continue;
    const refs = referenceSpans(doc, s.id, voices, turns, channel);
    if (refs.length === 0) continue;
    groups.push({ speakerId: s.id, name: s.name });
    voiceSpans.push(refs);
  }

  const markedPhrases = phrases.flatMap((p, i) => (p.words.some((w) => markedWords.some((m) => sameWord(m, w))) ? [i] : []));
  return {
    voiceId: voice.id,
    channel,
    target,
    marked: { words: markedWords, start: markedWin.from, end: markedWin.to, spans: markedSpans },
    phrases,
    markedPhrases,
    groups,
    voiceSpans,
    words,
  };
}

export type AnswerValue = 'yes' | 'no' | 'unsure';

export interface Question {
  phrase: number;
  group: number;
  margin: number;
}

export interface Answered extends Question {
  answer: AnswerValue;
}

export interface QuestionState {
  card: Question | null;
  list: Question[];
  answers: Answered[];
}

export const NO_QUESTIONS: QuestionState = { card: null, list: [], answers: [] };

const allOf = (p: Phrase, speakerId: string | null) => speakerId !== null && p.words.length > 0 && p.words.every((w) => w.speakerId === speakerId);

/** The match request for the answers so far; null when there is nothing to compare. */
export function matchRequest(sessionId: string, plan: MatchPlan, answers: readonly Answered[]): RefineRequest | null {
  const groups: SplitSpan[][] = plan.voiceSpans.map((spans, g) => (g === 0 ? [...plan.marked.spans, ...spans] : [...spans]));
  plan.phrases.forEach((p, i) => {
    if (plan.markedPhrases.includes(i)) return;
    const yes = answers.find((a) => a.phrase === i && a.answer === 'yes' && a.group !== 1);
    if (yes) {
      groups[yes.group].push(p.span);
      return;
    }
    if (allOf(p, plan.voiceId)) {
      groups[1].push(p.span);
      return;
    }
    const other = plan.groups.findIndex((g, k) => k !== 1 && allOf(p, g.speakerId));
    if (other >= 0) groups[other].push(p.span);
  });
  if (groups[1].length === 0 || plan.phrases.length === 0) return null;
  return { sessionId, steps: ['match'], channel: plan.channel, match: { phrases: plan.phrases.map((p) => p.span), groups } };
}

/** The questions that a comparison's scores raise, best margin first. */
export function questionsFromScores(plan: MatchPlan, scores: readonly (readonly number[])[], state: QuestionState): QuestionState {
  const list: Question[] = [];
  scores.forEach((row, phrase) => {
    const p = plan.phrases[phrase];
    if (!p || row.length < 2) return;
    const order = row.map((s, g) => [s, g] as const).sort((a, b) => b[0] - a[0] || a[1] - b[1]);
    const [bestScore, group] = order[0];
    if (group === 1 || group >= plan.groups.length) return;
    const margin = Math.round((bestScore - order[1][0]) * 1000) / 1000;
    if (!(margin >= SMALLEST_MARGIN)) return;
    if (state.answers.some((a) => a.phrase === phrase) || plan.markedPhrases.includes(phrase) || state.card?.phrase === phrase) return;
    if (!p.words.some((w) => w.speakerId === plan.voiceId)) return;
    if (allOf(p, plan.groups[group].speakerId)) return;
    list.push({ phrase, group, margin });
  });
  list.sort((a, b) => b.margin - a.margin || a.phrase - b.phrase);
  if (state.card) return { ...state, list };
  return { ...state, card: list[0] ?? null, list: list.slice(1) };
}

export function answerCard(state: QuestionState, answer: AnswerValue): QuestionState {
  if (!state.card) return state;
  return { card: state.list[0] ?? null, list: state.list.slice(1), answers: [...state.answers, { ...state.card, answer }] };
}

export function goBack(state: QuestionState): QuestionState {
  const last = state.answers[state.answers.length - 1];
  if (!last) return state;
  const { answer: _answer, ...question } = last;
  void _answer;
  return { card: question, list: state.card ? [state.card, ...state.list] : state.list, answers: state.answers.slice(0, -1) };
}

/** Phrases going to each group: the marked words count one for the target. */
export function groupCounts(plan: MatchPlan, answers: readonly Answered[]): number[] {
  const counts = plan.groups.map((_, g) => (g === 0 ? 1 : 0));
  for (const a of answers) if (a.answer === 'yes' && a.group !== 1) counts[a.group] += 1;
  return counts;
}

/** After a "yes": compare again at once, or after every third "yes" when comparing is slow. */
export function compareAgain(yesSinceLastRun: number, lastRunMs: number): boolean {
  return lastRunMs >= SLOW_COMPARISON_MS ? yesSinceLastRun >= 3 : yesSinceLastRun >= 1;
}

/** Up to 8 words before and after a phrase, for the question card. */
export function phraseContext(plan: MatchPlan, phrase: Phrase): { before: WordRef[]; after: WordRef[] } {
  const first = plan.words.findIndex((w) => sameWord(w, phrase.words[0]));
  const last = plan.words.findIndex((w) => sameWord(w, phrase.words[phrase.words.length - 1]));
  return {
    before: first < 0 ? [] : plan.words.slice(Math.max(0, first - CONTEXT_WORDS), first),
    after: last < 0 ? [] : plan.words.slice(last + 1, last + 1 + CONTEXT_WORDS),
  };
}

export interface Move {
  words: WordRef[];
  group: number;
  start: number;
  end: number;
}

export function commitMoves(plan: MatchPlan, answers: readonly Answered[]): Move[] {
  const moves: Move[] = [{ words: plan.marked.words, group: 0, start: plan.marked.start, end: plan.marked.end }];
  for (const a of answers) {
    if (a.answer !== 'yes') continue;
    const p = plan.phrases[a.phrase];
    if (p) moves.push({ words: p.words, group: a.group, start: p.start, end: p.end });
  }
  return moves;
}

export interface MatchCommit {
  sections: SessionDoc['sections'];
  speakers: Speaker[];
  refinement: NonNullable<SessionDoc['refinement']>;
  voicesNamed: true;
}

/**
 * Moves the confirmed words and their turn time from the voice to the people they belong
 * to; null when nothing could be moved (the lines changed since the plan was made).
 */
export function applyMatchCommit(doc: MatchDoc, plan: MatchPlan, answers: readonly Answered[], nextId: () => number): MatchCommit | null {
  const refinement = doc.refinement;
  const voice = doc.speakers.find((s) => s.id === plan.voiceId);
  if (!refinement || !voice) return null;
  const channel = plan.channel ?? voiceChannel(voice.id, refinement.voices, refinement.turns);
  if (!channel || voiceTurns(voice.id, refinement.voices, refinement.turns, channel).length === 0) return null;

  let speakers = doc.speakers;
  let target = plan.target.speakerId ? speakers.find((s) => s.id === plan.target.speakerId) : undefined;
  target ??= findByName(speakers, plan.target.name);
  if (!target) {
    const name = plan.target.name.trim();
    if (!name) return null;
    target = { id: freeVoiceId(speakers), name, seed: voice.seed + 5, channel };
    const at = speakers.indexOf(voice);
    speakers = [...speakers.slice(0, at + 1), target, ...speakers.slice(at + 1)];
  }
  if (target.id === voice.id) return null;
  const destination = (group: number): string => (group === 0 ? (target as Speaker).id : group === 1 ? voice.id : (plan.groups[group]?.speakerId ?? voice.id));

  // Mark the words that still stand where the plan saw them.
  const newSpeaker = new Map<string, string>();
  const key = (sectionId: string, entryId: number, index: number) => `${sectionId}\u0000${entryId}\u0000${index}`;
  const spans: { to: string; start: number; end: number }[] = [];
  for (const move of commitMoves(plan, answers)) {
    const to = destination(move.group);
    let any = false;
    for (const w of move.words) {
      const sec = doc.sections.find((s) => s.id === w.sectionId);
      const e = sec?.entries.find((x) => x.id === w.entryId && x.speakerId === voice.id);
      const timed = e ? timedWordsOf(e) : null;
      if (!timed || !timed[w.index] || Math.abs(timed[w.index].t - w.t) > 1e-6) continue;
      newSpeaker.set(key(w.sectionId, w.entryId, w.index), to);
      any = true;
    }
    if (any && to !== voice.id) spans.push({ to, start: move.start, end: move.end });
  }
  if (![...newSpeaker.values()].some((to) => to !== voice.id)) return null;

  // Labels of the destinations on the channel.
  const voices: VoicesMap = { ...refinement.voices };
  const turns = refinement.turns;
  const allLabels = new Set<string>([...turns.map((t) => t.voice), ...Object.values(voices).flat()]);
  const labelOf = new Map<string, string>();
  const destLabel = (speakerId: string): string => {
    const have = labelOf.get(speakerId);
    if (have) return have;
    const mine = (ownOf(voices, speakerId) ?? []).find((l) => turns.some((t) => t.voice === l && turnChannel(t.channel) === channel));
    let label = mine;
    if (!label) {
      let n = 1;
      while (allLabels.has(`m:v${n}`)) n++;
      label = `m:v${n}`;
      allLabels.add(label);
      put(voices, speakerId, [...(ownOf(voices, speakerId) ?? []), label]);
    }
    labelOf.set(speakerId, label);
    return label;
  };

  // Cut the changed lines into runs of one speaker.
  const sections = doc.sections.map((sec) => {
    if (!sec.entries.some((e) => [...Array(e.words?.length ?? 0).keys()].some((i) => newSpeaker.has(key(sec.id, e.id, i))))) return sec;
    const entries: Entry[] = [];
    for (const e of sec.entries) {
      const timed = timedWordsOf(e);
      if (!timed || !timed.some((_, i) => newSpeaker.has(key(sec.id, e.id, i)))) {
        entries.push(e);
        continue;
      }
      const owner = timed.map((_, i) => newSpeaker.get(key(sec.id, e.id, i)) ?? e.speakerId);
      const runs: { from: number; to: number; speakerId: string }[] = [];
      owner.forEach((s, i) => {
        const last = runs[runs.length - 1];
        if (last && last.speakerId === s) last.to = i;
        else runs.push({ from: i, to: i, speakerId: s });
      });
      runs.forEach((r, k) => {
        const whole = runs.length === 1;
        const slice = (e.words ?? []).slice(r.from, r.to + 1);
        const next: Entry = {
          ...e,
          id: k === 0 ? e.id : nextId(),
          at: k === 0 ? e.at : slice[0].t,
          speakerId: r.speakerId,
          text: whole ? e.text : timed.slice(r.from, r.to + 1).map((w) => w.w).join(' '),
          words: slice,
          edited: true,
        };
        if (r.speakerId !== voice.id) next.diar = destLabel(r.speakerId);
        entries.push(next);
      });
    }
    entries.sort((a, b) => a.at - b.at || a.id - b.id);
    return { ...sec, entries };
  });

  // Turn time follows the words.
  const mine = new Set(ownOf(voices, voice.id) ?? []);
  let nextTurns: Turn[] = [...turns];
  for (const s of spans) {
    const cut: Range = { from: s.start, to: s.end };
    nextTurns = nextTurns.flatMap((t) =>
      mine.has(t.voice) && turnChannel(t.channel) === channel ? subtract({ from: t.start, to: t.end }, [cut]).map((r) => ({ ...t, start: r.from, end: r.to })) : [t],
    );
    nextTurns.push({ start: s.start, end: s.end, voice: destLabel(s.to), channel });
  }
  nextTurns.sort((a, b) => a.start - b.start || a.end - b.end);

  return {
    sections: relabelEntries(sections, nextTurns),
    speakers,
    refinement: { ...refinement, turns: nextTurns, voices },
    voicesNamed: true,
  };
}
