// Speech samples of every voice, for the voices panel: a few short stretches where the
// voice speaks alone, spread over the session.

import type { Entry, Range, SessionDoc, Speaker, Turn, TurnChannel } from '../doc/types';
import { recordingTimeOf, sectionRanges } from '../recorder/ranges';
import { playbackChannel } from '../split/channels';
import { sectionSpans, timedWordsOf } from '../transcript/lines';
import { mergeIntervals, subtract } from './intervals';
import { belongsToVoice, type VoicesMap } from './speakers';
import { own as ownKey } from '../keyed';

export interface PlayRequest {
  key: string;
  /** Section whose recording plays. */
  source: string;
  /** Recording time, seconds. */
  from: number;
  to: number;
}

export interface Snippet {
  sectionId: string;
  start: number;
  end: number;
  channel: TurnChannel | null;
  text: string;
  play: PlayRequest;
}

export interface VoiceSamples {
  speaker: Speaker;
  named: boolean;
  turns: number;
  speech: number;
  snippets: Snippet[];
}

type SampleDoc = Pick<SessionDoc, 'sections' | 'segments' | 'speakers' | 'elapsed' | 'audioRanges'>;

interface Candidate {
  sectionId: string;
  start: number;
  end: number;
  channel: TurnChannel | null;
  line: { entry: Entry; start: number; end: number } | null;
}

const LONG_CLEAN = 3;
const LONGEST_SAMPLE = 8;
const MIN_PIECE = 0.05;

const len = (c: { start: number; end: number }) => c.end - c.start;
const byLength = (a: Candidate, b: Candidate) => len(b) - len(a) || a.start - b.start;

function pick(cands: Candidate[], count: number, longest: boolean): Candidate[] {
  let list = longest ? [...cands].sort(byLength).slice(0, count) : [...cands];
  if (list.length > count) {
    const lo = Math.min(...list.map((c) => c.start));
    const hi = Math.max(...list.map((c) => c.start));
    const size = (hi - lo) / count || 1;
    const buckets = new Map<number, Candidate>();
    for (const c of list) {
      const b = Math.min(count - 1, Math.floor((c.start - lo) / size));
      const cur = buckets.get(b);
      const text = (x: Candidate) => x.line?.entry.text.length ?? 0;
      if (!cur || len(c) > len(cur) || (len(c) === len(cur) && text(c) > text(cur))) buckets.set(b, c);
    }
    list = [...buckets.values()];
  }
  return list.sort((a, b) => a.start - b.start);
}

function snippetText(c: Candidate): string {
  if (!c.line) return '';
  const timed = timedWordsOf(c.line.entry);
  if (!timed) return c.line.entry.text;
  const inside = timed.map((w, i) => ({ ...w, i })).filter((w) => w.t >= c.start - 0.05 && w.t < c.end);
  if (inside.length === 0) return '';
  const first = inside[0].i === 0;
  const last = inside[inside.length - 1].i === timed.length - 1;
  return `${first ? '' : '… '}${inside.map((w) => w.w).join(' ')}${last ? '' : ' …'}`;
}

