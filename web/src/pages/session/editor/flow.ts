// The transcript of a section as editable text: one line per entry, "Label (m:ss): text".

import { formatClock, parseClock } from '../../../session/clock';
import type { Entry, Speaker } from '../../../session/doc/types';
import { lineSpan } from '../../../session/transcript/lines';
import { readSpeechLine } from '../../../session/note/parse';

/** The flow text with, per line, the entry it begins (`ids`) or continues (`more`). */
export interface FlowSnapshot {
  text: string;
  ids: (number | null)[];
  more: (number | null)[];
}

export type LabelOf = (speakerId: string) => string;

/** The label of a speaker id: its name, "?" when unknown, the room label for "". */
export function labelFunction(speakers: readonly Speaker[], roomLabel: string): LabelOf {
  const byId = new Map(speakers.map((s) => [s.id, s.name]));
  return (id) => (id === '' ? roomLabel : (byId.get(id) ?? '?'));
}

export function flowLine(entry: Entry, label: LabelOf): string {
  return `${label(entry.speakerId)} (${formatClock(entry.at)}): ${entry.text}`;
}

export function flowSnapshot(entries: readonly Entry[], label: LabelOf): FlowSnapshot {
  const lines: string[] = [];
  const ids: (number | null)[] = [];
  const more: (number | null)[] = [];
  for (const e of entries) {
    flowLine(e, label)
      .split('\n')
      .forEach((line, i) => {
        lines.push(line);
        ids.push(i === 0 ? e.id : null);
        more.push(i === 0 ? null : e.id);
      });
  }
  return { text: lines.join('\n'), ids, more };
}

const escapeHtml = (s: string): string => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** The start of an entry: the earlier of its time and its first word's time. */
export function entryStart(e: Entry): number {
  return lineSpan(e).start;
}

/** The area's markup: per entry a name chip, a time chip, ": " and the text. */
export function flowMarkup(entries: readonly Entry[], label: LabelOf): string {
  return entries
    .map((e) => {
      const time = formatClock(e.at);
      return (
        `<span class="name-chip" data-entry="${e.id}">${escapeHtml(label(e.speakerId))}</span> ` +
        `<span class="ts-chip" data-entry="${e.id}" data-sec="${entryStart(e)}" data-time="${time}">(${time})</span>: ${escapeHtml(e.text)}`
      );
    })
    .join('<br>');
}

export interface SpeechParts {
  label: string;
  /** Seconds. */
  at: number;
  /** The clock text as written. */
  clock: string;
  text: string;
  /** Length of the prefix before the text. */
  prefix: number;
}

const FLOW_PREFIX = /^\s*(.{1,40}?)\s*\((\d+:\d{2}(?::\d{2})?)\)\s*:\s*/u;

/** A flow line's label, time and text, or null when it has no speech prefix. */
export function readFlowLine(line: string): SpeechParts | null {
  const m = FLOW_PREFIX.exec(line);
  if (!m) return null;
  const at = parseClock(m[2]);
  if (at === null) return null;
  return { label: m[1], at, clock: m[2], text: line.slice(m[0].length), prefix: m[0].length };
}

export function flowPrefixLength(line: string): number {
  return readFlowLine(line)?.prefix ?? 0;
}

/** The prefix length of a note line ("**Name** (m:ss): "), 0 for other lines. */
export function notePrefixLength(line: string): number {
  const s = readSpeechLine(line);
  return s ? line.length - s.text.length : 0;
}
