// The host's writes: the whole session in one transaction, the meta fields, and keeping
// the summaries last given to the share in line before the host edits one.

import * as Y from 'yjs';
import {
  entriesOf,
  givenCopy,
  mapsOf,
  metaOf,
  MODERATOR,
  readSummary,
  sameSummary,
  sectionsOf,
  speakersOf,
  summaryMap,
  summaryMapOf,
  type GivenSummaries,
  type HostSession,
  type ShareEntry,
  type ShareFlags,
  type ShareMetaFields,
  type ShareSummary,
  type YMap,
} from './layout';

/** Sets each given meta field in one host transaction. */
export function setMeta(doc: Y.Doc, fields: ShareMetaFields): void {
  doc.transact(() => {
    const meta = metaOf(doc);
    for (const [k, v] of Object.entries(fields)) if (v !== undefined) meta.set(k, v);
  }, MODERATOR);
}

/** Marks the share as no longer live and closed to edits. */
export function stopShare(doc: Y.Doc): void {
  setMeta(doc, { live: false, allowEdits: false });
}

function entryMap(e: ShareEntry): YMap {
  const m = new Y.Map<unknown>();
  m.set('id', e.id);
  m.set('speakerId', e.speakerId);
  m.set('at', e.at);
  m.set('text', e.text);
  if (e.src === 'seed') {
    m.set('src', 'seed');
    m.set('seedText', e.seedText ?? e.text);
  }
  return m;
}

function newSectionMap(id: string): YMap {
  const m = new Y.Map<unknown>();
  m.set('id', id);
  m.set('entries', new Y.Array<YMap>());
  return m;
}

/** Where a new section map goes: right after the nearest earlier session section the document holds. */
function insertAt(doc: Y.Doc, earlier: string[]): number {
  const maps = sectionsOf(doc).toArray();
  for (let i = earlier.length - 1; i >= 0; i--) {
    let last = -1;
    maps.forEach((m, at) => {
      if (m?.get?.('id') === earlier[i]) last = at;
    });
    if (last >= 0) return last + 1;
  }
  return 0;
}

/** The summary the document shows for a section, and the map that holds (or would hold) it. */
function documentSummary(maps: YMap[]): { holder: YMap; summary: ShareSummary | null } {
  const holder = maps.find((m) => summaryMapOf(m) !== null) ?? maps[0];
  const s = summaryMapOf(holder);
  return { holder, summary: s ? readSummary(s) : null };
}

/**
 * Removes, from a section's maps, each copy of a session line that the host never wrote
 * there: someone else wrote it under the id of a line the host had yet to write.
 */
function dropForeignCopies(maps: YMap[], lines: ReadonlySet<number>, written: ReadonlySet<number> | undefined): void {
  for (const m of maps) {
    const entries = entriesOf(m);
    if (!entries) continue;
    const list = entries.toArray();
    for (let i = list.length - 1; i >= 0; i--) {
      const id = list[i]?.get?.('id');
      if (typeof id === 'number' && lines.has(id) && !written?.has(id)) entries.delete(i, 1);
    }
  }
}

/**
 * Writes the session into the document in one host transaction: meta, speakers, sections
 * and their new lines, and the summaries the participants have not changed since. With
 * `written` (the line ids this host wrote before, by section), a copy of a line it has not
 * written yet is not taken for its own: the host's line replaces it.
 */
export function hostPush(doc: Y.Doc, session: HostSession, flags: ShareFlags, given: GivenSummaries, written?: ReadonlyMap<string, ReadonlySet<number>>): void {
  doc.transact(() => {
    const meta = metaOf(doc);
    if (meta.get('title') !== session.title) meta.set('title', session.title);
    meta.set('elapsed', session.elapsed);
    meta.set('live', flags.live);
    meta.set('ended', flags.ended);
    meta.set('allowEdits', flags.allowEdits);

    const speakers = speakersOf(doc);
    for (const sp of session.speakers) {
      const had = speakers.get(sp.id) as { name?: unknown; seed?: unknown } | undefined;
      if (!had || had.name !== sp.name || had.seed !== sp.seed) speakers.set(sp.id, { ...sp });
    }

    const sections = sectionsOf(doc);
    session.sections.forEach((section, index) => {
      let maps = mapsOf(doc, section.id);
      if (maps.length === 0) {
        const at = insertAt(
          doc,
          session.sections.slice(0, index).map((s) => s.id),
        );
        sections.insert(at, [newSectionMap(section.id)]);
        maps = mapsOf(doc, section.id);
      }
      const first = maps[0];
      if (first.get('title') !== section.title) first.set('title', section.title);
      if (section.kind !== undefined && first.get('kind') !== section.kind) first.set('kind', section.kind);
      if (section.prompt !== undefined && first.get('prompt') !== section.prompt) first.set('prompt', section.prompt);
      let entries = entriesOf(first);
      if (!entries) {
        entries = new Y.Array<YMap>();
        first.set('entries', entries);
      }
      if (written) dropForeignCopies(maps, new Set(section.entries.map((e) => e.id)), written.get(section.id));
      const known = new Set<unknown>();
      for (const m of maps) for (const e of entriesOf(m)?.toArray() ?? []) known.add(e?.get?.('id'));
      const fresh = section.entries.filter((e) => !known.has(e.id));
      if (fresh.length > 0) entries.push(fresh.map(entryMap));

      const summary = section.summary;
      if (!summary) {
        given.delete(section.id);
        for (const m of maps) if (m.has('summary')) m.delete('summary');
        return;
      }
      const mine = givenCopy(summary);
      const { holder, summary: theirs } = documentSummary(maps);
      const last = given.get(section.id);
      if (!theirs || (summary.edited !== true && !sameSummary(mine, last) && !sameSummary(mine, theirs))) holder.set('summary', summaryMap(mine));
      given.set(section.id, mine);
    });
  }, MODERATOR);
}

/**
 * Before the host changes a section's summary (`summary` is the host's summary before the
 * change): the given map remembers the document's summary when it equals the host's; a
 * summary a participant changed stays; otherwise the host's summary is written back first.
 */
export function keepGivenSummary(doc: Y.Doc, sectionId: string, summary: ShareSummary, given: GivenSummaries): void {
  const maps = mapsOf(doc, sectionId);
  if (maps.length === 0) return;
  const { holder, summary: theirs } = documentSummary(maps);
  const mine = givenCopy(summary);
  if (sameSummary(theirs, mine)) {
    given.set(sectionId, mine);
    return;
  }
  if (!sameSummary(theirs, given.get(sectionId) ?? null)) return;
  doc.transact(() => holder.set('summary', summaryMap(mine)), MODERATOR);
  given.set(sectionId, mine);
}

/**
 * Writes the host's summary of a section back over what a participant changed (none removes
 * it), in one host transaction: used when the host did not allow the change.
 */
export function restoreSummary(doc: Y.Doc, sectionId: string, summary: ShareSummary | null, given: GivenSummaries): void {
  const maps = mapsOf(doc, sectionId);
  if (maps.length === 0) return;
  doc.transact(() => {
    if (!summary) {
      for (const m of maps) if (m.has('summary')) m.delete('summary');
      given.delete(sectionId);
      return;
    }
    const mine = givenCopy(summary);
    documentSummary(maps).holder.set('summary', summaryMap(mine));
    given.set(sectionId, mine);
  }, MODERATOR);
}
