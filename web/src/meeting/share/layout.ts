// The shared document of a live share: its keys, the records it holds in session form,
// and the origins that tell the host's writes from the participants' edits.

import * as Y from 'yjs';
import { readActionLine } from '../../session/note/parse';

/** Transactions of the host program. */
export const MODERATOR = 'moderator';
/** Transactions of a participant's edit. */
export const EDITOR = 'editor';

export const META = 'meta';
export const SPEAKERS = 'speakers';
export const SECTIONS = 'sections';

/** The awareness state the host program announces. */
export const HOST_AWARENESS = { name: 'Host', role: 'host' } as const;

export interface ShareAction {
  text: string;
  done: boolean;
  /** The state another app wrote in the action's box ("/" begun, "-" dropped …). */
  mark?: string;
}

export interface ShareSummary {
  text: string;
  engine?: string;
  source?: string;
  actions: ShareAction[];
}

export interface ShareEntry {
  id: number;
  speakerId: string;
  /** Seconds on the session clock. */
  at: number;
  text: string;
  /** "seed" for a line of the prepared material. */
  src?: string;
  /** The original text of a seed line. */
  seedText?: string;
}

export interface ShareSpeaker {
  id: string;
  name: string;
  seed: number;
  [field: string]: unknown;
}

export interface ShareSection {
  id: string;
  title: string;
  kind?: string;
  prompt?: string;
  entries: ShareEntry[];
  summary?: ShareSummary;
}

export interface ShareFlags {
  live: boolean;
  ended: boolean;
  allowEdits: boolean;
}

export interface ShareMetaFields extends Partial<ShareFlags> {
  title?: string;
  elapsed?: number;
}

/** The session as the host pushes it. */
export interface HostSession {
  title: string;
  /** Whole seconds since the session began. */
  elapsed: number;
  speakers: ShareSpeaker[];
  sections: (Omit<ShareSection, 'summary'> & { summary?: ShareSummary & { edited?: boolean } })[];
}

/** The shared document read back in session form. */
export interface SharedSession extends ShareFlags {
  title: string;
  elapsed: number;
  speakers: Record<string, ShareSpeaker>;
  sections: ShareSection[];
  /** The host has written the document at least once. */
  synced: boolean;
}

/** The summaries last written to the share, by section id. */
export type GivenSummaries = Map<string, ShareSummary>;

export type YMap = Y.Map<unknown>;

export const metaOf = (doc: Y.Doc) => doc.getMap<unknown>(META);
export const speakersOf = (doc: Y.Doc) => doc.getMap<unknown>(SPEAKERS);
export const sectionsOf = (doc: Y.Doc) => doc.getArray<YMap>(SECTIONS);

/** Every map of the document that belongs to a section, in document order. */
export function mapsOf(doc: Y.Doc, sectionId: string): YMap[] {
  return sectionsOf(doc)
    .toArray()
    .filter((m) => m instanceof Y.Map && m.get('id') === sectionId);
}

/** The entry maps of one section map. */
export function entriesOf(section: YMap): Y.Array<YMap> | null {
  const e = section.get('entries');
  return e instanceof Y.Array ? (e as Y.Array<YMap>) : null;
}

export function summaryMapOf(section: YMap): YMap | null {
  const s = section.get('summary');
  return s instanceof Y.Map ? s : null;
}

/** The map whose summary the document shows: the first one that has a summary. */
export function summaryHolder(maps: YMap[]): YMap | null {
  return maps.find((m) => summaryMapOf(m) !== null) ?? null;
}

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

/** A box state a note can hold; anything else a writer put there is not taken. */
const noteMark = (v: unknown): string | undefined => (typeof v === 'string' && readActionLine(`- [${v}] a`)?.mark === v ? v : undefined);

function readAction(a: YMap): ShareAction {
  const out: ShareAction = { text: str(a.get('text')) ?? '', done: a.get('done') === true };
  const mark = noteMark(a.get('mark'));
  if (mark !== undefined) out.mark = mark;
  return out;
}

const copyAction = (a: ShareAction): ShareAction => (a.mark !== undefined ? { text: a.text, done: a.done, mark: a.mark } : { text: a.text, done: a.done });

export function readSummary(m: YMap): ShareSummary {
  const actions = m.get('actions');
  const list = actions instanceof Y.Array ? (actions.toArray() as unknown[]) : [];
  const out: ShareSummary = {
    text: str(m.get('text')) ?? '',
    actions: list.filter((a): a is YMap => a instanceof Y.Map).map(readAction),
  };
  const engine = str(m.get('engine'));
  if (engine !== undefined) out.engine = engine;
  const source = str(m.get('source'));
  if (source !== undefined) out.source = source;
  return out;
}

export function readEntry(m: YMap): ShareEntry | null {
  const id = m.get('id');
  if (typeof id !== 'number') return null;
  const at = m.get('at');
  const e: ShareEntry = { id, speakerId: str(m.get('speakerId')) ?? '', at: typeof at === 'number' ? at : 0, text: str(m.get('text')) ?? '' };
  const src = str(m.get('src'));
  if (src !== undefined) e.src = src;
  const seedText = str(m.get('seedText'));
  if (seedText !== undefined) e.seedText = seedText;
  return e;
}

/** Two summaries with the same text, engine and actions (each with its box). */
export function sameSummary(a: ShareSummary | null | undefined, b: ShareSummary | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  if (a.text !== b.text || (a.engine ?? null) !== (b.engine ?? null) || a.actions.length !== b.actions.length) return false;
  return a.actions.every((x, i) => x.text === b.actions[i].text && x.done === b.actions[i].done && (x.mark ?? null) === (b.actions[i].mark ?? null));
}

/** A plain copy of a summary, without any field the share does not keep. */
export function givenCopy(s: ShareSummary): ShareSummary {
  const out: ShareSummary = { text: s.text, actions: s.actions.map(copyAction) };
  if (s.engine !== undefined) out.engine = s.engine;
  if (s.source !== undefined) out.source = s.source;
  return out;
}

export function summaryMap(s: ShareSummary): YMap {
  const m = new Y.Map<unknown>();
  m.set('text', s.text);
  if (s.engine !== undefined) m.set('engine', s.engine);
  if (s.source !== undefined) m.set('source', s.source);
  m.set('actions', Y.Array.from(s.actions.map(actionMap)));
  return m;
}

export function actionMap(a: ShareAction): YMap {
  const m = new Y.Map<unknown>();
  m.set('text', a.text);
  m.set('done', a.done);
  if (a.mark !== undefined) m.set('mark', a.mark);
  return m;
}
