// Takes in what the user changed in a session's note outside the Ossler (in a text editor,
// through a sync tool): the same reading as a Markdown edit in the app, against the note the
// Ossler wrote for the stored document, with line origins found by a line diff.
//
// A file changed elsewhere may also be cut off or half synced, so the reading only adds and
// changes: transcript lines, sections and summaries that are missing from the file stay in
// the session (the user removes them in the app, where they see it). A typed plain line
// becomes a note line of its section instead of being dropped.

import type { Section, SessionDoc } from '../doc/types';
import type { IdCounter } from '../ids';
import { LOCALES, type Locale } from '../texts';
import { unescapeLine } from './escape';
import { type FrontMatterProblem, readFrontMatter } from './frontMatter';
import { lineOrigins } from './lineDiff';
import { closingListChanges, mergeNoteLines, type EditableDoc, type NoteEditResult } from './mergeEdit';
import { normalisedNote as normalised, parseNote } from './parse';
import { NOTE_MARKER, type NoteSnapshot } from './references';
import { renderNoteSnapshot } from './render';


/**
 * Whether the text is a note of this session: its front matter holds the marker and the id.
 * In front matter that is not YAML (a vault app or an editor broke it) the marker and the id
 * still stand on lines of their own as the Ossler wrote them.
 */
export function readsAsNoteOf(text: string, id: string): boolean {
  const plain = normalised(text);
  const lines = plain.split('\n');
  const front = readFrontMatter(plain, lines);
  // A sync client or file system may store the name in its other form (composed or
  // decomposed): the note's id and the id the session was opened under are one name.
  const own = id.normalize('NFC');
  if (!front.problem) return `tavelle: ${front.fm.tavelle ?? ''}` === NOTE_MARKER && (front.fm.id ?? '').normalize('NFC') === own;
  const block = lines.slice(1, front.closing).map((l) => l.trimEnd().normalize('NFC'));
  return block.includes(NOTE_MARKER) && block.includes(`id: ${own}`);
}

/** Where the note's front matter fails to read as YAML properties, or null when it reads. */
export function frontMatterProblem(text: string): FrontMatterProblem | null {
  const plain = normalised(text);
  return readFrontMatter(plain, plain.split('\n')).problem ?? null;
}

function changedLines(origins: readonly (number | null)[], snapshot: string, text: string): number {
  const a = snapshot.split('\n');
  const b = text.split('\n');
  let n = 0;
  origins.forEach((o, i) => {
    if (o === null || a[o] !== b[i]) n++;
  });
  return n + Math.max(0, a.length - b.length);
}

/**
 * The file's lines with each one that is a line of the snapshot in the other Unicode form
 * (a sync client or an app that stores text decomposed) as the snapshot has it: that is no
 * change of the user's. Other lines are taken in composed, as the Ossler keeps text.
 */
function inSnapshotForm(snapshot: string, text: string): string {
  const lines = snapshot.split('\n');
  const exact = new Set(lines);
  const byComposed = new Map<string, string>();
  for (const line of lines) if (!byComposed.has(line.normalize('NFC'))) byComposed.set(line.normalize('NFC'), line);
  return text
    .split('\n')
    .map((line) => {
      if (exact.has(line)) return line;
      const composed = line.normalize('NFC');
      return byComposed.get(composed) ?? composed;
    })
    .join('\n');
}

/** The rendering the file was most likely written from: the locale whose note differs least. */
function closestSnapshot(doc: SessionDoc, fileText: string, locales: readonly Locale[]): { snapshot: NoteSnapshot; origins: (number | null)[]; text: string } {
  let best: { snapshot: NoteSnapshot; origins: (number | null)[]; text: string; cost: number } | null = null;
  const seen = new Set<string>();
  for (const locale of locales) {
    const snapshot = renderNoteSnapshot(doc, locale);
    if (seen.has(snapshot.text)) continue;
    seen.add(snapshot.text);
    const text = inSnapshotForm(snapshot.text, fileText);
    const origins = lineOrigins(snapshot.text, text);
    const cost = changedLines(origins, snapshot.text, text);
    if (!best || cost < best.cost) best = { snapshot, origins, text, cost };
  }
  if (!best) throw new Error('no locale to render the note in');
  return best;
}

