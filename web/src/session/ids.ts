// Session ids and the page-wide counter behind entry, section ("s-") and speaker ("sp-") ids.

import type { Section } from './doc/types';

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

export function slugOf(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '');
  const cut = Array.from(slug).slice(0, 40).join('');
  return cut || 'meeting';
}

/** "2026-12-15-q3-planning-x7k2": UTC date, slug of the title, four random base-36 characters. */
export function newSessionId(title: string, now: Date = new Date(), random: () => number = Math.random): string {
  const date = now.toISOString().slice(0, 10);
  let suffix = '';
  for (let i = 0; i < 4; i++) suffix += BASE36[Math.floor(random() * 36) % 36];
  return `${date}-${slugOf(title)}-${suffix}`;
}

/** A counter from 1 that never hands out an id it has seen in a loaded document. */
export class IdCounter {
  private last = 0;

  next(): number {
    this.last += 1;
    return this.last;
  }

  raise(to: number): void {
    if (Number.isFinite(to) && to > this.last) this.last = Math.floor(to);
  }

  raiseOver(sections: readonly Section[]): void {
    for (const s of sections) for (const e of s.entries) this.raise(e.id);
  }

  peek(): number {
    return this.last;
  }
}

/** The page's one counter. */
export const entryIds = new IdCounter();

export const nextEntryId = (): number => entryIds.next();
