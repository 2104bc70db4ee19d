// Turns timed words and speaker turns into speaker lines, moving speaker changes that fall
// just beside a sentence end onto it.

import type { Turn, TurnChannel } from '../doc/types';

export interface TimedWord {
  word: string;
  start: number;
  end: number;
  sectionId?: string;
  channel?: string;
}

export interface WordLine {
  sectionId: string;
  voice: string;
  channel: TurnChannel;
  start: number;
  end: number;
  text: string;
  words: TimedWord[];
}

export interface GroupMeasures {
  words: number;
  inTurn: number;
  changes: number;
  midSentence: number;
  timeByVoice: Record<string, number>;
}

export interface Grouping {
  lines: WordLine[];
  measures: GroupMeasures & { inTurnShare: number; shortVoices: string[] };
}

const TOL = 1e-9;
const GAP = 1.5;
const SEARCH = 3;
const NEAREST = 1;
const SHORT_VOICE = 10;
const CLOSERS = /["'”’»」』)\]}>]+$/u;

export function clauseRank(word: string): 0 | 1 | 2 {
  const w = word.trim().replace(CLOSERS, '');
  if (w === '') return 0;
  if (/[.?!。！？]$/u.test(w)) return 2;
  if (/[,，]$/u.test(w)) return 1;
  return 0;
}

const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/u;

export function joinWords(words: readonly string[]): string {
  let out = '';
  for (const raw of words) {
    const w = raw.trim();
    if (w === '') continue;
    if (out === '') out = w;
    else if (CJK.test(out[out.length - 1]) && CJK.test(w[0])) out += w;
    else out += ` ${w}`;
  }
  return out;
}

export function turnChannel(c: unknown): TurnChannel {
  return c === 'mic' || c === 'sys' ? c : 'mono';
}

const byTime = <T extends { start: number; end: number }>(a: T, b: T) => a.start - b.start || a.end - b.end;

function emptyMeasures(): GroupMeasures {
  return { words: 0, inTurn: 0, changes: 0, midSentence: 0, timeByVoice: {} };
}

/** Lines of one channel's words with that channel's turns. */
export function groupChannel(input: readonly TimedWord[], turnsIn: readonly Turn[], channel: TurnChannel): { lines: WordLine[]; measures: GroupMeasures } {
  const words = input.filter((w) => w.word.trim() !== '').sort(byTime);
  const turns = [...turnsIn].sort(byTime);
  if (words.length === 0) return { lines: [], measures: emptyMeasures() };

  const voices: (string | null)[] = [];
  let previous: string | null = null;
  let inTurn = 0;
  for (const w of words) {
    const t0 = w.start;
    const t1 = Math.max(w.start, w.end);
    const best = new Map<string, number>();
    for (const turn of turns) {
      let ov = Math.min(t1, turn.end) - Math.max(t0, turn.start);
      if (t1 - t0 <= TOL) ov = t0 >= turn.start - TOL && t0 <= turn.end + TOL ? 1e-6 : -Infinity;
      if (ov > -TOL && ov > (best.get(turn.voice) ?? -Infinity)) best.set(turn.voice, ov);
    }
    const top = Math.max(-Infinity, ...best.values());
    let chosen: string | null;
    if (top > TOL) {
      inTurn++;
      const near = new Set([...best].filter(([, ov]) => ov >= top - TOL).map(([v]) => v));
      chosen = previous !== null && near.has(previous) ? previous : (turns.find((t) => near.has(t.voice)) as Turn).voice;
    } else {
      const dist = (t: Turn) => Math.max(0, t.start - t1, t0 - t.end);
      const within = turns.filter((t) => dist(t) <= NEAREST + TOL);
      if (within.length === 0) chosen = previous;
      else {
        const d = Math.min(...within.map(dist));
        const at = within.filter((t) => dist(t) <= d + TOL);
        chosen = previous !== null && at.some((t) => t.voice === previous) ? previous : at[0].voice;
      }
    }
    voices.push(chosen);
    if (chosen !== null) previous = chosen;
  }
  const fallback = voices.find((v) => v !== null) ?? '';
  const voice = voices.map((v) => v ?? fallback);
  const section = words.map((w) => w.sectionId ?? 's0');
  const endOf = (i: number) => Math.max(words[i].start, words[i].end);
  const gap = (a: number, b: number) => words[b].start - endOf(a);
  const rank = words.map((w) => clauseRank(w.word));

  for (let i = 1; i < words.length; i++) {
    if (voice[i] === voice[i - 1] || section[i] !== section[i - 1]) continue;
    if (rank[i - 1] !== 0 || gap(i - 1, i) > GAP) continue;
    const oldV = voice[i - 1];
    const newV = voice[i];
    const sec = section[i];
    type Cand = { rank: number; dist: number; pos: number; back: boolean };
    const cands: Cand[] = [];
    for (let s = 1; s <= SEARCH; s++) {
      const passed = i - s;
      const before = passed - 1;
      if (before < 0) break;
      if (section[before] !== sec || voice[before] !== oldV || voice[passed] !== oldV) break;
      if (gap(before, passed) > GAP) break;
      if (rank[before] > 0) cands.push({ rank: rank[before], dist: s, pos: before, back: true });
    }
    for (let s = 1; s <= SEARCH; s++) {
      const passed = i + s - 1;
      if (passed >= words.length || section[passed] !== sec || voice[passed] !== newV) break;
      if (s > 1 && gap(passed - 1, passed) > GAP) break;
      const next = passed + 1;
      const followed = next < words.length && voice[next] === newV && section[next] === sec;
      if (rank[passed] > 0 && followed) cands.push({ rank: rank[passed], dist: s, pos: passed, back: false });
    }
    if (cands.length === 0) continue;
    cands.sort((a, b) => b.rank - a.rank || a.dist - b.dist || a.pos - b.pos);
    const c = cands[0];
    if (c.back) for (let k = c.pos + 1; k < i; k++) voice[k] = newV;
    else for (let k = i; k <= c.pos; k++) voice[k] = oldV;
  }

  const lines: WordLine[] = [];
  let run: number[] = [];
  const flush = () => {
    if (run.length === 0) return;
    const ws = run.map((k) => words[k]);
    const text = joinWords(ws.map((w) => w.word));
    if (text !== '') {
      lines.push({ sectionId: section[run[0]], voice: voice[run[0]], channel, start: ws[0].start, end: endOf(run[run.length - 1]), text, words: ws });
    }
    run = [];
  };
  for (let i = 0; i < words.length; i++) {
    if (run.length > 0) {
      const p = run[run.length - 1];
      if (section[i] !== section[p] || voice[i] !== voice[p] || gap(p, i) > GAP) flush();
    }
    run.push(i);
  }
  flush();

  const m = emptyMeasures();
  m.words = words.length;
  m.inTurn = inTurn;
  for (let i = 1; i < words.length; i++) {
    if (section[i] !== section[i - 1] || voice[i] === voice[i - 1]) continue;
    m.changes++;
    if (rank[i - 1] === 0) m.midSentence++;
  }
  for (const l of lines) m.timeByVoice[l.voice] = (m.timeByVoice[l.voice] ?? 0) + (l.end - l.start);
  return { lines, measures: m };
}

/** Lines of all channels, each channel's words grouped with the same channel's turns. */
export function groupWords(words: readonly TimedWord[], turns: readonly Turn[]): Grouping {
  const byChannel = new Map<TurnChannel, TimedWord[]>();
  for (const w of words) {
    const c = turnChannel(w.channel);
    byChannel.set(c, [...(byChannel.get(c) ?? []), w]);
  }
  const total = emptyMeasures();
  let lines: WordLine[] = [];
  for (const [channel, ws] of byChannel) {
    const r = groupChannel(ws, turns.filter((t) => turnChannel(t.channel) === channel), channel);
    lines = lines.concat(r.lines);
    total.words += r.measures.words;
    total.inTurn += r.measures.inTurn;
    total.changes += r.measures.changes;
    total.midSentence += r.measures.midSentence;
    for (const [v, t] of Object.entries(r.measures.timeByVoice)) total.timeByVoice[v] = (total.timeByVoice[v] ?? 0) + t;
  }
  lines.sort((a, b) => a.start - b.start || a.end - b.end || (a.channel < b.channel ? -1 : a.channel > b.channel ? 1 : 0));
  const shortVoices = Object.entries(total.timeByVoice)
    .filter(([, t]) => t < SHORT_VOICE)
    .map(([v]) => v)
    .sort();
  return { lines, measures: { ...total, inTurnShare: total.words === 0 ? 1 : total.inTurn / total.words, shortVoices } };
}
