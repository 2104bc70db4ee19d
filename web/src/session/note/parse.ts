// Reads a vault note back. The reader never fails: what it cannot place is ignored or
// kept as a plain body line.

import { oneLine } from '../../kit/one-line';
import { LOCALES, translateIn } from '../texts';
import { isEmbedLine, unescapeLabel, unescapeLine } from './escape';
import { type FrontMatterProblem, readFrontMatter } from './frontMatter';
import type { LineKind } from './references';

export { isEmbedLine };

export interface SpeechLine {
  name: string;
  at: number;
  text: string;
}

export interface BodyLine {
  raw: string;
  line: number;
  entry?: SpeechLine;
}

export interface ParsedAction {
  done: boolean;
  text: string;
  /** A state of another app's in the box: see `Action.mark`. */
  mark?: string;
}

export interface ParsedSummary {
  text: string;
  actions: ParsedAction[];
}

export interface ParsedSection {
  title: string;
  /** Line number of the heading; -1 for entry lines that come before any heading. */
  line: number;
  raw: string;
  body: BodyLine[];
  prompt?: string;
  promptLine?: { raw: string; line: number };
  summary?: ParsedSummary;
}

export interface ParsedNote {
  /** Scalar values of the front matter, as text. */
  fm: Record<string, string>;
  title: string;
  speakers: string[];
  /** Whether the front matter names the speakers at all. */
  speakersGiven: boolean;
  /** Front-matter properties the Ossler does not write itself, as YAML text ('' for none). */
  properties: string;
  /** Set when the front matter is not YAML properties (the body is read all the same). */
  problem?: FrontMatterProblem;
  /** Non-blank lines between the front matter and the first section (the title line among them). */
  preamble: BodyLine[];
  sections: ParsedSection[];
}

export type KindOf = (line: number) => LineKind | null | undefined;

const SPEECH = /^\*\*(.+?)\*\*\s*\((\d+):(\d{2})(?::(\d{2}))?\)\s*:\s*(.*)$/su;
const ACTION = /^- \[( |x|[/\-><!?*])\]\s+(.*)$/su;

/** The text as the renderer writes it: no byte-order mark, line feeds only. */
export function normalisedNote(text: string): string {
  return text.replace(/^\uFEFF/u, '').replace(/\r\n?/gu, '\n');
}

/** A speaker name as the note's lines compare it: on one line, trimmed, in lower case. */
export const nameKey = (name: string): string => oneLine(name).trim().toLowerCase();

export function readSpeechLine(raw: string): SpeechLine | null {
  const m = SPEECH.exec(raw);
  if (!m) return null;
  const a = Number(m[2]);
  const b = Number(m[3]);
  const at = m[4] === undefined ? a * 60 + b : a * 3600 + b * 60 + Number(m[4]);
  return { name: unescapeLabel(m[1].trim()), at, text: m[5] };
}

export function readActionLine(raw: string): ParsedAction | null {
  const m = ACTION.exec(raw);
  if (!m) return null;
  return m[1] === 'x' || m[1] === ' ' ? { done: m[1] === 'x', text: m[2] } : { done: false, text: m[2], mark: m[1] };
}

/** The action's box as a note writes it: "x" when done, else its state or a blank. */
export const actionBox = (a: { done: boolean; mark?: string }): string => (a.done ? 'x' : (a.mark ?? ' '));


export interface ParseOptions {
  /**
   * The session whose recording embeds the note's own are: an embed line of any other
   * recording (another session's, typed in another app) is a body line like any other.
   * Without it every recording embed line is the note's own.
   */
  embedsOf?: string;
}

/**
 * Whether the line opens a section: "## " and its title, or "##" alone, which is how a
 * section titled with nothing reads once an app has trimmed the white space at line ends.
 */
export function isSectionHeading(raw: string): boolean {
  return raw.startsWith('## ') || /^##[ \t]*$/u.test(raw);
}

export function isAllActionsHeading(title: string): boolean {
  const t = title.trim().toLowerCase();
  return LOCALES.some((loc) => translateIn(loc, 'download.note.allActions').toLowerCase() === t);
}

