// Applies what the user changed in the Markdown mode of the session document.

import type { Action, Entry, Section, SessionDoc, Speaker, Summary } from '../doc/types';
import type { IdCounter } from '../ids';
import { LOCALES, translateIn } from '../texts';
import { alignedText } from './align';
import { asLines, unescapeFurther, unescapeLine, unescapeNoteText } from './escape';
import { type BodyLine, type ParsedAction, type ParsedSection, actionBox, type ParsedSummary, type SpeechLine, allActionsHeadings, isSectionHeading, nameKey, parseNote, readActionLine, readSpeechLine } from './parse';
import type { EditRecord, LineRef } from './references';

export type EditableDoc = Pick<SessionDoc, 'title' | 'speakers' | 'sections' | 'properties'>;

export interface NoteEditResult {
  title: string;
  speakers: Speaker[];
  sections: Section[];
  /** The front-matter properties the Ossler does not write itself ('' for none). */
  properties: string;
}

interface Tie {
  entry: Entry;
  sectionId: string;
}

function sameSummary(a: ParsedSummary | undefined, b: ParsedSummary | undefined): boolean {
  if (!a || !b) return a === b;
  if (a.text !== b.text || a.actions.length !== b.actions.length) return false;
  return a.actions.every((x, i) => x.text === b.actions[i].text && actionBox(x) === actionBox(b.actions[i]));
}

/** The action as a summary keeps it: its state of another app's only while it is open. */
function actionOf(a: ParsedAction): Action {
  return a.mark !== undefined && !a.done ? { text: a.text, done: false, mark: a.mark } : { text: a.text, done: a.done };
}

function promptText(raw: string): string {
  return unescapeLine(raw.replace(/^>/u, '').replace(/^ /u, '').trim(), { quoted: true });
}

export interface MergeOptions {
  /** A typed line that is no speech line becomes a note line of its section (else it is dropped). */
  plainAsNotes?: boolean;
  /** The session id, when only its own recording embeds are the note's (see `parseNote`). */
  embedsOf?: string;
}

export function mergeNoteEdit(doc: EditableDoc, edit: EditRecord, ids: IdCounter, options: MergeOptions = {}): NoteEditResult | null {
  const merged = mergeNoteLines(doc, edit, ids, options);
  return merged && { ...merged, sections: closingListChanges(doc, edit, merged.sections) };
}

