// Edit distance helpers: reading back a speech line whose prefix the user broke, and how far
// two lines or two runs of words lie apart.

/** Row of edit distances between `a` and every prefix of `b` (index p: b's first p items). */
function distanceRow<T>(a: ArrayLike<T>, b: ArrayLike<T>): number[] {
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const row = new Array<number>(b.length + 1);
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const sub = prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1);
      row[j] = Math.min(sub, prev[j] + 1, row[j - 1] + 1);
    }
    prev = row;
  }
  return prev;
}

/**
 * Items changed, missing or added between two sequences (characters of strings, words of
 * lists). The line diff asks it for every pair of a changed stretch, so it compares
 * characters by their codes, leaves out the common start and end (they change nothing) and
 * keeps its two rows.
 */
export function editDistance<T>(a: ArrayLike<T>, b: ArrayLike<T>): number {
  if (typeof a === 'string' && typeof b === 'string') return distanceOf(codesOf(a), codesOf(b));
  return distanceOf(a, b);
}

const codesOf = (s: string): Uint16Array => {
  const out = new Uint16Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
};

function distanceOf<T>(a: ArrayLike<T>, b: ArrayLike<T>): number {
  let lo = 0;
  let ha = a.length;
  let hb = b.length;
  while (lo < ha && lo < hb && a[lo] === b[lo]) lo++;
  while (ha > lo && hb > lo && a[ha - 1] === b[hb - 1]) {
    ha--;
    hb--;
  }
  const n = ha - lo;
  const m = hb - lo;
  if (n === 0 || m === 0) return n + m;
  let prev = new Int32Array(m + 1);
  let row = new Int32Array(m + 1);
  for (let j = 0; j <= m; j++) prev[j] = j;
  for (let i = 1; i <= n; i++) {
    const x = a[lo + i - 1];
    row[0] = i;
    for (let j = 1; j <= m; j++) {
      const sub = prev[j - 1] + (x === b[lo + j - 1] ? 0 : 1);
      const del = prev[j] + 1;
      const ins = row[j - 1] + 1;
      row[j] = sub < del ? (sub < ins ? sub : ins) : del < ins ? del : ins;
    }
    const t = prev;
    prev = row;
    row = t;
  }
  return prev[m];
}

const reverse = (s: string): string => s.split('').reverse().join('');

/**
 * The part of `line` that best stands for `oldText` when `line` was `oldPrefix + oldText`
 * before the edit: the split position with the least total edit distance, first on ties.
 */
export function alignedText(oldPrefix: string, oldText: string, line: string): string {
  const head = distanceRow(oldPrefix, line);
  const tail = distanceRow(reverse(oldText), reverse(line));
  let best = 0;
  let bestCost = Infinity;
  for (let p = 0; p <= line.length; p++) {
    const cost = head[p] + tail[line.length - p];
    if (cost < bestCost) {
      bestCost = cost;
      best = p;
    }
  }
  return line.slice(best).trim();
}