export function speechSamples(doc: SampleDoc, voices: VoicesMap, turns: readonly Turn[], count = 3): VoiceSamples[] {
  const rangesOf = new Map<string, Range[]>();
  const ranges = (id: string) => {
    if (!rangesOf.has(id)) rangesOf.set(id, sectionRanges(doc.segments, id, doc.elapsed));
    return rangesOf.get(id) as Range[];
  };
  const recorded = (id: string) => ownKey(doc.audioRanges, id) ?? ranges(id);
  const out: VoiceSamples[] = [];
  for (const speaker of doc.speakers) {
    const labels = ownKey(voices, speaker.id) ?? [];
    if (!speaker.auto && labels.length === 0) continue;
    const lines: { entry: Entry; sectionId: string; start: number; end: number }[] = [];
    for (const sec of doc.sections) {
      const spans = sectionSpans(sec.entries);
      sec.entries.forEach((e, i) => {
        if (belongsToVoice(e, speaker, voices)) lines.push({ entry: e, sectionId: sec.id, start: e.at, end: Math.max(e.at + 0.35, spans[i].end) });
      });
    }
    if (lines.length === 0) continue;
    const own = turns.filter((t) => labels.includes(t.voice));
    const others = turns.filter((t) => !labels.includes(t.voice));
    const overlaps: Candidate[] = [];
    const clean: Candidate[] = [];
    for (const l of lines) {
      for (const t of own) {
        const from = Math.max(l.start, t.start);
        const to = Math.min(l.end, t.end);
        if (to - from <= MIN_PIECE) continue;
        for (const r of ranges(l.sectionId)) {
          const a = Math.max(from, r.from);
          const b = Math.min(to, r.to);
          if (b - a <= MIN_PIECE) continue;
          overlaps.push({ sectionId: l.sectionId, start: a, end: b, channel: t.channel, line: l });
          const cover = others.filter((o) => o.channel === t.channel).map((o) => ({ from: o.start, to: o.end }));
          for (const p of subtract({ from: a, to: b }, cover)) clean.push({ sectionId: l.sectionId, start: p.from, end: p.to, channel: t.channel, line: l });
        }
      }
    }
    const longClean = clean.filter((c) => len(c) >= LONG_CLEAN);
    let chosen: Candidate[];
    if (longClean.length > 0) chosen = pick(longClean, count, false);
    else if (clean.length > 0) chosen = pick(clean, count, true);
    else if (overlaps.length > 0) chosen = pick(overlaps, count, true);
    else {
      const alone: Candidate[] = [];
      for (const channel of new Set(own.map((t) => t.channel))) {
        const mine = mergeIntervals(own.filter((t) => t.channel === channel).map((t) => ({ from: t.start, to: t.end })));
        const cover = others.filter((o) => o.channel === channel).map((o) => ({ from: o.start, to: o.end }));
        for (const m of mine) {
          for (const p of subtract(m, cover)) {
            const before = [...lines].reverse().find((l) => l.start <= p.from) ?? lines[0];
            alone.push({ sectionId: before.sectionId, start: p.from, end: p.to, channel, line: before });
          }
        }
      }
      chosen = alone.length > 0 ? pick(alone, count, true) : pick(lines.map((l) => ({ ...l, channel: null, line: l })), count, true);
    }
    const snippets = chosen.map((c, i): Snippet => {
      const end = Math.min(c.end, c.start + LONGEST_SAMPLE);
      const r = recorded(c.sectionId);
      const clipped = { ...c, end };
      return {
        sectionId: c.sectionId,
        start: c.start,
        end,
        channel: c.channel,
        text: snippetText(clipped),
        play: { key: `${speaker.id}:${i}`, source: c.sectionId, from: recordingTimeOf(r, c.start), to: recordingTimeOf(r, end) },
      };
    });
    out.push({
      speaker,
      named: !speaker.auto,
      turns: lines.length,
      speech: lines.reduce((s, l) => s + (l.end - l.start), 0),
      snippets,
    });
  }
  return out.sort((a, b) => Number(a.named) - Number(b.named) || b.speech - a.speech);
}

/**
 * The samples the line-name menu lists for the voice of one line: the line itself first,
 * then the voice's other samples that do not overlap it. Empty when the line's speaker is
 * not a voice.
 */
export function lineSamples(doc: SampleDoc, voices: VoicesMap, turns: readonly Turn[], sectionId: string, entryId: number): Snippet[] {
  const section = doc.sections.find((s) => s.id === sectionId);
  const index = section?.entries.findIndex((e) => e.id === entryId) ?? -1;
  if (!section || index < 0) return [];
  const entry = section.entries[index];
  const row = speechSamples(doc, voices, turns).find((r) => r.speaker.id === entry.speakerId);
  if (!row) return [];
  const span = sectionSpans(section.entries)[index];
  const end = Math.min(span.end, span.start + LONGEST_SAMPLE);
  const channel = playbackChannel(entry, span, turns);
  const ranges = ownKey(doc.audioRanges, sectionId) ?? sectionRanges(doc.segments, sectionId, doc.elapsed);
  const own: Snippet = {
    sectionId,
    start: span.start,
    end,
    channel,
    text: snippetText({ sectionId, start: span.start, end, channel, line: { entry, start: span.start, end: span.end } }),
    play: { key: `${entry.speakerId}:line:${entryId}`, source: sectionId, from: recordingTimeOf(ranges, span.start), to: recordingTimeOf(ranges, end) },
  };
  const apart = (s: Snippet) => s.sectionId !== sectionId || s.end <= span.start || s.start >= span.end;
  return [own, ...row.snippets.filter(apart)];
}
