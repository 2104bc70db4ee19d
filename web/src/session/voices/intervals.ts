// Interval arithmetic on seconds.

import type { Range } from '../doc/types';

/**
 * `a` minus every interval of `cut`: a piece left whole stays a copy of `a`, a piece cut
 * short is made by `piece` from the one it was cut from and its new bounds; pieces of `min`
 * or less are dropped.
 */
export function cutAway<T extends Range>(a: T, cut: readonly Range[], min: number, piece: (p: T, from: number, to: number) => T): T[] {
  let pieces: T[] = [{ ...a }];
  for (const c of cut) {
    const next: T[] = [];
    for (const p of pieces) {
      if (c.to <= p.from || c.from >= p.to) {
        next.push(p);
        continue;
      }
      if (c.from > p.from) next.push(piece(p, p.from, c.from));
      if (c.to < p.to) next.push(piece(p, c.to, p.to));
    }
    pieces = next;
  }
  return pieces.filter((p) => p.to - p.from > min);
}

/** `a` minus every interval of `cut`; pieces of 0.05 s or less are dropped. */
export function subtract(a: Range, cut: readonly Range[]): Range[] {
  return cutAway(a, cut, 0.05, (_, from, to) => ({ from, to }));
}

/** Sorted and joined where one starts at most 1 ms after the previous ends. */
export function mergeIntervals(list: readonly Range[]): Range[] {
  const sorted = [...list].sort((a, b) => a.from - b.from || a.to - b.to);
  const out: Range[] = [];
  for (const r of sorted) {
    const last = out[out.length - 1];
    if (last && r.from <= last.to + 0.001) last.to = Math.max(last.to, r.to);
    else out.push({ ...r });
  }
  return out;
}

export function mergedLength(list: readonly Range[]): number {
  return mergeIntervals(list).reduce((s, r) => s + (r.to - r.from), 0);
}

export function overlap(a: Range, b: Range): number {
  return Math.max(0, Math.min(a.to, b.to) - Math.max(a.from, b.from));
}

/** The key whose items add up to the largest positive amount (the first such key on a tie); null when none is positive. */
export function largestTotal<T, K>(items: Iterable<T>, key: (item: T) => K, amount: (item: T) => number): K | null {
  const total = new Map<K, number>();
  for (const it of items) {
    const a = amount(it);
    if (a > 0) total.set(key(it), (total.get(key(it)) ?? 0) + a);
  }
  let best: K | null = null;
  let most = 0;
  for (const [k, v] of total) {
    if (v > most) {
      best = k;
      most = v;
    }
  }
  return best;
}
