// A user's text on a line of its own in the note (a note line, the further lines of a text
// that holds line breaks, a prompt's text) must read back as that text and must not start a
// markdown structure of its own: a heading, a quote or callout, a list item, a rule or the
// underline that turns the line above into a heading, a code fence or an embed. In a
// heading's text only an embed would. Such a text gets a backslash before its first
// character (markdown shows the character itself); reading takes exactly that backslash
// away again.

import { escapeSeedHeading, unescapeSeedHeading } from './seed';

export interface LineContext {
  /** The line could read as a transcript line ("**Name** (0:05): …"). */
  speech?: boolean;
  /** The text follows "> " (a prompt), where "[!" would open a callout. */
  quoted?: boolean;
  /** The text follows "# " or "## ": only an embed starts anything there. */
  heading?: boolean;
}

const SPEECH_SHAPE = /^\*\*(.+?)\*\*\s*\((\d+):(\d{2})(?::(\d{2}))?\)\s*:/su;

const STARTS = [
  /^#{1,6}(?:[ \t]|$)/u, // heading
  /^>/u, // quote
  /^[-+*](?:[ \t]|$)/u, // list item
  /^(?:-[ \t]*)+$/u, // rule, or the underline of a heading
  /^=+[ \t]*$/u, // the other heading underline
  /^(?:\*[ \t]*){3,}$/u,
  /^(?:_[ \t]*){3,}$/u,
  /^(?:`{3,}|~{3,})/u, // code fence
  /^!\[\[/u, // embed
];
const EMBED = /^!\[\[/u;

function needsEscape(text: string, context: LineContext): boolean {
  const t = text.replace(/^\s+/u, '');
  if (t.startsWith('\\')) return needsEscape(t.slice(1), context);
  if (context.heading) return EMBED.test(t);
  if (STARTS.some((re) => re.test(t))) return true;
  if (context.speech && SPEECH_SHAPE.test(t)) return true;
  return context.quoted === true && t.startsWith('[!');
}

/** One line of a user's text as written in the note. */
export function escapeLine(text: string, context: LineContext = {}): string {
  return needsEscape(text, context) ? text.replace(/^(\s*)/u, '$1\\') : text;
}

/** The text of a line as `escapeLine` wrote it. */
export function unescapeLine(line: string, context: LineContext = {}): string {
  const m = /^(\s*)\\/u.exec(line);
  if (!m) return line;
  const rest = m[1] + line.slice(m[0].length);
  return needsEscape(rest, context) ? rest : line;
}

/**
 * The lines of a text that holds line breaks, from the second on, as written after its
 * first line (which follows a prefix of its own or the seed heading rule).
 */
export function furtherLines(text: string): string[] {
  return text
    .split('\n')
    .slice(1)
    .map((l) => escapeLine(l, { speech: true }));
}

/** A note line (free text of a section) as written: the seed heading rule, else the line escape. */
export function escapeNoteText(text: string): string {
  const first = text.split('\n')[0];
  const rest = furtherLines(text);
  const heading = escapeSeedHeading(text);
  const head = heading !== text ? heading.split('\n')[0] : escapeLine(first, { speech: true });
  return [head, ...rest].join('\n');
}

/** A note line's text from its written lines: the first line and the further ones. */
export function unescapeNoteText(first: string, rest: readonly string[] = []): string {
  const further = rest.map((l) => unescapeLine(l, { speech: true }));
  const whole = [first, ...further].join('\n');
  const heading = unescapeSeedHeading(whole);
  if (heading !== whole) return heading;
  return [unescapeLine(first, { speech: true }), ...further].join('\n');
}

/** The further lines of a transcript line's text, read back. */
export function unescapeFurther(rest: readonly string[]): string[] {
  return rest.map((l) => unescapeLine(l, { speech: true }));
}

const LABEL_ESCAPES = /\\([\\*])/gu;

/** A speaker label between "**" as written: "*" and "\" escaped when the plain label would not read back. */
export function escapeLabel(label: string, readsBack: (written: string) => boolean): string {
  if (readsBack(label)) return label;
  return label.replace(/[\\*]/gu, (c) => `\\${c}`);
}

export function unescapeLabel(written: string): string {
  return written.replace(LABEL_ESCAPES, '$1');
}
