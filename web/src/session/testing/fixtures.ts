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
