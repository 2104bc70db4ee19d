// Rebuilds a session document from its note, for sessions whose sidecar is missing or unreadable.

import { parseClock } from '../clock';
import type { Entry, Section, SessionDoc, Speaker } from '../doc/types';
import { newSessionId } from '../ids';
import { parseNote } from './parse';

export function noteToSession(text: string, now: Date = new Date()): SessionDoc {
  const parsed = parseNote(text);
  const speakers: Speaker[] = [];
  const byName = new Map<string, string>();
  const addSpeaker = (name: string): string => {
    const key = name.toLowerCase();
    const known = byName.get(key);
    if (known !== undefined) return known;
    const i = speakers.length;
    const id = `sp${i}`;
    speakers.push({ id, name, seed: 31 + 3 * i });
    byName.set(key, id);
    return id;
  };
  for (const name of parsed.speakers) addSpeaker(name);

  let nextId = 1;
  const sections: Section[] = parsed.sections.map((p, i) => {
    const entries: Entry[] = [];
    for (const line of p.body) {
      if (!line.entry) continue;
      entries.push({ id: nextId++, speakerId: addSpeaker(line.entry.name), at: line.entry.at, text: line.entry.text });
    }
    const section: Section = { id: `s${i}`, title: p.title, entries };
    if (p.prompt !== undefined) section.prompt = p.prompt;
    if (p.summary) section.summary = { text: p.summary.text, actions: p.summary.actions.map((a) => ({ ...a })) };
    return section;
  });

  const fm = parsed.fm;
  const title = fm.title || 'Meeting';
  const createdAt = fm.date || now.toISOString();
  return {
    id: fm.id || newSessionId(fm.title || 'meeting', now),
    title,
    createdAt,
    updatedAt: createdAt,
    phase: fm.phase === 'live' ? 'live' : 'done',
    elapsed: (fm.duration !== undefined ? parseClock(fm.duration) : null) ?? 0,
    mode: 'call',
    lang: 'auto',
    speakers,
    sections,
    segments: [],
    activity: [],
    audio: [],
  };
}