/** A heading at any level from "##" on, closing "#" run and all, as apps that tidy markdown write one. */
const ANY_HEADING = /^(#{2,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/u;

/**
 * Which lines of a note are the heading of the closing list of all actions: "## " and its
 * title, closing "#" run and all, anywhere; the title under a deeper heading, as another app may
 * rewrite it, only where the list stands last in the note with its actions after it (a note
 * line "# All actions" is written with three "#" in its section).
 */
export function allActionsHeadings(lines: readonly string[]): (n: number) => boolean {
  let lastOther = -1;
  let actionAfter = false;
  for (let n = lines.length - 1; n >= 0; n--) {
    if (lines[n].trim() === '') continue;
    if (!readActionLine(lines[n])) {
      lastOther = n;
      break;
    }
    actionAfter = true;
  }
  return (n) => {
    const m = ANY_HEADING.exec(lines[n] ?? '');
    if (!m || !isAllActionsHeading(unescapeLine(m[2].trim(), { heading: true }))) return false;
    return m[1] === '##' || (n === lastOther && actionAfter);
  };
}

export function parseNote(text: string, kindOf?: KindOf, options: ParseOptions = {}): ParsedNote {
  const ownEmbed = (raw: string): boolean => isEmbedLine(raw) && (options.embedsOf === undefined || raw.startsWith(`![[${options.embedsOf}.audio/`));
  const lines = text.split('\n');
  const listHeading = allActionsHeadings(lines);
  const front = readFrontMatter(text, lines);
  const { fm, closing } = front;
  const sections: ParsedSection[] = [];
  const preamble: BodyLine[] = [];
  let current: ParsedSection | null = null;
  let beforeList: ParsedSection | null = null;
  let inList = false;
  let inSummary = false;
  const enterList = (): void => {
    if (!inList) beforeList = current;
    current = null;
    inList = true;
    inSummary = false;
  };

  const startAt = closing < 0 ? 0 : closing;
  for (let n = startAt; n < lines.length; n++) {
    const raw = n === closing ? lines[n].slice(3) : lines[n];
    const kind = kindOf ? kindOf(n) : undefined;
    if (kindOf && kind === 'list') {
      // The list's heading opens the list as it stands, so what is typed there is read as in the list.
      if (/^#{2,6}(?:[ \t]|$)/u.test(raw)) enterList();
      continue;
    }

    // "##" alone on a line an entry wrote is that entry's text: earlier notes wrote it unescaped.
    const entryLine = kindOf !== undefined && kind === 'entry' && !raw.startsWith('## ');
    if (!entryLine && (!kindOf || kind !== 'section') && listHeading(n)) {
      enterList();
      continue;
    }
    if (isSectionHeading(raw) && !entryLine) {
      const title = unescapeLine(raw.slice(2).trim(), { heading: true });
      current = { title, line: n, raw, body: [] };
      sections.push(current);
      inList = false;
      inSummary = false;
      continue;
    }

    if (inList) {
      if (raw.trim() === '' || readActionLine(raw)) continue;
      inList = false;
      current = beforeList;
    }

    // Blank too: a note line whose text starts with a line break begins with an empty line.
    if (kindOf && kind === 'entry') {
      if (!current) {
        current = { title: '', line: -1, raw: '', body: [] };
        sections.push(current);
      }
      current.body.push(bodyLine(raw, n));
      inSummary = false;
      continue;
    }

    if (!current) {
      if (sections.length === 0 && !inList && raw.trim() !== '') preamble.push({ raw, line: n });
      continue;
    }

    // Inside a summary the callout's own first line is a line of its text: the quote goes on.
    if (raw.startsWith('> [!summary]') && !inSummary) {
      current.summary = { text: '', actions: [] };
      inSummary = true;
      continue;
    }
    // An empty line of the summary is written "> "; an app that trims line ends leaves ">".
    const quoted = raw.startsWith('> ') ? raw.slice(2) : raw.trimEnd() === '>' ? '' : null;
    if (inSummary && quoted !== null && current.summary) {
      current.summary.text = `${current.summary.text}\n${quoted}`.trim();
      continue;
    }
    inSummary = false;

    const action = readActionLine(raw);
    if (action && current.summary) {
      current.summary.actions.push(action);
      continue;
    }
    if (raw.startsWith('> ') && current.body.length === 0 && current.prompt === undefined) {
      current.prompt = unescapeLine(raw.slice(2).trim(), { quoted: true });
      current.promptLine = { raw, line: n };
      continue;
    }
    if (raw.trim() !== '' && !ownEmbed(raw)) current.body.push(bodyLine(raw, n));
  }

  const note: ParsedNote = {
    fm,
    title: fm.title ?? '',
    speakers: front.speakers ?? ['You'],
    speakersGiven: front.speakers !== undefined,
    properties: front.properties,
    preamble,
    sections,
  };
  if (front.problem) note.problem = front.problem;
  return note;
}

function bodyLine(raw: string, line: number): BodyLine {
  const entry = readSpeechLine(raw);
  return entry ? { raw, line, entry } : { raw, line };
}
