// Small pure helpers of the reducer: structural equality, patches that keep the
// very same object when nothing changes, and readers for untrusted payloads.

import type { Obj } from './types';

/** Structural equality of plain data (objects, arrays, scalars). */
export function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return Number.isNaN(a) && Number.isNaN(b);
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((v, i) => same(v, bb[i]));
  }
  const ka = Object.keys(a).filter((k) => (a as Obj)[k] !== undefined);
  const kb = Object.keys(b).filter((k) => (b as Obj)[k] !== undefined);
  return ka.length === kb.length && ka.every((k) => same((a as Obj)[k], (b as Obj)[k]));
}

/** The object with the patch applied; the very same object when every value is already equal. */
export function patch<T extends object>(obj: T, p: Partial<T>): T {
  let out: T | null = null;
  for (const k of Object.keys(p) as (keyof T)[]) {
    if (same(obj[k], p[k])) continue;
    out ??= { ...obj };
    if (p[k] === undefined) delete out[k];
    else out[k] = p[k] as T[keyof T];
  }
  return out ?? obj;
}

/**
 * A record keyed by the service's ids. It has no prototype, so an id such as "constructor"
 * or "__proto__" is an entry like any other and never reads as something that is there.
 */
export function record<V>(entries: Iterable<readonly [string, V]> = []): Record<string, V> {
  const out = Object.create(null) as Record<string, V>;
  for (const [k, v] of entries) out[k] = v;
  return out;
}

/** A record with one entry replaced (or removed with undefined); the same record when equal. */
export function setEntry<V>(rec: Record<string, V>, key: string, value: V | undefined): Record<string, V> {
  const has = Object.prototype.hasOwnProperty.call(rec, key);
  if (value === undefined) {
    if (!has) return rec;
    const out = record(Object.entries(rec));
    delete out[key];
    return out;
  }
  if (has && same(rec[key], value)) return rec;
  const out = record(Object.entries(rec));
  out[key] = value;
  return out;
}

export const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
export const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
export const bool = (v: unknown): boolean | undefined => (typeof v === 'boolean' ? v : undefined);
export const obj = (v: unknown): Obj | undefined => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : undefined);
export const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const strs = (v: unknown): string[] => arr(v).filter((x): x is string => typeof x === 'string');

/** A list without the given items; the same list when none of them is in it. */
export function without<T>(list: T[], drop: (x: T) => boolean): T[] {
  return list.some(drop) ? list.filter((x) => !drop(x)) : list;
}
