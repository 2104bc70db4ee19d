// Records keyed by section id. A meeting's room names its sections, and a section keeps that
// id in its files, so any text is an id: "constructor", "toString" and "__proto__" too. Such a
// key must read as that section's entry alone, never as what every object answers to.

/** A copy of `record` with no prototype: a key it lacks reads as undefined, and "__proto__" is a key like any other. */
export function keyed<T>(record?: Readonly<Record<string, T>> | null): Record<string, T> {
  const out = Object.create(null) as Record<string, T>;
  if (record) for (const k of Object.keys(record)) out[k] = record[k];
  return out;
}

/** What `record` holds under `key` itself, or undefined. */
export function own<T>(record: Readonly<Record<string, T>> | null | undefined, key: string): T | undefined {
  return record && Object.hasOwn(record, key) ? record[key] : undefined;
}

const copies = new WeakMap<object, Record<string, unknown>>();
const NONE: Record<string, never> = keyed();

/** `keyed(record)`, the same copy for the same record: what is derived from it again stays as it was. */
export function keyedOnce<T>(record?: Readonly<Record<string, T>> | null): Record<string, T> {
  if (!record) return NONE;
  let copy = copies.get(record);
  if (!copy) {
    copy = keyed(record);
    copies.set(record, copy);
  }
  return copy as Record<string, T>;
}

/** Sets `record[key]` as an own entry of `record`: "__proto__" too, which plain assignment takes for the prototype. */
export function put<T>(record: Record<string, T>, key: string, value: T): void {
  Object.defineProperty(record, key, { value, writable: true, enumerable: true, configurable: true });
}
