// The note's front matter, read and written as YAML: every value a YAML reader reads back
// as the text the session holds, whatever the user typed.
//
// A value is written plain when a plain scalar reads back as the same text, so ordinary
// values keep the bytes they always had, and double-quoted (escaped by the YAML library)
// otherwise. Titles and names, which the user types, are also checked against YAML 1.1
// readers, which take "yes" for true and "2026-12-19" for a date.

import { Document, Scalar, YAMLMap, YAMLSeq, isMap, isScalar, isSeq, parseDocument, stringify, type Node } from 'yaml';

/** The keys the Ossler writes itself; any other key is a property it keeps as written. */
export const OWN_KEYS = ['tavelle', 'id', 'title', 'date', 'duration', 'phase', 'speakers'] as const;

type Context = 'value' | 'item';

const BREAK = /[\n\r\u0085\u2028\u2029]/u;

/**
 * What some YAML 1.1 readers take otherwise although the YAML library reads it as text: a tab
 * (PyYAML refuses it in a plain value), the value key "=" and the merge key "<<". In a list
 * (written only since names hold commas) a name is plain only when it is made of letters,
 * digits, blanks and a few marks: such readers take ":" and "?" there as indicators.
 */
const OLD_READERS = /\t|^(?:=|<<)$/u;
const PLAIN_IN_LISTS = /^[\p{L}\p{N}][\p{L}\p{M}\p{N} .'’&()-]*$/u;

/** Whether `text` written plain in `context` reads back as `text` (YAML 1.2, and 1.1 when asked). */
function readsBackPlain(text: string, context: Context, yaml11: boolean): boolean {
  if (text === '' || BREAK.test(text)) return false;
  if (yaml11 && (OLD_READERS.test(text) || (context === 'item' && !PLAIN_IN_LISTS.test(text)))) return false;
  const source = context === 'value' ? `k: ${text}\n` : `k: [${text}]\n`;
  const versions: ('1.1' | '1.2')[] = yaml11 ? ['1.2', '1.1'] : ['1.2'];
  return versions.every((version) => {
    const doc = parseDocument(source, { version });
    if (doc.errors.length > 0 || doc.warnings.length > 0) return false;
    let value: unknown;
    try {
      value = (doc.toJS() as { k?: unknown } | null)?.k;
    } catch {
      // An alias without its anchor ("*ref"): not a text.
      return false;
    }
    return context === 'value' ? value === text : Array.isArray(value) && value.length === 1 && value[0] === text;
  });
}

const UNICODE_BREAKS = /[\u0085\u2028\u2029]/gu;

/**
 * Double-quoted on one line. The YAML library leaves the breaks that only YAML 1.1 and the
 * note's own lines count (next line, line and paragraph separator) as they are: they are
 * escaped too.
 */
function quoted(text: string): string {
  const out = stringify(text, { defaultStringType: 'QUOTE_DOUBLE', lineWidth: 0, doubleQuotedMinMultiLineLength: Number.MAX_SAFE_INTEGER });
  return out.replace(/\n$/u, '').replace(UNICODE_BREAKS, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

/** A scalar as it stands after "key: ": plain when that reads back the same, else double-quoted. */
export function yamlScalar(text: string, typed = true): string {
  return readsBackPlain(text, 'value', typed) ? text : quoted(text);
}

/**
 * The speakers value: the names joined with ", " as always, or, when that would not read
 * back as the same names (a name holding a comma, blank or padded names), a flow list.
 */
export function yamlSpeakers(names: readonly string[]): string {
  if (names.length === 0) return '';
  const joinable = names.every((n) => n !== '' && n === n.trim() && !n.includes(','));
  if (joinable) return yamlScalar(names.join(', '));
  const seq = new YAMLSeq<Scalar<string>>();
  seq.flow = true;
  for (const name of names) {
    const item = new Scalar(name);
    item.type = readsBackPlain(name, 'item', true) ? Scalar.PLAIN : Scalar.QUOTE_DOUBLE;
    seq.items.push(item);
  }
  const doc = new Document();
  doc.contents = seq;
  const out = doc.toString({ flowCollectionPadding: false, lineWidth: 0, doubleQuotedMinMultiLineLength: Number.MAX_SAFE_INTEGER });
  return out.replace(/\n$/u, '').replace(UNICODE_BREAKS, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

/** Where the front matter could not be read: its line in the note (1 = the first line) and what it says. */
export interface FrontMatterProblem {
  line: number;
  text: string;
}

export interface FrontMatter {
  /** Scalar values of the keys, as text. */
  fm: Record<string, string>;
  /** The speaker names: a list, or a text of names joined with ","; absent without the key. */
  speakers?: string[];
  /** The properties the Ossler does not write itself, as YAML text; empty when there are none. */
  properties: string;
  /** Index of the line holding the closing "---"; -1 without front matter. */
  closing: number;
  /** Set when the block between the "---" lines is not YAML properties. */
  problem?: FrontMatterProblem;
}

function scalarText(node: unknown): string | undefined {
  if (node === null || node === undefined) return '';
  if (!isScalar(node)) return undefined;
  return node.value === null || node.value === undefined ? '' : String(node.value);
}

function namesOf(node: unknown): string[] | undefined {
  if (isSeq(node)) {
    return node.items.map((item) => scalarText(item)).filter((n): n is string => n !== undefined && n.trim() !== '').map((n) => n.trim());
  }
  const text = scalarText(node);
  if (text === undefined) return undefined;
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/**
 * Reads the front matter of a note: the lines between a first line starting with "---" and
 * the next line starting with "---", as YAML in which every scalar is text. Text that is not
 * YAML properties gives no values and a problem that names the line.
 */
export function readFrontMatter(text: string, lines: readonly string[]): FrontMatter {
  const none: FrontMatter = { fm: {}, properties: '', closing: -1 };
  if (!text.startsWith('---')) return none;
  const at = text.indexOf('\n---', 3);
  if (at < 0) return none;
  let closing = 0;
  for (let i = 0; i <= at; i++) if (text.charCodeAt(i) === 10) closing++;
  const source = lines.slice(1, closing).join('\n');
  const doc = parseDocument(source, { schema: 'failsafe', uniqueKeys: false });
  const out: FrontMatter = { fm: {}, properties: '', closing };
  const error = doc.errors[0];
  if (error) {
    const line = error.linePos?.[0].line ?? 1;
    out.problem = { line: line + 1, text: lines[line] ?? '' };
    return out;
  }
  const contents = doc.contents as Node | null;
  if (contents === null || (isScalar(contents) && scalarText(contents) === '')) return out;
  if (!isMap(contents)) {
    out.problem = { line: 2, text: lines[1] ?? '' };
    return out;
  }
  const own = new Set<string>(OWN_KEYS);
  const kept = new YAMLMap();
  for (const pair of contents.items) {
    const key = scalarText(pair.key);
    if (key === undefined) {
      kept.items.push(pair);
      continue;
    }
    if (!own.has(key.trim())) {
      kept.items.push(pair);
      continue;
    }
    const name = key.trim();
    if (name === 'speakers') {
      const names = namesOf(pair.value);
      if (names) {
        out.speakers = names;
        out.fm.speakers = names.join(', ');
      }
      continue;
    }
    const value = scalarText(pair.value);
    if (value !== undefined) out.fm[name] = value;
  }
  if (kept.items.length > 0) {
    const others = new Document(undefined, { schema: 'failsafe' });
    others.contents = kept;
    out.properties = others.toString({ lineWidth: 0 }).replace(/\n+$/u, '');
  }
  return out;
}

/**
 * The stored properties as lines to write into the front matter, or none when the text is
 * not YAML properties or holds a key the Ossler writes itself (it would be there twice).
 */
export function propertyLines(properties: string | undefined): string[] {
  if (!properties || properties.trim() === '') return [];
  const doc = parseDocument(properties, { schema: 'failsafe', uniqueKeys: false });
  if (doc.errors.length > 0 || !isMap(doc.contents)) return [];
  const own = new Set<string>(OWN_KEYS);
  if (doc.contents.items.some((p) => own.has((scalarText(p.key) ?? '').trim()))) return [];
  const lines = properties.replace(/\n+$/u, '').split('\n');
  if (lines.some((l) => l.startsWith('---') || l.startsWith('...'))) return [];
  return lines;
}
