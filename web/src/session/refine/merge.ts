// Combines a refine record with the session: automatic lines are rebuilt from word timings
// and speaker turns, turn labels become people or automatic voices, names are suggested.
// Lines the user wrote, edited or seeded are never replaced.

import type { Entry, Refinement, Section, Segment, SessionDoc, Speaker, Suggestion, TurnChannel } from '../doc/types';
import { entryIds } from '../ids';
import { own as ownOf, put } from '../keyed';
import { translate } from '../texts';
import { groupWords, joinWords, type GroupMeasures, type TimedWord, type WordLine } from '../transcript/grouping';
import { entryChannel, keptAsWritten, sectionSpans, type Span } from '../transcript/lines';
import { speakerForLine, tappedSpeakerAt } from '../transcript/retranscribe';
import { mergeIntervals, overlap } from '../voices/intervals';
import { foldLabel, freeVoiceId, labelsToSpeakers, relabelEntries, uniqueId, type VoicesMap } from '../voices/speakers';
import { type Layout, recordedRanges, type RefineRecord, sectionAudioKey, turnsInUse, usableWords } from './record';

export type MergeDoc = Pick<
  SessionDoc,
  'sections' | 'segments' | 'speakers' | 'mode' | 'elapsed' | 'refinement' | 'audio' | 'audioRanges'
> & { id?: string };

export interface MergeOptions {
  nextId?: () => number;
  onMeasures?: (m: GroupMeasures & { inTurnShare: number; shortVoices: string[] }) => void;
}

export interface MergeResult {
  sections: Section[];
  segments: Segment[];
  speakers: Speaker[];
  suggestions: Record<string, Suggestion>;
  refinement: Refinement;
  rebuilt: string[];
  measures: (GroupMeasures & { inTurnShare: number; shortVoices: string[] }) | null;
}

const TOL = 1e-9;
const norm = (w: string) => w.toLowerCase().replace(/[^\p{L}\p{N}]/gu, '');
const compatible = (a: string | null, b: string) => a === null || b === 'mono' || a === b;

/** Timed words of a section's automatic lines, for sections the record has no words for. */
function wordsFromLines(section: Section): TimedWord[] {
  const spans = sectionSpans(section.entries);
  const out: TimedWord[] = [];
  section.entries.forEach((e, i) => {
    if (keptAsWritten(e)) return;
    const channel = entryChannel(e) ?? 'mono';
    const texts = e.text.split(/\s+/u).filter(Boolean);
    if (e.words && e.words.length === texts.length && texts.length > 0) {
      e.words.forEach((w, k) => {
        const next = e.words?.[k + 1];
        const end = next ? Math.max(next.t, w.t + 0.05) : w.t + 0.25;
        out.push({ word: texts[k], start: w.t, end, sectionId: section.id, channel });
      });
      return;
    }
    const start = spans[i].start;
    const len = Math.max(0.2, spans[i].end - start);
    texts.forEach((word, k) => {
      out.push({ word, start: start + (k / texts.length) * len, end: start + ((k + 1) / texts.length) * len, sectionId: section.id, channel });
    });
  });
  return out;
}

/** Microphone words that repeat at least two consecutive system words shortly after them. */
function dropEchoWords(words: TimedWord[]): TimedWord[] {
  const mic = words.filter((w) => w.channel === 'mic').sort((a, b) => a.start - b.start);
  const sys = words.filter((w) => w.channel === 'sys').sort((a, b) => a.start - b.start);
  const dropped = new Set<TimedWord>();
  for (let i = 0; i < mic.length; i++) {
    const key = norm(mic[i].word);
    if (!key || dropped.has(mic[i])) continue;
    let best = 0;
    for (let j = 0; j < sys.length; j++) {
      const d = mic[i].start - sys[j].start;
      if (norm(sys[j].word) !== key || d < -0.3 || d > 1.5) continue;
      let n = 1;
      while (i + n < mic.length && j + n < sys.length) {
        const dn = mic[i + n].start - sys[j + n].start;
        if (!norm(mic[i + n].word) || norm(mic[i + n].word) !== norm(sys[j + n].word)) break;
        if (dn < -0.3 || dn > 1.5 || Math.abs(dn - d) > 0.5) break;
        n++;
      }
      best = Math.max(best, n);
    }
    if (best >= 2) for (let k = 0; k < best; k++) dropped.add(mic[i + k]);
  }
  return words.filter((w) => !dropped.has(w));
}

