import { parseClock } from './clock';

// A light markdown for summaries: paragraphs, headings, bullet lists, and
// inline bold, italic, code and clock times in square brackets.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'bold'; children: Inline[] }
  | { kind: 'italic'; children: Inline[] }
  | { kind: 'code'; text: string }
  | { kind: 'time'; text: string; seconds: number };

export type Block =
  | { kind: 'heading'; level: number; children: Inline[] }
  | { kind: 'list'; items: Inline[][] }
  | { kind: 'paragraph'; children: Inline[] };

/** Work done by the reader: characters it looked at, for checks of its cost. */
export interface ReadCost {
  steps: number;
}

const HEADING = /^(#{1,6})\s+(.*)$/;
const BULLET = /^[-*]\s+(.*)$/;
const PLUS = /^\+\s+(.*)$/;

/** A heading's text without the "#" run that may close it (after a blank). */
function withoutClosingHashes(text: string, cost?: ReadCost): string {
  let k = text.length;
  while (k > 0 && text[k - 1] === '#') k--;
  if (k === text.length || !isSpace(text[k - 1])) return text;
  while (k > 0 && isSpace(text[k - 1])) k--;
  if (cost) cost.steps += text.length - k;
  return text.slice(0, k);
}

/** Splits text into blocks; a "+" line is a bullet only when it stands alone. */
export function parseBlocks(text: string, cost?: ReadCost): Block[] {
  const blocks: Block[] = [];
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let para: string[] = [];
  let list: string[] | null = null;
  const flushPara = () => {
    if (para.length) blocks.push({ kind: 'paragraph', children: parseInline(para.join('\n'), cost) });
    para = [];
  };
  const flushList = () => {
    if (list) blocks.push({ kind: 'list', items: list.map((item) => parseInline(item, cost)) });
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) {
      flushPara();
      flushList();
      continue;
    }
    const h = HEADING.exec(line);
    if (h) {
      flushPara();
      flushList();
      blocks.push({ kind: 'heading', level: h[1].length, children: parseInline(withoutClosingHashes(h[2], cost), cost) });
      continue;
    }
    const b = BULLET.exec(line);
    const alone = !lines[i - 1]?.trim() && !lines[i + 1]?.trim();
    const plus = alone && !list ? PLUS.exec(line) : null;
    if (b || plus) {
      flushPara();
      (list ??= []).push((b ?? plus)![1]);
      continue;
    }
    flushList();
    para.push(line);
  }
  flushPara();
  flushList();
  return blocks;
}

const SPACE = /\s/u;
const isSpace = (c: string | undefined) => c !== undefined && SPACE.test(c);
const isBreak = (c: string) => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';
const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9';
const WORD = /\w/u;

/**
 * For every position, where the next closing marker of each kind lies at or after it (the
 * text's length when none does). Built in one pass from the end, so that finding the nearest
 * closer never rescans the text.
 */
class Closers {
  readonly lineBreak: Int32Array;
  readonly star2: Int32Array;
  readonly under2: Int32Array;
  readonly star: Int32Array;
  readonly under: Int32Array;
  readonly tick: Int32Array;
  /** Markers that may open an italic: one before a character that is no blank (an underscore not inside a word). */
  readonly openStar: Int32Array;
  readonly openUnder: Int32Array;

  constructor(text: string, cost?: ReadCost) {
    const n = text.length;
    const tables = Array.from({ length: 8 }, () => new Int32Array(n + 2).fill(n));
    [this.lineBreak, this.star2, this.under2, this.star, this.under, this.tick, this.openStar, this.openUnder] = tables;
    for (let i = n - 1; i >= 0; i--) {
      for (const t of tables) t[i] = t[i + 1];
      const c = text[i];
      const solid = i > 0 && !isSpace(text[i - 1]);
      if (isBreak(c)) this.lineBreak[i] = i;
      else if (c === '`') this.tick[i] = i;
      else if (c === '*' || c === '_') {
        if (text[i + 1] === c) (c === '*' ? this.star2 : this.under2)[i] = i;
        if (solid) (c === '*' ? this.star : this.under)[i] = i;
        if (i + 1 < n && !isSpace(text[i + 1])) {
          if (c === '*') this.openStar[i] = i;
          else if (!(i > 0 && WORD.test(text[i - 1]))) this.openUnder[i] = i;
        }
      }
    }
    if (cost) cost.steps += n;
  }
}

