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

/** Items changed, missing or added between two sequences (characters of strings, words of lists). */
export function editDistance<T>(a: ArrayLike<T>, b: ArrayLike<T>): number {
  return distanceRow(a, b)[b.length];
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