/** The edit taken in without what was changed in the closing list of all actions. */
export function mergeNoteLines(doc: EditableDoc, edit: EditRecord, ids: IdCounter, options: MergeOptions = {}): NoteEditResult | null {
  if (edit.text.trim() === '') return null;
  const snapLines = edit.snapshot.text.split('\n');
  const newLines = edit.text.split('\n');
  const refs = edit.snapshot.refs;
  const originOf = (n: number): number | null => edit.origins[n] ?? null;
  const refOf = (n: number): LineRef | null => {
    const o = originOf(n);
    return o === null ? null : (refs[o] ?? null);
  };
  const unchanged = (n: number): boolean => {
    const o = originOf(n);
    return o !== null && snapLines[o] === newLines[n];
  };

  /**
   * The further lines of an entry whose text holds line breaks: the edited lines right after
   * its first line that stem from that entry's lines in the snapshot.
   */
  const consumed = new Set<number>();
  const continuation = (entry: Entry, o: number, line: number): { lines: string[]; same: boolean } => {
    const k = asLines(entry.text).split('\n').length - 1;
    const lines: string[] = [];
    let same = true;
    for (let n = line + 1; n < newLines.length; n++) {
      const from = originOf(n);
      if (from === null || from <= o || from > o + k) break;
      if (from !== o + lines.length + 1 || newLines[n] !== snapLines[from]) same = false;
      lines.push(newLines[n]);
      consumed.add(n);
    }
    return { lines, same: same && lines.length === k };
  };

  const edited = parseNote(edit.text, (n) => refOf(n)?.k, { embedsOf: options.embedsOf });
  const snapshot = parseNote(edit.snapshot.text, (n) => refs[n]?.k);

  // Snapshot entry lines → document entries, each entry at most once.
  const ties = new Map<number, Tie>();
  const tiedIds = new Set<Entry>();
  refs.forEach((ref, n) => {
    if (!ref || ref.k !== 'entry' || ref.id === undefined) return;
    const find = (s: Section): Entry | undefined => s.entries.find((e) => e.id === ref.id && !tiedIds.has(e));
    let home = doc.sections.find((s) => s.id === ref.s);
    let entry = home ? find(home) : undefined;
    if (!entry) {
      for (const s of doc.sections) {
        entry = find(s);
        if (entry) {
          home = s;
          break;
        }
      }
    }
    if (entry && home) {
      ties.set(n, { entry, sectionId: home.id });
      tiedIds.add(entry);
    }
  });

  // Speaker names, resolved once per edit.
  const speakers = doc.speakers.map((s) => ({ ...s }));
  const resolved = new Map<string, string>();
  const roomNames = new Set(LOCALES.map((l) => translateIn(l, 'ossler.session.room').toLowerCase()));
  const resolve = (name: string): string => {
    const key = nameKey(name);
    const hit = resolved.get(key);
    if (hit !== undefined) return hit;
    let id: string;
    const known = speakers.find((s) => nameKey(s.name) === key);
    if (known) id = known.id;
    else if (roomNames.has(key)) id = '';
    else {
      id = `sp-${ids.next()}`;
      speakers.push({ id, name, seed: 31 + 3 * speakers.length });
    }
    resolved.set(key, id);
    return id;
  };
  const snapNames = new Set(snapshot.speakers.map(nameKey));
  if (edited.speakersGiven) {
    for (const name of edited.speakers) if (!snapNames.has(nameKey(name))) resolve(name);
  }

  // Which document sections still have their heading in the text.
  const headingKept = new Set<string>();
  edited.sections.forEach((p) => {
    if (p.line < 0) return;
    const ref = refOf(p.line);
    if (ref?.k === 'section' && ref.s) headingKept.add(ref.s);
  });

  // Entry lines before the first heading.
  const parsed: ParsedSection[] = [...edited.sections];
  let madeUpFor: string | null = null;
  if (parsed.length > 0 && parsed[0].line === -1) {
    const first = parsed[0];
    const o = first.body.length > 0 ? originOf(first.body[0].line) : null;
    const tie = o === null ? undefined : ties.get(o);
    if (tie && !headingKept.has(tie.sectionId)) madeUpFor = tie.sectionId;
    else if (parsed.length > 1) {
      parsed[1] = { ...parsed[1], body: [...first.body, ...parsed[1].body] };
      parsed.shift();
    }
  }

  // Lines typed between the title and the first heading are note lines of the first section.
  if (options.plainAsNotes && parsed.length > 0) {
    const titleLine = edited.preamble.find((b) => b.raw.startsWith('# '));
    const typed = edited.preamble.filter((b) => b !== titleLine && originOf(b.line) === null);
    if (typed.length > 0) parsed[0] = { ...parsed[0], body: [...typed.map((b) => ({ ...b, ...entryOf(b.raw) })), ...parsed[0].body] };
  }

  const taken = new Set<string>();
  const claimed = new Set<Entry>();
  const placed = new Map<Entry, Entry>();
  const result: Section[] = [];
  const shownSections = new Set(refs.filter((r): r is LineRef => r?.k === 'section').map((r) => r.s as string));

  for (const p of parsed) {
    let base: Section | undefined;
    if (p.line === -1) {
      base = madeUpFor ? doc.sections.find((s) => s.id === madeUpFor) : undefined;
    } else {
      const ref = refOf(p.line);
      if (ref?.k === 'section') base = doc.sections.find((s) => s.id === ref.s && !taken.has(s.id));
    }
    if (base) taken.add(base.id);

    const section: Section = base
      ? { ...base, entries: [] }
      : { id: `s-${ids.next()}`, title: p.title, entries: [] };
    if (base && p.line !== -1 && !unchanged(p.line)) section.title = p.title;

    // Prompt.
    let body: BodyLine[] = p.body;
    let promptLine = p.promptLine;
    if (promptLine && refOf(promptLine.line)?.k === 'entry') {
      body = [{ raw: promptLine.raw, line: promptLine.line, ...entryOf(promptLine.raw) }, ...body];
      promptLine = undefined;
    }
    const fromPrompt = body.find((b) => refOf(b.line)?.k === 'prompt');
    if (fromPrompt) {
      body = body.filter((b) => b !== fromPrompt);
      if (!promptLine) promptLine = { raw: fromPrompt.raw, line: fromPrompt.line };
    }
    const oldPrompt = base?.prompt;
    let prompt = oldPrompt;
    if (promptLine && !(refOf(promptLine.line)?.k === 'prompt' && unchanged(promptLine.line))) {
      prompt = promptText(promptLine.raw) || oldPrompt;
    }
    if (prompt === undefined || prompt === '') delete section.prompt;
    else section.prompt = prompt;

    // Entries.
    for (const b of body) {
      if (consumed.has(b.line)) continue;
      const o = originOf(b.line);
      const tie = o === null ? undefined : ties.get(o);
      if (tie && !claimed.has(tie.entry)) {
        claimed.add(tie.entry);
        const rest = continuation(tie.entry, o as number, b.line);
        const same = unchanged(b.line) && rest.same;
        const kept = editedEntry(tie.entry, snapLines[o as number], b, same, rest.lines, resolve);
        placed.set(tie.entry, kept);
        section.entries.push(kept);
        continue;
      }
      if (tie && unchanged(b.line)) continue;
      if (b.entry) {
        section.entries.push({
          id: ids.next(),
          speakerId: resolve(b.entry.name),
          text: b.entry.text.trim(),
          at: b.entry.at,
          edited: true,
        });
      } else if (options.plainAsNotes && b.raw.trim() !== '') {
        const before = section.entries[section.entries.length - 1];
        section.entries.push({ id: ids.next(), speakerId: '', at: before?.at ?? 0, text: unescapeNoteText(b.raw), src: 'seed' });
      }
    }

    // Summary.
    const snapSection = base ? snapshot.sections.find((s) => s.line >= 0 && refs[s.line]?.s === base.id) : undefined;
    if (base && sameSummary(p.summary, snapSection?.summary)) {
      if (base.summary) section.summary = base.summary;
      else delete section.summary;
    } else if (p.summary) {
      const old = base?.summary;
      const summary: Summary = { text: p.summary.text, actions: p.summary.actions.map(actionOf) };
      if (old?.engine !== undefined && p.summary.text === snapSection?.summary?.text) summary.engine = old.engine;
      if (old?.names) summary.names = old.names;
      summary.edited = true;
      section.summary = summary;
    } else {
      delete section.summary;
    }
    result.push(section);
  }

  // Entries the snapshot did not show go back after the entry that preceded them.
  const leftOver = new Map<string, Entry[]>();
  for (const ds of doc.sections) {
    let anchor: Entry | null = null;
    const front: Entry[] = [];
    for (const e of ds.entries) {
      if (tiedIds.has(e)) {
        const kept = placed.get(e);
        if (kept) anchor = kept;
        continue;
      }
      const home = anchor ? result.find((s) => s.entries.includes(anchor as Entry)) : undefined;
      if (home && anchor) {
        home.entries.splice(home.entries.indexOf(anchor) + 1, 0, e);
        anchor = e;
      } else front.push(e);
    }
    if (front.length > 0) {
      const home = result.find((s) => s.id === ds.id);
      if (home) home.entries.unshift(...front);
      else leftOver.set(ds.id, front);
    }
  }

  // Document sections the result lacks.
  doc.sections.forEach((ds, i) => {
    if (result.some((s) => s.id === ds.id)) return;
    let keep: Section | null = null;
    if (shownSections.has(ds.id)) {
      const rest = leftOver.get(ds.id);
      if (rest && rest.length > 0) keep = { ...ds, entries: rest };
    } else keep = ds;
    if (!keep) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const k = result.findIndex((s) => s.id === doc.sections[j].id);
      if (k >= 0) {
        at = k + 1;
        break;
      }
    }
    result.splice(at, 0, keep);
  });

  const newTitle = edited.fm.title ?? '';
  const title = newTitle === (snapshot.fm.title ?? '') ? doc.title : newTitle || doc.title;
  // Properties the front matter no longer reads as stay as they were.
  const properties = edited.problem || edited.properties === snapshot.properties ? (doc.properties ?? '') : edited.properties;
  return { title, speakers, sections: result, properties };
}

