// Line origins of a text changed somewhere else: which line of the old text each line of
// the new one stems from. Equal lines come from a shortest line diff; within a changed
// stretch, a line that was edited is paired with the line it was (a heading with a
// heading, a speech line with the line of the same name or time, any line with one it
// mostly still reads like); a line that moved finds its old place by its exact text.

import { editDistance } from './align';
import { isSectionHeading, readSpeechLine } from './parse';

/** Above this many differing lines the diff gives up and lines are matched by their text alone. */
const MAX_CHANGES = 2000;
/** Above this many pairs a changed stretch is paired in order by kind instead of by best fit. */
const MAX_PAIRS = 40000;
/**
 * Nor by best fit above this many character comparisons (the old side's characters times the
 * new side's): every pair's likeness compares the two lines character by character, and a
 * stretch of long rewritten lines would hold the page for seconds.
 */
const MAX_COMPARISONS = 50_000_000;

type Op = { kind: 'same'; a: number; b: number } | { kind: 'del'; a: number } | { kind: 'ins'; b: number };

/** Myers' shortest edit script over line codes, or null past `MAX_CHANGES` differing lines. */
function editScript(a: readonly number[], b: readonly number[]): Op[] | null {
  const n = a.length;
  const m = b.length;
  const max = Math.min(n + m, MAX_CHANGES);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  // trace[d]: the furthest x on the diagonals -d-1 … d+1 before step d.
  const trace: Int32Array[] = [];
  let found = -1;
  for (let d = 0; d <= max && found < 0; d++) {
    trace.push(v.slice(off - d - 1, off + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return null;
  const ops: Op[] = [];
  let x = n;
  let y = m;
  for (let d = found; d > 0; d--) {
    const pv = trace[d];
    const at = (k: number) => pv[k + d + 1];
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const pk = down ? k + 1 : k - 1;
    const px = at(pk);
    const py = px - pk;
    const sx = down ? px : px + 1;
    const sy = down ? py + 1 : py;
    while (x > sx && y > sy) {
      ops.push({ kind: 'same', a: x - 1, b: y - 1 });
      x--;
      y--;
    }
    if (down) ops.push({ kind: 'ins', b: py });
    else ops.push({ kind: 'del', a: px });
    x = px;
    y = py;
  }
  while (x > 0 && y > 0) {
    ops.push({ kind: 'same', a: x - 1, b: y - 1 });
    x--;
    y--;
  }
  return ops.reverse();
}

type Kind = 'blank' | 'heading' | 'speech' | 'prompt' | 'action' | 'other';

function kindOf(line: string): Kind {
  if (line.trim() === '') return 'blank';
  if (isSectionHeading(line)) return 'heading';
  if (readSpeechLine(line)) return 'speech';
  if (line.startsWith('- [')) return 'action';
  if (line.startsWith('>')) return 'prompt';
  return 'other';
}

/** 1 for equal lines, 0 for lines with nothing in common. */
function likeness(a: string, b: string): number {
  const longest = Math.max(a.length, b.length);
  if (longest === 0) return 1;
  if (a.length * b.length > 1_000_000) {
    let p = 0;
    while (p < a.length && p < b.length && a[p] === b[p]) p++;
    let s = 0;
    while (s < a.length - p && s < b.length - p && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
    return (p + s) / longest;
  }
  return 1 - editDistance(a, b) / longest;
}

/** How well an old line stands for a new one; 0 when they are not to be paired. */
function fit(oldLine: string, newLine: string): number {
  const ka = kindOf(oldLine);
  const kb = kindOf(newLine);
  if (ka === 'blank' || kb === 'blank') return 0;
  const like = likeness(oldLine, newLine);
  if (ka === 'heading' && kb === 'heading') return 2 + like;
  if (ka === 'speech' && kb === 'speech') {
    const a = readSpeechLine(oldLine);
    const b = readSpeechLine(newLine);
    if (a && b && (a.name.toLowerCase() === b.name.toLowerCase() || a.at === b.at)) return 2 + like;
  }
  if (ka === kb) return like >= 0.3 ? 1 + like : 0;
  return like >= 0.5 ? like : 0;
}

/** Pairs the removed and the added lines of one changed stretch, keeping their order. */
function pairStretch(oldLines: readonly string[], newLines: readonly string[], dels: number[], ins: number[], origins: (number | null)[]): void {
  if (dels.length === 0 || ins.length === 0) return;
  const chars = (lines: readonly string[], at: readonly number[]) => at.reduce((n, k) => n + lines[k].length, 0);
  if (dels.length * ins.length > MAX_PAIRS || chars(oldLines, dels) * chars(newLines, ins) > MAX_COMPARISONS) {
    let j = 0;
    for (const b of ins) {
      const k = kindOf(newLines[b]);
      while (j < dels.length && kindOf(oldLines[dels[j]]) !== k) j++;
      if (j >= dels.length) break;
      if (k !== 'blank') origins[b] = dels[j];
      j++;
    }
    return;
  }
  const rows = dels.length + 1;
  const cols = ins.length + 1;
  const best = new Float64Array(rows * cols);
  const scores = new Float64Array(rows * cols);
  for (let i = 1; i < rows; i++) {
    for (let j = 1; j < cols; j++) {
      const s = fit(oldLines[dels[i - 1]], newLines[ins[j - 1]]);
      scores[i * cols + j] = s;
      const diag = s > 0 ? best[(i - 1) * cols + j - 1] + s : -1;
      best[i * cols + j] = Math.max(best[(i - 1) * cols + j], best[i * cols + j - 1], diag);
    }
  }
  let i = rows - 1;
  let j = cols - 1;
  while (i > 0 && j > 0) {
    const here = best[i * cols + j];
    const s = scores[i * cols + j];
    if (s > 0 && here === best[(i - 1) * cols + j - 1] + s) {
      origins[ins[j - 1]] = dels[i - 1];
      i--;
      j--;
    } else if (here === best[(i - 1) * cols + j]) i--;
    else j--;
  }
}

/** Per line of `newText`: the line of `oldText` it stems from, or null for a typed line. */
export function lineOrigins(oldText: string, newText: string): (number | null)[] {
  const oldLines = oldText.split('\n');
  const newLines = newText.split('\n');
  // Lines that differ only in blanks and tabs at their end are the same line: apps that trim
  // line ends would otherwise make a line's copies further down look like it.
  const codes = new Map<string, number>();
  const code = (line: string) => {
    const s = line.replace(/[ \t]+$/u, '');
    let c = codes.get(s);
    if (c === undefined) {
      c = codes.size;
      codes.set(s, c);
    }
    return c;
  };
  const a = oldLines.map(code);
  const b = newLines.map(code);
  const origins: (number | null)[] = new Array(newLines.length).fill(null);
  const used = new Set<number>();

  const ops = editScript(a, b);
  if (ops) {
    let dels: number[] = [];
    let ins: number[] = [];
    const flush = () => {
      pairStretch(oldLines, newLines, dels, ins, origins);
      dels = [];
      ins = [];
    };
    for (const op of ops) {
      if (op.kind === 'same') {
        flush();
        origins[op.b] = op.a;
      } else if (op.kind === 'del') dels.push(op.a);
      else ins.push(op.b);
    }
    flush();
    for (const o of origins) if (o !== null) used.add(o);
  }

  // Moved lines (and, past the diff's limit, every line) find their old place by their text.
  const free = new Map<string, number[]>();
  oldLines.forEach((line, i) => {
    if (used.has(i) || line.trim() === '') return;
    const list = free.get(line);
    if (list) list.push(i);
    else free.set(line, [i]);
  });
  newLines.forEach((line, i) => {
    if (origins[i] !== null) return;
    const list = free.get(line);
    if (list && list.length > 0) origins[i] = list.shift() as number;
  });
  return origins;
}
