// Rebuilds a session document from its note, for sessions whose sidecar is missing or unreadable.

import { parseClock } from '../clock';
import type { Entry, Section, SessionDoc, Speaker } from '../doc/types';
import { newSessionId } from '../ids';
import { nameKey, normalisedNote, parseNote } from './parse';

/**
 * `vaultId`: the id the vault keeps the note under, for a note whose front matter does not give
 * one (it is then also what the session is saved under again).
 */
export function noteToSession(text: string, now: Date = new Date(), vaultId?: string): SessionDoc {
  // Written on another system, the note may carry a byte-order mark and carriage returns.
  const parsed = parseNote(normalisedNote(text));
  const speakers: Speaker[] = [];
  const byName = new Map<string, string>();
  const addSpeaker = (name: string): string => {
    const key = nameKey(name);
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
  const doc: SessionDoc = {
    id: fm.id || vaultId || newSessionId(fm.title || 'meeting', now),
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
  if (parsed.properties) doc.properties = parsed.properties;
  return doc;
}
