// Captions of a video player: a transcript line cut into pieces of about equal width
// that fit the caption box, each with the second at which it shows.

export const CAPTION_UNITS = 64;
export const NARROWEST_UNITS = 12;

const WIDE = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3000-\u303f\uff00-\uffef\p{Extended_Pictographic}]/u;
const ONLY_TRAILING = /^[\s\p{P}]+$/u;
const OPENING = /[\p{Ps}\p{Pi}"'«‹„‚]/u;

export interface CaptionLine {
  text: string;
  start: number;
  end: number;
  /** Word times, when the line has them (one per white-space separated word). */
  words?: { w: string; t: number }[];
  name?: string;
}

export interface Caption {
  text: string;
  start: number;
}

/** Width in caption units: wide scripts and pictographs count 2, everything else 1. */
export function captionUnits(text: string): number {
  let n = 0;
  for (const ch of text) n += WIDE.test(ch) ? 2 : 1;
  return n;
}

interface Piece {
  text: string;
  units: number;
  /** The piece begins a word of the line. */
  wordStart: boolean;
  time: number | null;
}

function graphemes(text: string, locale: string): string[] {
  const Seg = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (!Seg) return [...text];
  return [...new Seg(locale, { granularity: 'grapheme' }).segment(text)].map((s) => s.segment);
}

function wordSegments(text: string, locale: string): string[] {
  const Seg = (Intl as { Segmenter?: typeof Intl.Segmenter }).Segmenter;
  if (!Seg) return text.match(/\s+|[^\s]+/gu) ?? [text];
  return [...new Seg(locale, { granularity: 'word' }).segment(text)].map((s) => s.segment);
}

/** A token split into pieces of at most `limit` units. */
function splitToken(token: string, limit: number, locale: string): string[] {
  const units = captionUnits(token);
  if (units <= limit && !WIDE.test(token)) return [token];
  const segs: string[] = [];
  for (const seg of wordSegments(token, locale)) {
    if (captionUnits(seg) <= limit) {
      segs.push(seg);
      continue;
    }
    let cur = '';
    for (const g of graphemes(seg, locale)) {
      if (cur && captionUnits(cur + g) > limit) {
        segs.push(cur);
        cur = '';
      }
      cur += g;
    }
    if (cur) segs.push(cur);
  }
  const out: string[] = [];
  let lead = '';
  for (const seg of segs) {
    const prev = out[out.length - 1];
    if (ONLY_TRAILING.test(seg) && !OPENING.test(seg) && prev !== undefined && captionUnits(prev + seg) <= limit) {
      out[out.length - 1] = prev + seg;
      continue;
    }
    if (/^\s+$/u.test(seg)) {
      lead += seg;
      continue;
    }
    out.push(lead + seg);
    lead = '';
  }
  if (lead) {
    if (out.length > 0) out[out.length - 1] += lead;
    else out.push(lead);
  }
  return out;
}

function tokensOf(line: CaptionLine): { text: string; time: number | null }[] {
  const parts = line.text.match(/\s*\S+\s*/gu) ?? [line.text];
  const timed = line.words && line.words.length === parts.length ? line.words : null;
  return parts.map((text, i) => ({ text, time: timed ? timed[i].t : null }));
}

/** The captions of a line for a box `limit` units wide. */
export function captionsOf(line: CaptionLine, limit = CAPTION_UNITS, locale = 'en'): Caption[] {
  const total = captionUnits(line.text);
  if (total <= limit) return [{ text: line.text, start: line.start }];
  const pieces: Piece[] = [];
  for (const tok of tokensOf(line)) {
    splitToken(tok.text, limit, locale).forEach((text, i) => pieces.push({ text, units: captionUnits(text), wordStart: i === 0, time: i === 0 ? tok.time : null }));
  }
  const target = total / Math.ceil(total / limit);
  const groups: Piece[][] = [];
  let cur: Piece[] = [];
  let width = 0;
  for (const p of pieces) {
    if (cur.length > 0 && (width + p.units > limit || width + p.units / 2 > target)) {
      groups.push(cur);
      cur = [];
      width = 0;
    }
    cur.push(p);
    width += p.units;
  }
  if (cur.length > 0) groups.push(cur);

  const timed = !!line.words && line.words.length > 0 && pieces.some((p) => p.time !== null);
  const anchors: { at: number; t: number }[] = [{ at: 0, t: line.start }];
  let offset = 0;
  const offsets: number[] = [];
  for (const p of pieces) {
    offsets.push(offset);
    if (timed && p.time !== null && offset > 0) anchors.push({ at: offset, t: p.time });
    offset += p.units;
  }
  anchors.push({ at: total, t: line.end });
  const timeAt = (at: number): number => {
    for (let i = 1; i < anchors.length; i++) {
      const a = anchors[i - 1];
      const b = anchors[i];
      if (at <= b.at) return b.at === a.at ? a.t : a.t + ((at - a.at) / (b.at - a.at)) * (b.t - a.t);
    }
    return line.end;
  };

  let index = 0;
  const starts: number[] = groups.map((g, gi) => {
    const first = g[0];
    const at = offsets[index];
    index += g.length;
    if (gi === 0) return line.start;
    if (timed && first.wordStart && first.time !== null) return first.time;
    return timeAt(at);
  });
  const gap = Math.min(0.25, (line.end - line.start) / groups.length);
  for (let i = 1; i < starts.length; i++) starts[i] = Math.max(starts[i], starts[i - 1] + gap);
  const last = starts.length - 1;
  if (last > 0 && starts[last] > line.end - gap) {
    starts[last] = line.end - gap;
    for (let i = last - 1; i > 0; i--) starts[i] = Math.min(starts[i], starts[i + 1] - gap);
  }
  return groups.map((g, i) => ({ text: g.map((p) => p.text).join('').trim(), start: starts[i] }));
}

/** The caption to show at a second: the last one that started at or before it. */
export function captionAt(captions: readonly Caption[], second: number): Caption | null {
  let hit: Caption | null = null;
  for (const c of captions) if (c.start <= second) hit = c;
  return hit;
}

/** The limit after a caption overflowed its box: three quarters, at least 12 units. */
export function narrowerLimit(limit: number): number {
  return Math.max(NARROWEST_UNITS, Math.floor(limit * 0.75));
}