const labelNumber = (label: string): number => {
  const m = /(\d+)$/u.exec(label);
  return m ? Number(m[1]) : Infinity;
};

export function mergeRefineResult(doc: MergeDoc, record: RefineRecord, options: MergeOptions = {}): MergeResult {
  // 1. Named speakers that still carry a turn id get a stable voice id.
  let speakers = doc.speakers.map((s) => ({ ...s }));
  let sections = doc.sections;
  let segments = doc.segments;
  let prevVoices: VoicesMap = { ...(doc.refinement?.voices ?? {}) };
  let prevSuggestions: Record<string, Suggestion> = { ...(doc.refinement?.suggestions ?? {}) };
  const renamed = new Map<string, string>();
  for (const s of speakers) {
    if (s.auto || !s.id.startsWith('diar-')) continue;
    const id = freeVoiceId(speakers, renamed.values());
    renamed.set(s.id, id);
  }
  if (renamed.size > 0) {
    const to = (id: string) => renamed.get(id) ?? id;
    speakers = speakers.map((s) => ({ ...s, id: to(s.id) }));
    sections = sections.map((sec) => ({ ...sec, entries: sec.entries.map((e) => (renamed.has(e.speakerId) ? { ...e, speakerId: to(e.speakerId) } : e)) }));
    segments = segments.map((g) => (renamed.has(g.speakerId) ? { ...g, speakerId: to(g.speakerId) } : g));
    prevVoices = Object.fromEntries(Object.entries(prevVoices).map(([k, v]) => [to(k), v]));
    prevSuggestions = Object.fromEntries(Object.entries(prevSuggestions).map(([k, v]) => [to(k), { ...v, speakerId: to(v.speakerId) }]));
  }

  // 2. Entry ids.
  let nextId = options.nextId;
  if (!nextId) {
    entryIds.raiseOver(sections);
    nextId = () => entryIds.next();
  }
  const docForKeys = { ...doc, sections, segments };

  // 3. Turns and usable words.
  const turns = turnsInUse(record, docForKeys);
  const hasTurns = turns.length > 0;
  const wordsOf = new Map<string, TimedWord[]>();
  for (const sec of sections) {
    const words = doc.audio.includes(sec.id) ? usableWords(record, sec.id, sectionAudioKey(recordedRanges(docForKeys, sec.id))) : null;
    if (words) wordsOf.set(sec.id, words);
  }

  // 6 (first half). Which sections are rebuilt.
  const rebuilt = sections.filter((s) => hasTurns || wordsOf.has(s.id)).map((s) => s.id);
  const rebuiltSet = new Set(rebuilt);

  // 4. Speakers kept.
  const keptIds = new Set(speakers.filter((s) => !s.auto).map((s) => s.id));
  if (!hasTurns) {
    for (const sec of sections) if (!rebuiltSet.has(sec.id)) for (const e of sec.entries) if (speakers.some((s) => s.id === e.speakerId && s.auto)) keptIds.add(e.speakerId);
  }
  const firstKept = speakers.find((s) => keptIds.has(s.id))?.id ?? '';
  const segmentHeir = doc.mode === 'room' ? '' : keptIds.has('you') ? 'you' : firstKept;
  segments = segments.map((g) => (g.speakerId && !keptIds.has(g.speakerId) ? { ...g, speakerId: segmentHeir } : g));
  const keptSpeakers = speakers.filter((s) => keptIds.has(s.id));

  // 5. Layouts.
  const anySplitTurn = turns.some((t) => t.channel === 'mic' || t.channel === 'sys');
  const layoutOf = (id: string): Layout => {
    const stored = record.sectionLayout?.[id];
    if (stored) return stored;
    if (hasTurns) return anySplitTurn ? 'stereo' : 'mono';
    const words = wordsOf.get(id);
    if (words) return words.some((w) => w.channel !== 'mono') ? 'stereo' : 'mono';
    return 'stereo';
  };

  // 6. Words of the rebuilt sections.
  const keptSpans = new Map<string, (Span & { ch: string | null; entry: Entry })[]>();
  for (const sec of sections) {
    const spans = sectionSpans(sec.entries);
    keptSpans.set(
      sec.id,
      sec.entries.flatMap((e, i) => (keptAsWritten(e) && e.src !== 'seed' ? [{ ...spans[i], ch: entryChannel(e), entry: e }] : [])),
    );
  }
  const allWords: TimedWord[] = [];
  const sectionWords = new Map<string, TimedWord[]>();
  for (const id of rebuilt) {
    const sec = sections.find((s) => s.id === id) as Section;
    const layout = layoutOf(id);
    let words: TimedWord[] = (wordsOf.get(id) ?? wordsFromLines(sec)).map((w) => {
      const ch = w.channel === 'mic' || w.channel === 'sys' ? w.channel : 'mono';
      return { ...w, sectionId: id, channel: layout === 'mono' ? 'mono' : ch === 'mono' ? 'sys' : ch };
    });
    if (layout === 'stereo') words = dropEchoWords(words);
    const protectedSpans = keptSpans.get(id) ?? [];
    words = words.filter((w) => {
      const mid = (w.start + Math.max(w.start, w.end)) / 2;
      return !protectedSpans.some((p) => mid >= p.start && mid < p.end && compatible(p.ch, w.channel as string));
    });
    sectionWords.set(id, words);
    allWords.push(...words);
  }

  // 7 and 8. Lines.
  let lines: WordLine[] = [];
  let measures: MergeResult['measures'] = null;
  if (hasTurns) {
    const g = groupWords(allWords, turns);
    lines = g.lines;
    measures = g.measures;
    if (options.onMeasures) options.onMeasures(g.measures);
    else {
      console.info(
        `[ossler] refine alignment (${doc.id ?? ''}): inTurn=${Math.round(g.measures.inTurnShare * 100)}% midSentence=${g.measures.midSentence} shortVoices=${g.measures.shortVoices.length}`,
      );
    }
  } else {
    for (const id of rebuilt) {
      const byChannel = new Map<string, TimedWord[]>();
      for (const w of sectionWords.get(id) ?? []) byChannel.set(w.channel as string, [...(byChannel.get(w.channel as string) ?? []), w]);
      for (const [channel, ws] of byChannel) {
        ws.sort((a, b) => a.start - b.start || a.end - b.end);
        let run: TimedWord[] = [];
        const flush = () => {
          const text = joinWords(run.map((w) => w.word));
          if (run.length && text) {
            lines.push({ sectionId: id, voice: '', channel: channel as TurnChannel, start: run[0].start, end: Math.max(...run.map((w) => Math.max(w.start, w.end))), text, words: run });
          }
          run = [];
        };
        for (const w of ws) {
          if (run.length && w.start - Math.max(run[run.length - 1].start, run[run.length - 1].end) > 1.5) flush();
          run.push(w);
        }
        flush();
      }
    }
    lines.sort((a, b) => a.start - b.start || a.end - b.end);
  }

  // 9. Labels of lines kept as written.
  const turnsAreNew = !(doc.refinement && record.turnsId !== undefined && doc.refinement.turnsFrom === record.turnsId);
  const labelOfSpan = (span: Span, ch: string | null, mono: boolean): string | null => {
    const total = new Map<string, number>();
    for (const t of turns) {
      if (!mono && ch && t.channel !== ch) continue;
      const ov = overlap({ from: span.start, to: span.end }, { from: t.start, to: t.end });
      if (ov > 0) total.set(t.voice, (total.get(t.voice) ?? 0) + ov);
    }
    let best: string | null = null;
    let bestOv = 0;
    for (const [v, ov] of total) if (ov > bestOv) [best, bestOv] = [v, ov];
    return best;
  };
  const keptLabels = new Map<Entry, string | undefined>();
  for (const sec of sections) {
    const mono = layoutOf(sec.id) === 'mono';
    for (const k of keptSpans.get(sec.id) ?? []) {
      let label = k.entry.diar;
      const dropped = !keptIds.has(k.entry.speakerId);
      if (hasTurns && (dropped || (turnsAreNew && label !== undefined))) label = labelOfSpan(k, k.ch, mono) ?? (dropped ? undefined : label);
      keptLabels.set(k.entry, label);
    }
  }

  // 10. Voices to speakers.
  const voiceChannel = new Map<string, TurnChannel>();
  const voiceSpeech = new Map<string, number>();
  const labelled: { label: string; start: number; end: number; channel: TurnChannel }[] = [];
  for (const l of lines) {
    if (!l.voice) continue;
    if (!voiceChannel.has(l.voice)) voiceChannel.set(l.voice, l.channel);
    voiceSpeech.set(l.voice, (voiceSpeech.get(l.voice) ?? 0) + (l.end - l.start));
    labelled.push({ label: l.voice, start: l.start, end: l.end, channel: l.channel });
  }
  for (const sec of sections) {
    for (const k of keptSpans.get(sec.id) ?? []) {
      const label = keptLabels.get(k.entry);
      if (!label) continue;
      const ch: TurnChannel = k.ch === 'mic' || k.ch === 'sys' ? k.ch : 'mono';
      if (!voiceChannel.has(label)) voiceChannel.set(label, ch);
      labelled.push({ label, start: k.start, end: k.end, channel: ch });
    }
  }
  const people = keptSpeakers.filter((s) => !s.auto);
  const tapped = (t: number) => {
    const id = tappedSpeakerAt(segments, t, people);
    return id && keptIds.has(id) ? id : null;
  };
  const mapped = new Map<string, string>();
  for (const pass of ['mono', 'sys', 'mic'] as const) {
    const excluded = new Set(mapped.values());
    if (pass === 'sys') excluded.add('you');
    const passLines = labelled.filter((l) => voiceChannel.get(l.label) === pass && !mapped.has(l.label));
    for (const [label, speaker] of labelsToSpeakers(passLines, tapped, excluded)) mapped.set(label, speaker);
  }
  if (doc.mode === 'call' && keptIds.has('you') && ![...mapped.values()].includes('you')) {
    const mic = [...voiceChannel].filter(([v, c]) => c === 'mic' && !mapped.has(v)).map(([v]) => v);
    mic.sort((a, b) => (voiceSpeech.get(b) ?? 0) - (voiceSpeech.get(a) ?? 0) || (a < b ? -1 : 1));
    if (mic.length > 0) mapped.set(mic[0], 'you');
  }
  const newSpeakers: Speaker[] = [];
  const taken = new Set(keptSpeakers.map((s) => s.id));
  const leftover = [...voiceChannel.keys()].filter((v) => !mapped.has(v));
  leftover.sort((a, b) => labelNumber(a) - labelNumber(b) || (a < b ? -1 : a > b ? 1 : 0));
  leftover.forEach((label, i) => {
    const id = uniqueId(`diar-m-${foldLabel(label.replace(/^m:/u, ''))}`, taken);
    taken.add(id);
    const s: Speaker = {
      id,
      name: translate('ossler.refine.voiceName', { n: i + 1 }),
      seed: 30 + 3 * (keptSpeakers.length + newSpeakers.length) + 1,
      auto: true,
      channel: voiceChannel.get(label) as TurnChannel,
    };
    newSpeakers.push(s);
    mapped.set(label, id);
  });
  const allSpeakers = [...keptSpeakers, ...newSpeakers];

  // 12. Rebuilt sections.
  const speakerAt = (t: number, ch: TurnChannel | null) => speakerForLine(doc.mode, segments, people, t, ch);
  const outSections = sections.map((sec) => {
    const rebuilding = rebuiltSet.has(sec.id);
    const spans = sectionSpans(sec.entries);
    const entries: Entry[] = [];
    sec.entries.forEach((e) => {
      if (!keptAsWritten(e)) {
        if (!rebuilding) entries.push(keptIds.has(e.speakerId) || !e.speakerId ? e : { ...e, speakerId: speakerAt(e.at, entryChannel(e)) });
        return;
      }
      const next: Entry = { ...e };
      if (keptLabels.has(e)) {
        const label = keptLabels.get(e);
        if (label) next.diar = label;
        else delete next.diar;
      }
      if (e.speakerId && !keptIds.has(e.speakerId)) {
        next.speakerId = (next.diar && mapped.get(next.diar)) || speakerAt(e.at, entryChannel(e));
      }
      entries.push(next);
    });
    if (rebuilding) {
      const oldAuto = sec.entries.map((e, i) => ({ e, span: spans[i] })).filter(({ e }) => !keptAsWritten(e));
      for (const l of lines.filter((x) => x.sectionId === sec.id)) {
        const mid = (l.start + l.end) / 2;
        let speakerId = l.voice ? mapped.get(l.voice) : undefined;
        if (!speakerId && doc.mode === 'call' && l.channel === 'mic' && keptIds.has('you')) speakerId = 'you';
        if (!speakerId) {
          const old = oldAuto.find(({ e, span }) => mid >= span.start && mid < span.end && keptIds.has(e.speakerId) && !(l.channel === 'sys' && e.speakerId === 'you'));
          speakerId = old?.e.speakerId;
        }
        if (!speakerId) speakerId = speakerAt(l.start, l.channel === 'mono' ? null : l.channel);
        const entry: Entry = {
          id: nextId(),
          speakerId,
          text: l.text,
          at: l.start,
          src: 'refine',
          words: l.words.map((w) => ({ w: w.word.trim(), t: w.start })),
        };
        if (l.channel !== 'mono') entry.ch = l.channel;
        if (l.voice && mapped.has(l.voice)) entry.diar = l.voice;
        entries.push(entry);
      }
      entries.sort((a, b) => a.at - b.at || a.id - b.id);
    }
    return { ...sec, entries };
  });

  // 11. Suggestions.
  const suggestions: Record<string, Suggestion> = {};
  const labelsOf = new Map<string, string[]>();
  for (const [label, speaker] of mapped) labelsOf.set(speaker, [...(labelsOf.get(speaker) ?? []), label]);
  const named = allSpeakers.filter((s) => !s.auto);
  // A person also owns the turn time of the voices given to them before this merge: a voice
  // whose name the new lines dropped is then suggested again under that name.
  const previousTurns = doc.refinement?.turns ?? [];
  const keptLinesOf = (id: string) =>
    mergeIntervals([
      ...outSections.flatMap((sec) => {
        const spans = sectionSpans(sec.entries);
        return sec.entries.flatMap((e, i) => (e.speakerId === id && keptAsWritten(e) && e.src !== 'seed' ? [{ from: spans[i].start, to: spans[i].end }] : []));
      }),
      ...previousTurns.filter((t) => (ownOf(prevVoices, id) ?? []).includes(t.voice)).map((t) => ({ from: t.start, to: t.end })),
    ]);
  for (const s of allSpeakers.filter((x) => x.auto)) {
    const own = turns.filter((t) => (labelsOf.get(s.id) ?? []).includes(t.voice));
    const time = own.reduce((sum, t) => sum + Math.max(0.1, t.end - t.start), 0);
    if (time <= TOL) continue;
    for (const p of named) {
      const mine = keptLinesOf(p.id);
      const covered = own.reduce((sum, t) => sum + mine.reduce((x, r) => x + overlap(r, { from: t.start, to: t.end }), 0), 0);
      if (covered >= 0.8 * time) {
        suggestions[s.id] = { speakerId: p.id, name: p.name };
        break;
      }
    }
  }

  // 13. Summaries written before the new lines.
  const listed = new Set(doc.refinement?.oldSummaries ?? []);
  const oldSummaries = outSections
    .filter((sec) => sec.summary && (rebuiltSet.has(sec.id) ? sec.entries.some((e) => e.src !== 'seed') : listed.has(sec.id)))
    .map((sec) => sec.id);

  // 14. Voices map.
  const voices: VoicesMap = {};
  if (hasTurns) {
    const speech = new Map<string, number>();
    for (const t of turns) speech.set(t.voice, (speech.get(t.voice) ?? 0) + (t.end - t.start));
    for (const [speaker, labels] of labelsOf) {
      put(voices, speaker, [...labels].sort((a, b) => (speech.get(b) ?? 0) - (speech.get(a) ?? 0) || (a < b ? -1 : a > b ? 1 : 0)));
    }
  } else {
    for (const [k, v] of Object.entries(prevVoices)) if (keptIds.has(k)) put(voices, k, v);
  }

  // 15. Labels no longer among the turns.
  const finalSections = hasTurns ? relabelEntries(outSections, turns) : outSections;

  const refinement: Refinement = { results: record.results ?? '', turns, turnsFrom: hasTurns ? (record.turnsId ?? '') : '', voices };
  if (Object.keys(suggestions).length > 0) refinement.suggestions = suggestions;
  if (oldSummaries.length > 0) refinement.oldSummaries = oldSummaries;
  return { sections: finalSections, segments, speakers: allSpeakers, suggestions, refinement, rebuilt, measures };
}