/** The end (exclusive) of a clock time in square brackets that starts at `i`, or -1. */
function timeEnd(text: string, i: number, cost?: ReadCost): number {
  let k = i + 1;
  while (isDigit(text[k])) k++;
  if (cost) cost.steps += k - i;
  if (k === i + 1 || text[k] !== ':' || !isDigit(text[k + 1]) || !isDigit(text[k + 2])) return -1;
  k += 3;
  if (text[k] === ':' && isDigit(text[k + 1]) && isDigit(text[k + 2]) && text[k + 3] === ']') return k + 4;
  return text[k] === ']' ? k + 1 : -1;
}

/**
 * Inline runs of one block. Unmatched markers stay as text. A marker closes at its nearest
 * closer, and an italic's closer ends the italic opened nearest before it; "*" and "_" runs
 * close on the same line, code spans may span lines. Each position is
 * looked at once, so the cost grows with the length of the text, whatever it holds.
 */
export function parseInline(text: string, cost?: ReadCost): Inline[] {
  const out: Inline[] = [];
  const n = text.length;
  const at = new Closers(text, cost);
  let last = 0;
  const push = (t: string) => {
    if (!t) return;
    const prev = out[out.length - 1];
    if (prev?.kind === 'text') prev.text += t;
    else out.push({ kind: 'text', text: t });
  };
  const take = (from: number, end: number, token: Inline | null) => {
    push(text.slice(last, from));
    if (token) out.push(token);
    else push(text.slice(from, end));
    last = end;
  };
  let i = 0;
  while (i < n) {
    if (cost) cost.steps++;
    const c = text[i];
    if (c === '*' || c === '_') {
      if (text[i + 1] === c) {
        // Bold: the nearest pair after at least one character, on the same line.
        const j = (c === '*' ? at.star2 : at.under2)[i + 3] ?? n;
        if (j < n && at.lineBreak[i + 2] >= j) {
          take(i, j + 2, { kind: 'bold', children: parseInline(text.slice(i + 2, j), cost) });
          i = j + 2;
          continue;
        }
      }
      if (i + 1 < n && !isSpace(text[i + 1])) {
        // Italic: the nearest marker after a character that is no blank, on the same line.
        const j = (c === '*' ? at.star : at.under)[i + 2] ?? n;
        if (j < n && at.lineBreak[i + 1] >= j) {
          // snake_case is no italic: this underscore stays text, and a marker after it may still open one.
          if (c === '_' && i > 0 && WORD.test(text[i - 1])) {
            i++;
            continue;
          }
          // A marker that opens nearer before this closer takes it ("2*3 and *this*"): this one stays text.
          if ((c === '*' ? at.openStar : at.openUnder)[i + 1] + 2 <= j) {
            i++;
            continue;
          }
          take(i, j + 1, { kind: 'italic', children: parseInline(text.slice(i + 1, j), cost) });
          i = j + 1;
          continue;
        }
      }
    } else if (c === '`') {
      const j = at.tick[i + 1] ?? n;
      if (j < n && j > i + 1) {
        take(i, j + 1, { kind: 'code', text: text.slice(i + 1, j) });
        i = j + 1;
        continue;
      }
    } else if (c === '[') {
      const end = timeEnd(text, i, cost);
      if (end > 0) {
        const clock = text.slice(i + 1, end - 1);
        const seconds = parseClock(clock);
        take(i, end, seconds === null ? null : { kind: 'time', text: clock, seconds });
        i = end;
        continue;
      }
    }
    i++;
  }
  push(text.slice(last));
  return out;
}
