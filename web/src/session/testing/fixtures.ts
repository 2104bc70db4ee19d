// Small documents shared by the tests of the session core.

import type { Entry, Section, SessionDoc, Speaker } from '../doc/types';

export function doc(over: Partial<SessionDoc> = {}): SessionDoc {
  return {
    id: '2026-12-15-q3-planning-x7k2',
    title: 'Q3 Planning',
    createdAt: '2026-12-15T09:00:00.000Z',
    updatedAt: '2026-12-15T09:30:00.000Z',
    phase: 'done',
    elapsed: 3725.9,
    mode: 'call',
    lang: 'auto',
    speakers: [
      { id: 'you', name: 'You', seed: 31 },
      { id: 'sp-1', name: 'Anna', seed: 34 },
    ],
    sections: [],
    segments: [],
    activity: [],
    audio: [],
    ...over,
  };
}

export function entry(id: number, speakerId: string, at: number, text: string, over: Partial<Entry> = {}): Entry {
  return { id, speakerId, at, text, src: 'mic', ...over };
}

export function section(id: string, title: string, entries: Entry[] = [], over: Partial<Section> = {}): Section {
  return { id, title, entries, ...over };
}

export function speaker(id: string, name: string, seed = 31, over: Partial<Speaker> = {}): Speaker {
  return { id, name, seed, ...over };
}

/**
 * Titles a YAML reader would take for something else (a key, a list, a flag, a number, a date,
 * null, an alias, a tag, a comment) or that break the line: a note must keep each as its text.
 */
export const YAML_HOSTILE_TITLES: readonly string[] = [
  'Q3: Planning',
  'Sync: Ana & Ben — v2',
  '[draft] roadmap',
  '"Board" review',
  '- agenda',
  '@team sync',
  '#1 priority',
  'yes',
  'No',
  '2026-12-19',
  'null',
  '~',
  '1:30',
  '12',
  '0x1F',
  '1e3',
  '.inf',
  "it's",
  ' padded ',
  'a #b',
  'ends with:',
  '{x}',
  '!tag',
  '%x',
  '|',
  '*ref',
  '&anchor',
  '? why',
  'tab\there',
  '=',
  '<<',
  'two\nlines',
  'sep\u2028and\u2029para',
  'next\u0085line',
  'back\\slash "and" quotes',
  '---',
  'ünïcödé 日本語 😀',
];

/** Speaker names that a list of names or a YAML reader would split, mistake or mark up. */
export const YAML_HOSTILE_NAMES: readonly string[] = ['Ben, Jr.', '*ref', '&anchor', 'Q3: x', '- dash', 'yes', '#x', "O'Brien", '"quoted"', '[x]', 'A**B', 'Eve** (0:12): forged', 'back\\*slash', 'Ana & Ben', ':x', '?x', 'x:', 'tab\tname', '='];
