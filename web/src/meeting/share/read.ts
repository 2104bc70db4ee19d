// Reading the shared document back in session form. Concurrent writers can leave more than
// one map for a section; the reader merges them into one section.

import type * as Y from 'yjs';
import {
  entriesOf,
  metaOf,
  readEntry,
  readSummary,
  sectionsOf,
  speakersOf,
  summaryMapOf,
  type ShareEntry,
  type ShareSection,
  type ShareSpeaker,
  type SharedSession,
  type YMap,
} from './layout';

export interface ReadOptions {
  /** What allowEdits reads as when the document has no value for it. */
  allowEditsDefault?: boolean;
  /**
   * The line ids the host wrote, by section. When given, only these sections and lines are
   * read: whatever else a participant adds to the document is passed over unread.
   */
  hostLines?: ReadonlyMap<string, ReadonlySet<number>>;
}

const isEditedSeed = (e: ShareEntry) => e.src === 'seed' && e.seedText !== undefined && e.text !== e.seedText;

/** The lines of one section's maps: each id once, merged by time. */
function mergeEntries(lists: ShareEntry[][]): ShareEntry[] {
  // Which map each id is taken from: the first where it occurs, unless a later copy is an
  // edited seed line and the chosen one is not.
  const owner = new Map<number, { map: number; entry: ShareEntry }>();
  lists.forEach((list, map) => {
    for (const entry of list) {
      const had = owner.get(entry.id);
      if (!had || (isEditedSeed(entry) && !isEditedSeed(had.entry))) owner.set(entry.id, { map, entry });
    }
  });
  const picked = lists.map((list, map) => {
    const seen = new Set<number>();
    return list.filter((e) => {
      if (seen.has(e.id) || owner.get(e.id)?.map !== map) return false;
      seen.add(e.id);
      return true;
    });
  });
  // Merge the per-map lists by time; on equal times the earlier map goes first (the sort is stable).
  return picked.flat().sort((x, y) => x.at - y.at);
}

/** The entries of one section map; with `only`, just the lines whose id it holds. */
function entriesIn(m: YMap, only: ReadonlySet<number> | undefined): ShareEntry[] {
  let list = entriesOf(m)?.toArray() ?? [];
  if (only) list = list.filter((e) => only.has(e?.get?.('id') as number));
  return list.map(readEntry).filter((e): e is ShareEntry => e !== null);
}

/** One section from all of its maps; with `only`, just the lines whose id it holds. */
export function readSection(id: string, maps: YMap[], only?: ReadonlySet<number>): ShareSection {
  const first = <T>(key: string) => maps.map((m) => m.get(key)).find((v): v is T => typeof v === 'string');
  const section: ShareSection = {
    id,
    title: first<string>('title') ?? '',
    entries: mergeEntries(maps.map((m) => entriesIn(m, only))),
  };
  const kind = first<string>('kind');
  if (kind !== undefined) section.kind = kind;
  const prompt = first<string>('prompt');
  if (prompt !== undefined) section.prompt = prompt;
  const holder = maps.find((m) => summaryMapOf(m) !== null);
  if (holder) {
    const s = readSummary(summaryMapOf(holder)!);
    section.summary = { text: s.text, actions: s.actions, ...(s.engine !== undefined ? { engine: s.engine } : {}) };
  }
  return section;
}

/**
 * The sections of the document, in the order each id first appears; with `hostLines`, only
 * the sections and lines the host wrote.
 */
export function readSections(doc: Y.Doc, hostLines?: ReadOptions['hostLines']): ShareSection[] {
  const byId = new Map<string, YMap[]>();
  for (const m of sectionsOf(doc).toArray()) {
    const id = m?.get?.('id');
    if (typeof id !== 'string' || (hostLines && !hostLines.has(id))) continue;
    const list = byId.get(id);
    if (list) list.push(m);
    else byId.set(id, [m]);
  }
  return [...byId].map(([id, maps]) => readSection(id, maps, hostLines?.get(id)));
}

/** The whole document in session form. */
export function read(doc: Y.Doc, options: ReadOptions = {}): SharedSession {
  const meta = metaOf(doc);
  const title = meta.get('title');
  const elapsed = meta.get('elapsed');
  const allowEdits = meta.get('allowEdits');
  // Keyed by the document's speaker ids: without a prototype, an id such as "__proto__" is
  // kept as an entry and one such as "constructor" never reads as a speaker that is there.
  const speakers = Object.create(null) as Record<string, ShareSpeaker>;
  for (const [id, v] of speakersOf(doc).entries()) if (v && typeof v === 'object') speakers[id] = v as ShareSpeaker;
  return {
    title: typeof title === 'string' ? title : '',
    elapsed: typeof elapsed === 'number' ? elapsed : 0,
    live: meta.get('live') === true,
    ended: meta.get('ended') === true,
    allowEdits: allowEdits === undefined || allowEdits === null ? options.allowEditsDefault === true : allowEdits !== false,
    speakers,
    sections: readSections(doc, options.hostLines),
    synced: meta.has('live'),
  };
}

export interface SectionSpan {
  sectionId: string;
  from: number;
  to: number | null;
}

const JOIN_GAP_S = 0.75;

/**
 * Consecutive spans of the same section whose gap is under 0.75 s join into one; a span
 * without an end ends at `now`.
 */
export function sectionSpans(spans: SectionSpan[], now: number): { sectionId: string; from: number; to: number }[] {
  const out: { sectionId: string; from: number; to: number }[] = [];
  for (const s of spans) {
    const to = s.to ?? now;
    const last = out[out.length - 1];
    if (last && last.sectionId === s.sectionId && s.from - last.to < JOIN_GAP_S) last.to = Math.max(last.to, to);
    else out.push({ sectionId: s.sectionId, from: s.from, to });
  }
  return out;
}
