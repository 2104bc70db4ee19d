// Reads a vault note back. The reader never fails: what it cannot place is ignored or
// kept as a plain body line.

import { LOCALES, translateIn } from '../texts';
import type { LineKind } from './references';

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

export interface ParsedSummary {
  text: string;
  actions: { done: boolean; text: string }[];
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
  fm: Record<string, string>;
  title: string;
  speakers: string[];
  sections: ParsedSection[];
}

export type KindOf = (line: number) => LineKind | null | undefined;

const SPEECH = /^\*\*(.+?)\*\*\s*\((\d+):(\d{2})(?::(\d{2}))?\)\s*:\s*(.*)$/su;
const ACTION = /^- \[( |x)\]\s+(.*)$/su;

export function readSpeechLine(raw: string): SpeechLine | null {
  const m = SPEECH.exec(raw);
  if (!m) return null;
  const a = Number(m[2]);
  const b = Number(m[3]);
  const at = m[4] === undefined ? a * 60 + b : a * 3600 + b * 60 + Number(m[4]);
  return { name: m[1].trim(), at, text: m[5] };
}

export function readActionLine(raw: string): { done: boolean; text: string } | null {
  const m = ACTION.exec(raw);
  return m ? { done: m[1] === 'x', text: m[2] } : null;
}

export function isEmbedLine(raw: string): boolean {
  return raw.startsWith('![[') && raw.includes('.audio/') && /\]\]\s*$/u.test(raw);
}

export function isAllActionsHeading(title: string): boolean {
  const t = title.trim().toLowerCase();
  return LOCALES.some((loc) => translateIn(loc, 'download.note.allActions').toLowerCase() === t);
}

interface FrontMatter {
  fm: Record<string, string>;
  /** Index of the line holding the closing "---"; -1 without front matter. */
  closing: number;
}

function readFrontMatter(text: string, lines: string[]): FrontMatter {
  const fm: Record<string, string> = {};
  if (!text.startsWith('---')) return { fm, closing: -1 };
  const at = text.indexOf('\n---', 3);
  if (at < 0) return { fm, closing: -1 };
  let closing = 0;
  for (let i = 0; i <= at; i++) if (text.charCodeAt(i) === 10) closing++;
  for (let i = 1; i < closing; i++) {
    const line = lines[i];
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    if (!key) continue;
    fm[key] = line.slice(colon + 1).trim();
  }
  return { fm, closing };
}

export function parseNote(text: string, kindOf?: KindOf): ParsedNote {
  const lines = text.split('\n');
  const { fm, closing } = readFrontMatter(text, lines);
  const sections: ParsedSection[] = [];
  let current: ParsedSection | null = null;
  let beforeList: ParsedSection | null = null;
  let inList = false;
  let inSummary = false;

  const startAt = closing < 0 ? 0 : closing;
  for (let n = startAt; n < lines.length; n++) {
    const raw = n === closing ? lines[n].slice(3) : lines[n];
    const kind = kindOf ? kindOf(n) : undefined;
    if (kindOf && kind === 'list') continue;

    if (raw.startsWith('## ')) {
      const title = raw.slice(3).trim();
      if (isAllActionsHeading(title) && (!kindOf || kind !== 'section')) {
        if (kindOf) continue;
        if (!inList) beforeList = current;
        current = null;
        inList = true;
        inSummary = false;
        continue;
      }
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

    if (kindOf && kind === 'entry' && raw.trim() !== '') {
      if (!current) {
        current = { title: '', line: -1, raw: '', body: [] };
        sections.push(current);
      }
      current.body.push(bodyLine(raw, n));
      inSummary = false;
      continue;
    }

    if (!current) continue;

    if (raw.startsWith('> [!summary]')) {
      current.summary = { text: '', actions: [] };
      inSummary = true;
      continue;
    }
    if (inSummary && raw.startsWith('> ') && current.summary) {
      current.summary.text = `${current.summary.text}\n${raw.slice(2)}`.trim();
      continue;
    }
    inSummary = false;

    const action = readActionLine(raw);
    if (action && current.summary) {
      current.summary.actions.push(action);
      continue;
    }
    if (raw.startsWith('> ') && current.body.length === 0 && current.prompt === undefined) {
      current.prompt = raw.slice(2).trim();
      current.promptLine = { raw, line: n };
      continue;
    }
    if (raw.trim() !== '' && !isEmbedLine(raw)) current.body.push(bodyLine(raw, n));
  }

  const speakers =
    fm.speakers === undefined
      ? ['You']
      : fm.speakers
          .split(',')
          .map((s) => s.trim())
          .filter((s) => s !== '');
  return { fm, title: fm.title ?? '', speakers, sections };
}

function bodyLine(raw: string, line: number): BodyLine {
  const entry = readSpeechLine(raw);
  return entry ? { raw, line, entry } : { raw, line };
}
