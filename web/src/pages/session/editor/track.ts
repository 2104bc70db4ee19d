// The line-origin tracker: while the user types, every line of the current text keeps the
// line of the starting text it stems from, so unchanged and edited lines find their entries.

export interface LineTrack {
  text: string;
  /** Per line of `text`: the starting line it stems from, or null. */
  origins: (number | null)[];
  /** Lines that left the text, by their exact text: the origins they carried, oldest first. */
  gone: Map<string, number[]>;
}

/** The stretch of the old text replaced by one input, in old-text offsets. */
export interface EditRange {
  from: number;
  to: number;
}

export type PrefixLength = (line: string) => number;

export function trackStart(text: string): LineTrack {
  return { text, origins: text.split('\n').map((_, i) => i), gone: new Map() };
}

/** Whether replacing old[from, to) explains the change from old to next. */
function explains(old: string, next: string, r: EditRange): boolean {
  if (r.from < 0 || r.to < r.from || r.to > old.length) return false;
  const tail = old.length - r.to;
  if (next.length - tail < r.from) return false;
  return old.slice(0, r.from) === next.slice(0, r.from) && old.slice(r.to) === next.slice(next.length - tail);
}

/**
 * The edit range of one input, from the caret after it and the selection before it;
 * null when nothing explains the change.
 */
export function editRange(old: string, next: string, caret: number | null, selection: EditRange | null): EditRange | null {
  const d = next.length - old.length;
  const candidates: EditRange[] = [];
  if (selection && selection.from !== selection.to) candidates.push(selection);
  if (caret !== null && d < 0) candidates.push({ from: caret, to: caret - d });
  if (caret !== null && d > 0) candidates.push({ from: caret - d, to: caret - d });
  for (const c of candidates) if (explains(old, next, c)) return c;
  if (selection && selection.from === selection.to) {
    const n = selection.from;
    if (d > 0 && explains(old, next, { from: n, to: n })) return { from: n, to: n };
    if (d < 0) {
      const ok = [
        { from: n + d, to: n },
        { from: n, to: n - d },
      ].filter((r) => explains(old, next, r));
      if (ok.length === 1) return ok[0];
    }
  }
  return null;
}

const countFeeds = (s: string, from: number, to: number): number => {
  let n = 0;
  for (let i = from; i < to; i++) if (s.charCodeAt(i) === 10) n++;
  return n;
};

function remember(gone: Map<string, number[]>, text: string, origin: number | null): void {
  if (origin === null || text.trim() === '') return;
  const list = gone.get(text);
  if (list) list.push(origin);
  else gone.set(text, [origin]);
}

function recall(gone: Map<string, number[]>, text: string): number | null {
  const list = gone.get(text);
  if (!list || list.length === 0) return null;
  const o = list.shift() as number;
  if (list.length === 0) gone.delete(text);
  return o;
}

/** The next track after the text became `next`. */
export function trackUpdate(track: LineTrack, next: string, prefixLength: PrefixLength, range?: EditRange | null): LineTrack {
  const old = track.text;
  if (next === old) return track;

  // The changed stretch: old [a, o) against new [a, s).
  let a: number;
  let o: number;
  let s: number;
  const ranged = !!range && explains(old, next, range);
  if (ranged && range) {
    a = range.from;
    o = range.to;
    s = next.length - (old.length - range.to);
  } else {
    a = 0;
    o = old.length;
    s = next.length;
  }
  while (a < o && a < s && old[a] === next[a]) a++;
  while (o > a && s > a && old[o - 1] === next[s - 1]) {
    o--;
    s--;
  }

  // A pure insertion or deletion slides to whole lines when it can.
  if (!ranged && (o === a) !== (s === a)) {
    const text = o === a ? next : old;
    const end = o === a ? s : o;
    const whole = (from: number, to: number) => (from === 0 || text[from - 1] === '\n') && text[to - 1] === '\n';
    let from = a;
    let to = end;
    let found = whole(from, to);
    while (!found && from > 0 && text[from - 1] === text[to - 1]) {
      from--;
      to--;
      found = whole(from, to);
    }
    if (found) {
      if (o === a) {
        a = from;
        o = from;
        s = to;
      } else {
        a = from;
        s = from;
        o = to;
      }
    }
  }

  const oldLines = old.split('\n');
  const newLines = next.split('\n');
  const f = countFeeds(old, 0, a);
  const p = countFeeds(old, o, old.length);
  const oldFirst = f;
  const oldLast = oldLines.length - p - 1;
  const newFirst = f;
  const newLast = newLines.length - p - 1;
  const lineStart = old.lastIndexOf('\n', a - 1) + 1;
  const g = a - lineStart;
  const lineEnd = old.indexOf('\n', o);
  const v = (lineEnd < 0 ? old.length : lineEnd) - o;

  const gone = new Map<string, number[]>();
  for (const [k, list] of track.gone) gone.set(k, [...list]);
  const slots: (number | null)[] = new Array(Math.max(0, newLast - newFirst + 1)).fill(null);
  const originOf = (i: number) => track.origins[i] ?? null;

  if (oldFirst === oldLast && newFirst === newLast) {
    const line = oldLines[oldFirst];
    const prefix = prefixLength(line);
    if (prefix === 0 || g >= prefix || v >= line.length - prefix) slots[0] = originOf(oldFirst);
    else remember(gone, line, originOf(oldFirst));
  } else {
    const firstLine = oldLines[oldFirst];
    const lastLine = oldLines[oldLast];
    const n = slots.length;
    const open = new Set([oldFirst, oldLast]);
    const keep = (slot: number, idx: number) => {
      slots[slot] = originOf(idx);
      open.delete(idx);
    };
    if (g === firstLine.length && g > 0) keep(0, oldFirst);
    if (open.has(oldLast) && slots[n - 1] === null && v === lastLine.length && v > 0) keep(n - 1, oldLast);
    for (let i = oldFirst + 1; i < oldLast; i++) remember(gone, oldLines[i], originOf(i));

    const touched = newLines.slice(newFirst, newLast + 1);
    for (const idx of [...open]) {
      if (touched.some((t, k) => slots[k] === null && t === oldLines[idx])) {
        remember(gone, oldLines[idx], originOf(idx));
        open.delete(idx);
      }
    }
    touched.forEach((t, k) => {
      if (slots[k] === null) slots[k] = recall(gone, t);
    });
    if (open.has(oldFirst) && slots[0] === null && g > 0 && g >= prefixLength(firstLine)) keep(0, oldFirst);
    if (open.has(oldLast) && slots[n - 1] === null && v > 0 && v >= lastLine.length - prefixLength(lastLine)) keep(n - 1, oldLast);
    for (const idx of open) remember(gone, oldLines[idx], originOf(idx));
  }

  const touched = newLines.slice(newFirst, newLast + 1);
  touched.forEach((t, k) => {
    if (slots[k] === null) slots[k] = recall(gone, t);
  });
  const origins = [...track.origins.slice(0, oldFirst), ...slots, ...track.origins.slice(oldLast + 1)];
  return { text: next, origins, gone };
}