/** The result with every section, entry and summary of the document that it lost put back. */
function keepRemoved(doc: EditableDoc, result: NoteEditResult): NoteEditResult {
  const sections: Section[] = result.sections.map((s) => ({ ...s, entries: [...s.entries] }));
  const indexOf = (id: string) => sections.findIndex((s) => s.id === id);

  // A section whose heading is gone comes back with its own entries, from wherever they went.
  doc.sections.forEach((ds, i) => {
    if (indexOf(ds.id) >= 0) return;
    const entries = ds.entries.map((e) => {
      for (const s of sections) {
        const k = s.entries.findIndex((x) => x.id === e.id);
        if (k >= 0) return s.entries.splice(k, 1)[0];
      }
      return e;
    });
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const k = indexOf(doc.sections[j].id);
      if (k >= 0) {
        at = k + 1;
        break;
      }
    }
    sections.splice(at, 0, { ...ds, entries });
  });

  // An entry whose line is gone comes back after the entry that preceded it.
  const present = new Set(sections.flatMap((s) => s.entries.map((e) => e.id)));
  for (const ds of doc.sections) {
    const home = sections[indexOf(ds.id)];
    let anchor: number | null = null;
    for (const e of ds.entries) {
      if (present.has(e.id)) {
        if (home.entries.some((x) => x.id === e.id)) anchor = e.id;
        continue;
      }
      const k = anchor === null ? -1 : home.entries.findIndex((x) => x.id === anchor);
      home.entries.splice(k + 1, 0, e);
      present.add(e.id);
      anchor = e.id;
    }
    if (ds.summary && !home.summary) home.summary = ds.summary;
  }
  return { ...result, sections };
}

/** The title from a changed "# " line when the front matter's title was left as it was. */
function headingTitle(snapshot: string, text: string): string | null {
  const line = (t: string) => {
    const body = t.split('\n');
    const close = body.indexOf('---', 1);
    return body.slice(close < 0 ? 0 : close + 1).find((l) => l.startsWith('# '));
  };
  const before = line(snapshot);
  const after = line(text);
  if (before === undefined || after === undefined || before === after) return null;
  const title = unescapeLine(after.slice(2).trim(), { heading: true });
  return title === '' ? null : title;
}

/**
 * The session with what the note file changed taken in, or null when the file does not read
 * as this session's note (then nothing is taken in). `locales` lists the interface locales the
 * note may have been written in, the likeliest first.
 */
export function takeInOutsideNote(doc: SessionDoc, fileText: string, ids: IdCounter, locales: readonly Locale[] = LOCALES): SessionDoc | null {
  if (!readsAsNoteOf(normalised(fileText), doc.id)) return null;
  const { snapshot, origins, text } = closestSnapshot(doc, normalised(fileText), locales);
  // An embed of another recording is the user's line: only the session's own embeds are
  // rendered again from its recordings.
  const merged = mergeNoteLines(doc, { snapshot, text, origins }, ids, { plainAsNotes: true, embedsOf: doc.id });
  if (!merged) return null;
  const kept = keepRemoved(doc, merged);
  const fmTitleKept = parseNote(text).fm.title === parseNote(snapshot.text).fm.title;
  const title = (fmTitleKept ? headingTitle(snapshot.text, text) : null) ?? kept.title;
  // After what the file lost is back, so a box ticked in the list reaches a section whose heading is gone too.
  const sections = closingListChanges(doc, { snapshot, text, origins }, kept.sections);
  const out: SessionDoc = { ...doc, title, speakers: kept.speakers, sections };
  if (merged.properties) out.properties = merged.properties;
  else delete out.properties;
  return out;
}
