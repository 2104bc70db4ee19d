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

const HEADING = /^(#{1,6})\s+(.*)$/;
const BULLET = /^[-*]\s+(.*)$/;
const PLUS = /^\+\s+(.*)$/;

/** Splits text into blocks; a "+" line is a bullet only when it stands alone. */
export function parseBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let para: string[] = [];
  let list: string[] | null = null;
  const flushPara = () => {
    if (para.length) blocks.push({ kind: 'paragraph', children: parseInline(para.join('\n')) });
    para = [];
  };
  const flushList = () => {
    if (list) blocks.push({ kind: 'list', items: list.map(parseInline) });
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
      blocks.push({ kind: 'heading', level: h[1].length, children: parseInline(h[2].replace(/\s+#+\s*$/, '')) });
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

const TOKEN = /(\*\*|__)(.+?)\1|(\*|_)(?!\s)(.+?)(?<!\s)\3|`([^`]+)`|\[(\d+:\d{2}(?::\d{2})?)\]/g;

/** Inline runs of one block. Unmatched markers stay as text. */
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  const push = (t: string) => {
    if (!t) return;
    const prev = out[out.length - 1];
    if (prev?.kind === 'text') prev.text += t;
    else out.push({ kind: 'text', text: t });
  };
  for (const m of text.matchAll(TOKEN)) {
    const at = m.index ?? 0;
    if (m[3] && /\w/.test(text[at - 1] ?? '') && m[3] === '_') continue; // snake_case is no italic
    push(text.slice(last, at));
    if (m[1]) out.push({ kind: 'bold', children: parseInline(m[2]) });
    else if (m[3]) out.push({ kind: 'italic', children: parseInline(m[4]) });
    else if (m[5] !== undefined) out.push({ kind: 'code', text: m[5] });
    else {
      const seconds = parseClock(m[6]);
      if (seconds === null) push(m[0]);
      else out.push({ kind: 'time', text: m[6], seconds });
    }
    last = at + m[0].length;
  }
  push(text.slice(last));
  return out;
}
