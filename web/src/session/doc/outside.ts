// Sessions whose note was changed outside the Ossler. The vault tells on loading (its mark of
// the note it wrote last no longer matches the file); the loaded session then has the change
// taken in, and the session page says what happened and where the edited file goes: before
// the vault writes the note again it keeps that file (in the Trash, or in the session
// folder's .tavelle/kept where the disk has no Trash).

import type { VaultLoaded } from '../../platform/types';
import { entryIds, type IdCounter } from '../ids';
import type { FrontMatterProblem } from '../note/frontMatter';
import { noteToSession } from '../note/toSession';
import { frontMatterProblem, takeInOutsideNote } from '../note/outside';
import { withSummariesOutdated } from '../summary/request';
import { LOCALES, sessionLocale, type Locale } from '../texts';
import { fingerprint, parseSidecar } from './sidecar';
import type { SessionDoc } from './types';

export interface OutsideNote {
  /**
   * "changed": the change is taken into the session; "unreadable": the file cannot be read as
   * the session's note, so the session is what the Ossler saved last; "alone": the session is
   * read from its note alone, without the Ossler's record of it.
   */
  state: 'changed' | 'unreadable' | 'alone';
  keptIn: 'trash' | 'folder';
  /** Where the note's front matter is not YAML properties: the session kept its own title, speakers and properties. */
  properties?: FrontMatterProblem;
}

const notes = new Map<string, OutsideNote>();
/** Session id → the fingerprint of the document the vault holds, for a session loaded with a change taken in. */
const storedBefore = new Map<string, string>();
const listeners = new Set<() => void>();

function setNote(id: string, note: OutsideNote | null): void {
  const old = notes.get(id) ?? null;
  if (note) notes.set(id, note);
  else notes.delete(id);
  const same = old?.state === note?.state && old?.keptIn === note?.keptIn && old?.properties?.line === note?.properties?.line && old?.properties?.text === note?.properties?.text;
  if (!same) for (const fn of listeners) fn();
}

/** What the last load of the session found about its note, or null when the note was the Ossler's own. */
export function outsideNoteOf(id: string | null | undefined): OutsideNote | null {
  return id ? (notes.get(id) ?? null) : null;
}

export function subscribeOutsideNotes(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/**
 * The fingerprint of what the vault holds for a session loaded with an outside change taken
 * in (the loaded document differs from it, so the save queue writes it); null otherwise.
 */
export function storedFingerprintOf(id: string): string | null {
  return storedBefore.get(id) ?? null;
}

function idNumber(id: string): number {
  const m = /^(?:s|sp)-(\d+)$/u.exec(id);
  return m ? Number(m[1]) : 0;
}

function locales(): Locale[] {
  const first = sessionLocale();
  return [first, ...LOCALES.filter((l) => l !== first)];
}

function noted(state: OutsideNote['state'], keptIn: OutsideNote['keptIn'], md: string | null): OutsideNote {
  const problem = md === null ? null : frontMatterProblem(md);
  return problem ? { state, keptIn, properties: problem } : { state, keptIn };
}

/**
 * A loaded session: the sidecar when it reads, with a changed note taken in (a summary over
 * lines the change rewrote is marked as written before them); else the note.
 */
export function sessionFromLoaded(raw: VaultLoaded, id: string, ids: IdCounter = entryIds): SessionDoc | null {
  const doc = parseSidecar(raw.sidecar);
  const md = typeof raw.md === 'string' ? raw.md : null;
  const keptIn = raw.keptIn === 'folder' ? 'folder' : 'trash';
  storedBefore.delete(id);
  if (doc && raw.noteState === 'changed' && md !== null) {
    ids.raiseOver(doc.sections);
    for (const x of [...doc.sections, ...doc.speakers]) ids.raise(idNumber(x.id));
    const taken = takeInOutsideNote(doc, md, ids, locales());
    if (taken) {
      storedBefore.set(id, fingerprint(doc));
      setNote(id, noted('changed', keptIn, md));
      return withSummariesOutdated(taken, doc);
    }
    setNote(id, { state: 'unreadable', keptIn });
    return doc;
  }
  if (raw.noteState === 'unreadable') setNote(id, { state: 'unreadable', keptIn });
  else if (!doc && md !== null && raw.noteState === 'alone') setNote(id, noted('alone', keptIn, md));
  else setNote(id, null);
  if (doc) return doc;
  return md !== null ? noteToSession(md, new Date(), id) : null;
}