/**
 * The sections with what the user changed in the closing list of all actions taken in. Vault
 * apps show that list as task boxes like any other: a box ticked, cleared or given another
 * app's state there is taken into the action it stands for (where the section's own line of
 * that action changed too, the section's line has it), and an action typed into the list
 * becomes an action of the section before the list.
 */
export function closingListChanges(doc: EditableDoc, edit: EditRecord, sections: Section[]): Section[] {
  const { snapshot, text, origins } = edit;
  const actions = doc.sections.flatMap((s) => (s.summary?.actions ?? []).map((a, i) => ({ s: s.id, i, a })));
  const snapLines = snapshot.text.split('\n');
  // Snapshot line → the action its closing-list line stands for (the list's heading stands for none).
  const listed = new Map<number, (typeof actions)[number]>();
  snapshot.refs.forEach((ref, n) => {
    if (ref?.k === 'list' && readActionLine(snapLines[n]) && listed.size < actions.length) listed.set(n, actions[listed.size]);
  });
  const ticks = new Map<string, Map<number, ParsedAction>>();
  const typed = new Map<string, Action[]>();
  // The section whose heading came last before the list (null for one typed there), and whether the line is in the list.
  let owner: string | null = null;
  let inList = false;
  const textLines = text.split('\n');
  const isListHeading = allActionsHeadings(textLines);
  textLines.forEach((line, n) => {
    const o = origins[n] ?? null;
    const ref = o === null ? null : snapshot.refs[o];
    // As the reading has it: a note line's own "### All actions" is no list.
    const listHeading = ref?.k !== 'section' && (ref?.k !== 'entry' || line.startsWith('## ')) && isListHeading(n);
    if (isSectionHeading(line) || listHeading) {
      inList = ref?.k === 'list' || listHeading;
      if (!inList) owner = ref?.k === 'section' && ref.s ? ref.s : null;
      return;
    }
    const now = readActionLine(line);
    if (inList && line.trim() !== '' && !now) inList = false;
    if (!now) return;
    if (o === null) {
      if (inList && owner !== null) typed.set(owner, [...(typed.get(owner) ?? []), actionOf({ ...now, text: now.text.trim() })]);
      return;
    }
    const target = listed.get(o);
    const was = readActionLine(snapLines[o]);
    if (!target || !was || now.text.trim() !== was.text.trim() || actionBox(now) === actionBox(was)) return;
    const of = ticks.get(target.s) ?? new Map<number, ParsedAction>();
    of.set(target.i, now);
    ticks.set(target.s, of);
  });
  if (ticks.size === 0 && typed.size === 0) return sections;
  return sections.map((section) => {
    const of = ticks.get(section.id);
    const added = typed.get(section.id) ?? [];
    const before = doc.sections.find((s) => s.id === section.id)?.summary?.actions ?? [];
    const summary = section.summary ?? (added.length > 0 ? { text: '', actions: [] } : undefined);
    if ((!of && added.length === 0) || !summary) return section;
    let changed = added.length > 0;
    const next = summary.actions.map((a, i) => {
      const box = of?.get(i);
      const untouched = before[i] !== undefined && before[i].text === a.text && actionBox(before[i]) === actionBox(a);
      if (box === undefined || !untouched || actionBox(box) === actionBox(a)) return a;
      changed = true;
      return actionOf({ ...box, text: a.text });
    });
    return changed ? { ...section, summary: { ...summary, actions: [...next, ...added], edited: true } } : section;
  });
}

