// Line references of a rendered note: which line stands for which part of the document.

export type LineKind = 'section' | 'prompt' | 'entry' | 'list';

export interface LineRef {
  k: LineKind;
  s?: string;
  id?: number;
}

export interface NoteSnapshot {
  text: string;
  /** One slot per line of `text`. */
  refs: (LineRef | null)[];
}

/** What the Markdown editor hands back: the edited text and, per line, its snapshot line. */
export interface EditRecord {
  snapshot: NoteSnapshot;
  text: string;
  origins: (number | null)[];
}

export const NOTE_MARKER = 'tavelle: ossler/v1';
