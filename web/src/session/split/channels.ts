// Which side of a call a voice, a turn or a line is on, and the stretches where a voice
// speaks alone, as spans of the section recordings.

import type { Entry, Mode, Range, SessionDoc, Speaker, Turn, TurnChannel } from '../doc/types';
import type { SplitSpan } from '../refine/job';
import { recordedRanges } from '../refine/record';
import { recordingTimeOf } from '../recorder/ranges';
import { turnChannel } from '../transcript/grouping';
import { entryChannel, type Span } from '../transcript/lines';
import { largestTotal, mergeIntervals, overlap, subtract } from '../voices/intervals';
import type { VoicesMap } from '../voices/speakers';
import { own } from '../keyed';

export const SHORTEST_STRETCH = 0.1;

const round3 = (x: number) => Math.round(x * 1000) / 1000;
const real = (c: string | null | undefined): c is 'mic' | 'sys' => c === 'mic' || c === 'sys';

export function labelsOf(voiceId: string, voices: VoicesMap): string[] {
  return own(voices, voiceId) ?? [];
}

/** The turns of a voice's labels, on one channel when given. */
export function voiceTurns(voiceId: string, voices: VoicesMap, turns: readonly Turn[], channel?: TurnChannel): Turn[] {
  const labels = labelsOf(voiceId, voices);
  return turns.filter((t) => labels.includes(t.voice) && (channel === undefined || turnChannel(t.channel) === channel));
}

/** The channel of the first turn of the voice's labels, or null. */
export function voiceChannel(voiceId: string, voices: VoicesMap, turns: readonly Turn[]): TurnChannel | null {
  const first = voiceTurns(voiceId, voices, turns)[0];
  return first ? turnChannel(first.channel) : null;
}

/** The channel a split of the speaker works on. */
export function splitChannel(speaker: Speaker, voices: VoicesMap, turns: readonly Turn[], mode: Mode): TurnChannel {
  const own = voiceTurns(speaker.id, voices, turns);
  if (speaker.channel && own.some((t) => turnChannel(t.channel) === speaker.channel)) return speaker.channel;
  return voiceChannel(speaker.id, voices, turns) ?? (mode === 'call' ? 'sys' : 'mono');
}

/** Among keyed items, the key whose items overlap the span most (overlaps added up); null without overlap. */
export function largestOverlap<K>(items: readonly { key: K; start: number; end: number }[], span: Span): K | null {
  return largestTotal(
    items,
    (it) => it.key,
    (it) => overlap({ from: span.start, to: span.end }, { from: it.start, to: it.end }),
  );
}

/** The channel of an entry against the turns of its voice. */
export function entryChannelAgainst(e: Entry, span: Span, turns: readonly Turn[]): TurnChannel | null {
  const own = entryChannel(e);
  const usable = turns.filter((t) => !(real(own) && real(t.channel) && t.channel !== own));
  const best = largestOverlap(
    usable.map((t) => ({ key: turnChannel(t.channel), start: t.start, end: t.end })),
    span,
  );
  if (best) return best;
  if (e.ch) return e.ch;
  const channels = new Set(usable.map((t) => turnChannel(t.channel)));
  if (channels.size === 1) return [...channels][0];
  const labelled = e.diar !== undefined ? turns.find((t) => t.voice === e.diar) : undefined;
  if (labelled) return turnChannel(labelled.channel);
  if (own) return own;
  return turns.some((t) => turnChannel(t.channel) === 'mono') ? 'mono' : null;
}

/** The side a line plays on: its own, else that of the turns of its label. */
export function playbackChannel(e: Entry, span: Span, turns: readonly Turn[]): TurnChannel | null {
  if (e.ch) return e.ch;
  const mine = e.diar !== undefined ? turns.filter((t) => t.voice === e.diar) : [];
  const best = largestOverlap(
    mine.map((t) => ({ key: turnChannel(t.channel), start: t.start, end: t.end })),
    span,
  );
  if (best) return best;
  const channels = new Set(mine.map((t) => turnChannel(t.channel)));
  if (channels.size === 1) return [...channels][0];
  return entryChannel(e);
}

type StretchDoc = Pick<SessionDoc, 'sections' | 'segments' | 'elapsed' | 'audio' | 'audioRanges'>;

/** A stretch of the session clock as spans of the section recordings that hold it. */
export function spansOf(doc: StretchDoc, stretch: Range, shortest = SHORTEST_STRETCH): SplitSpan[] {
  const out: SplitSpan[] = [];
  for (const s of doc.sections) {
    if (!doc.audio.includes(s.id)) continue;
    const ranges = recordedRanges(doc, s.id);
    for (const r of ranges) {
      const from = Math.max(stretch.from, r.from);
      const to = Math.min(stretch.to, r.to);
      if (to - from <= shortest) continue;
      out.push({
        sectionId: s.id,
        audioStart: round3(recordingTimeOf(ranges, from)),
        audioEnd: round3(recordingTimeOf(ranges, to)),
        meetingStart: round3(from),
      });
    }
  }
  return out.sort((a, b) => a.meetingStart - b.meetingStart);
}

/** Where the voice speaks on the channel and no other voice does, merged. */
export function cleanRanges(voiceId: string, voices: VoicesMap, turns: readonly Turn[], channel?: TurnChannel | null): Range[] {
  const ch = channel ?? voiceChannel(voiceId, voices, turns);
  if (!ch) return [];
  const labels = labelsOf(voiceId, voices);
  const mine = mergeIntervals(voiceTurns(voiceId, voices, turns, ch).map((t) => ({ from: t.start, to: t.end })));
  const others = turns.filter((t) => !labels.includes(t.voice) && turnChannel(t.channel) === ch).map((t) => ({ from: t.start, to: t.end }));
  return mergeIntervals(mine.flatMap((m) => subtract(m, others)));
}

/** The clean stretches of a voice as recording spans, longer than 0.1 s, by session time. */
export function cleanStretches(doc: StretchDoc, voiceId: string, voices: VoicesMap, turns: readonly Turn[], channel?: TurnChannel | null): SplitSpan[] {
  return cleanRanges(voiceId, voices, turns, channel)
    .flatMap((r) => spansOf(doc, r))
    .sort((a, b) => a.meetingStart - b.meetingStart);
}