function entryOf(raw: string): { entry?: SpeechLine } {
  const entry = readSpeechLine(raw);
  return entry ? { entry } : {};
}

function editedEntry(
  entry: Entry,
  oldRaw: string,
  line: BodyLine,
  same: boolean,
  rest: readonly string[],
  resolve: (name: string) => string,
): Entry {
  if (same) return entry;
  if (entry.src === 'seed') return { ...entry, text: unescapeNoteText(line.raw, rest) };
  const further = unescapeFurther(rest);
  const more = further.length > 0 ? `\n${further.join('\n')}` : '';
  const before = readSpeechLine(oldRaw);
  if (!line.entry) {
    if (!before) return entry;
    const prefix = oldRaw.slice(0, oldRaw.length - before.text.length);
    const aligned = alignedText(prefix, before.text, line.raw);
    const text = `${aligned}${more}`.trim();
    if (aligned === '' || text === entry.text) return entry;
    return { ...entry, text, edited: true };
  }
  let changed = false;
  const next: Entry = { ...entry };
  if (!before || line.entry.name !== before.name) {
    const id = resolve(line.entry.name);
    if (id !== entry.speakerId || !before) {
      next.speakerId = id;
      changed = true;
    }
  }
  const text = `${line.entry.text}${more}`.trim();
  if (!before || text !== entry.text.trim()) {
    next.text = text;
    changed = true;
  }
  if (changed) next.edited = true;
  return changed ? next : entry;
}
