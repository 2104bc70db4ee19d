// A user's text on a line of its own in the note (a note line, the further lines of a text
// that holds line breaks, a prompt's text, a heading's text) is written as typed, so other
// vault apps show the user's markdown as the user wrote it. Only where the note's own reader
// would take the line for something else does it get a backslash before its first character
// (markdown shows the character itself), and reading takes exactly that backslash away again:
// - a line of its own: "## " or "##" alone (a section heading), "> [!summary]" (a summary),
//   "> " where the section could still take its prompt, an embed of one of the session's own
//   recordings (the reader skips it, and the vault takes it out when it deletes them), a
//   transcript line "**Name** (0:05): …" (a task box "- [ ] …" and an embed of another
//   session's recording stay as typed: a section's lines come before its summary, only a
//   summary takes actions, and only the session's own embeds are the note's);
// - a prompt's text after "> ": "[!summary]";
// - a heading's text: an embed.
// Notes written earlier escaped every start of a markdown structure; reading still takes
// away the backslash before any of those, so a text that itself starts with a backslash
// before one gets one more.

import { escapeSeedHeading, unescapeSeedHeading } from './seed';

export interface LineContext {
  /** The line could read as a transcript line ("**Name** (0:05): …"). */
  speech?: boolean;
  /** The text follows "> " (a prompt), where "[!" would open a callout. */
  quoted?: boolean;
  /** The text follows "# " or "## ": only an embed starts anything there. */
  heading?: boolean;
  /** A line of its own before any other line of its section: "> " would read as the prompt. */
  promptOpen?: boolean;
  /** The session whose recordings an embed on the line may name; without it any recording's. */
  session?: string;
}

/**
 * A text that may hold line breaks, with every carriage return (alone or before a line feed)
 * as a line feed: markdown readers end a line there, and so does the note's reader of a file
 * saved elsewhere, so the note writes it as the line break it is.
 */
export function asLines(text: string): string {
  return text.replace(/\r\n?/gu, '\n');
}

/** A recording embed line, which the reader skips. */
export function isEmbedLine(raw: string): boolean {
  return raw.startsWith('![[') && raw.includes('.audio/') && /\]\]\s*$/u.test(raw);
}

const SPEECH_SHAPE = /^\*\*(.+?)\*\*\s*\((\d+):(\d{2})(?::(\d{2}))?\)\s*:/su;

// Every start of a markdown structure, as earlier notes escaped them.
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

/** Whether a line starting with a backslash before `text` was an escaped line of an earlier note. */
function escapedEarlier(text: string, context: LineContext): boolean {
  const t = text.replace(/^\s+/u, '');
  if (t.startsWith('\\')) return escapedEarlier(t.slice(1), context);
  if (context.heading) return EMBED.test(t);
  if (STARTS.some((re) => re.test(t))) return true;
  if (context.speech && SPEECH_SHAPE.test(t)) return true;
  return context.quoted === true && t.startsWith('[!');
}

/** Whether an embed line names a recording of the session (either Unicode form of its id); of any session without one. */
function embedsOwn(line: string, session: string | undefined): boolean {
  if (session === undefined) return true;
  return line.slice(3, line.indexOf('.audio/')).normalize('NFC') === session.normalize('NFC');
}

/** Whether the note's reader would take the written text for something other than the text. */
function misread(text: string, context: LineContext): boolean {
  if (context.heading) return EMBED.test(text.replace(/^\s+/u, ''));
  if (context.quoted) return text.startsWith('[!summary]');
  if (text.startsWith('## ') || /^##[ \t]*$/u.test(text) || text.startsWith('> [!summary]')) return true;
  if (context.promptOpen && text.startsWith('> ')) return true;
  if (isEmbedLine(text) && embedsOwn(text, context.session)) return true;
  return context.speech === true && SPEECH_SHAPE.test(text);
}

/** One line of a user's text as written in the note; `force` escapes it in any case. */
export function escapeLine(text: string, context: LineContext = {}, force = false): string {
  const escape = force || misread(text, context) || unescapeLine(text, context) !== text;
  return escape ? text.replace(/^(\s*)/u, '$1\\') : text;
}

/** The text of a line as `escapeLine` (or the writer of an earlier note) wrote it. */
export function unescapeLine(line: string, context: LineContext = {}): string {
  const m = /^(\s*)\\/u.exec(line);
  if (!m) return line;
  const rest = m[1] + line.slice(m[0].length);
  return escapedEarlier(rest, context) ? rest : line;
}

/** Whether a written line is a body line of its section, so no later line reads as its prompt. */
const bodyLine = (line: string): boolean => line.trim() !== '';

/**
 * The lines of a text that holds line breaks, from the second on, as written after its
 * first line (which follows a prefix of its own or the seed heading rule). `promptOpen`
 * tells whether the section could still take a prompt after the first line.
 */
export function furtherLines(text: string, promptOpen = false, session?: string): string[] {
  let open = promptOpen;
  return text
    .split('\n')
    .slice(1)
    .map((l) => {
      const line = escapeLine(l, { speech: true, promptOpen: open, session });
      if (bodyLine(line)) open = false;
      return line;
    });
}

/**
 * A note line (free text of a section) as written: the seed heading rule, else the line
 * escape. `promptOpen` tells whether the section could still take its prompt here.
 */
export function escapeNoteText(text: string, promptOpen = false, session?: string): string {
  const first = text.split('\n')[0];
  const heading = escapeSeedHeading(text);
  // Reading takes two "#" off a start of three to six: a first line the rule left so keeps them with a backslash.
  const force = unescapeSeedHeading(text) !== text || unheadedAfterBackslash(text);
  const head = heading !== text ? heading.split('\n')[0] : escapeLine(first, { speech: true, promptOpen, session }, force);
  const rest = furtherLines(text, promptOpen && !bodyLine(head), session);
  return [head, ...rest].join('\n');
}

/** Whether the written lines of a text leave the section able to take its prompt after them. */
export function promptStaysOpen(written: string): boolean {
  return !written.split('\n').some(bodyLine);
}

// Five or six "#" and white space, which the seed heading rule leaves as they are and
// reading would shorten by two: the white space may be any the rule counts (a no-break
// space, a form feed), not only the blank or tab of a markdown heading.
const UNHEADED = /^[^\S\n]*#{5,6}\s/u;

/** Whether the text, after its leading white space, is backslashes before five or six "#" and white space. */
function unheadedBehindBackslashes(text: string): boolean {
  const t = text.replace(/^[^\S\n]+/u, '');
  return t.startsWith('\\') ? unheadedBehindBackslashes(t.slice(1)) : UNHEADED.test(t);
}

/** Whether the text starts with a backslash that reading would take away before such a run. */
function unheadedAfterBackslash(text: string): boolean {
  const m = /^[^\S\n]*\\/u.exec(text);
  return m !== null && unheadedBehindBackslashes(text.slice(m[0].length));
}

/** A note line's text from its written lines: the first line and the further ones. */
export function unescapeNoteText(first: string, rest: readonly string[] = []): string {
  const further = rest.map((l) => unescapeLine(l, { speech: true }));
  const whole = [first, ...further].join('\n');
  const heading = unescapeSeedHeading(whole);
  if (heading !== whole) return heading;
  const head = unheadedAfterBackslash(whole) ? first.replace(/^([^\S\n]*)\\/u, '$1') : unescapeLine(first, { speech: true });
  return [head, ...further].join('\n');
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
