// The refine record: results of transcript improvement for one session, and the rules that
// decide which of its words and turns still fit the session.

import { wellFormed } from '../../platform/http';
import type { Range, SessionDoc, Turn, TurnChannel } from '../doc/types';
import { sectionRanges } from '../recorder/ranges';
import { keyed, own } from '../keyed';

export type StepStatusName = 'pending' | 'running' | 'done' | 'failed' | 'skipped';

export interface StepStatus {
  status: StepStatusName;
  error?: string;
  detail?: string;
  pluginId?: string;
  pluginVersion?: string;
}

export interface RecordWord {
  word: string;
  start: number;
  end: number;
  sectionId: string;
  channel: TurnChannel;
}

export type Layout = 'mono' | 'stereo';

export interface RefineRecord {
  version: 1;
  words: StepStatus;
  speakers: StepStatus;
  sectionWords: Record<string, RecordWord[]>;
  sectionAudioKey: Record<string, string>;
  sectionErrors: Record<string, string>;
  turns: Turn[];
  results?: string;
  turnsId?: string;
  turnsAudioKey?: string;
  voices?: number;
  sectionLayout?: Record<string, Layout>;
}

export function emptyRecord(): RefineRecord {
  return {
    version: 1,
    words: { status: 'pending' },
    speakers: { status: 'pending' },
    sectionWords: keyed(),
    sectionAudioKey: keyed(),
    sectionErrors: keyed(),
    turns: [],
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const channelOf = (c: unknown): TurnChannel => (c === 'mic' || c === 'sys' || c === 'mono' ? c : 'mono');
const STATUSES: StepStatusName[] = ['pending', 'running', 'done', 'failed', 'skipped'];

function stepOf(v: unknown): StepStatus {
  if (!isObj(v) || !STATUSES.includes(v.status as StepStatusName)) return { status: 'pending' };
  const out: StepStatus = { status: v.status === 'running' ? 'pending' : (v.status as StepStatusName) };
  for (const k of ['error', 'detail', 'pluginId', 'pluginVersion'] as const) if (typeof v[k] === 'string') out[k] = v[k] as string;
  return out;
}

function textsOf(v: unknown): Record<string, string> {
  const out = keyed<string>();
  if (isObj(v)) for (const [k, x] of Object.entries(v)) if (typeof x === 'string') out[k] = x;
  return out;
}

export function normaliseRecord(raw: unknown): RefineRecord | null {
  if (!isObj(raw)) return null;
  const record = emptyRecord();
  record.words = stepOf(raw.words);
  record.speakers = stepOf(raw.speakers);
  if (isObj(raw.sectionWords)) {
    for (const [section, list] of Object.entries(raw.sectionWords)) {
      if (!Array.isArray(list)) continue;
      record.sectionWords[section] = list
        .filter((w): w is Record<string, unknown> => isObj(w) && typeof w.word === 'string' && finite(w.start) && finite(w.end))
        .map((w) => ({ word: w.word as string, start: w.start as number, end: w.end as number, sectionId: section, channel: channelOf(w.channel) }));
    }
  }
  if (Array.isArray(raw.turns)) {
    record.turns = raw.turns
      .filter((t): t is Record<string, unknown> => isObj(t) && typeof t.voice === 'string' && finite(t.start) && finite(t.end))
      .map((t) => ({ start: t.start as number, end: t.end as number, voice: t.voice as string, channel: channelOf(t.channel) }));
  }
  record.sectionAudioKey = textsOf(raw.sectionAudioKey);
  record.sectionErrors = textsOf(raw.sectionErrors);
  for (const k of ['results', 'turnsId', 'turnsAudioKey'] as const) if (typeof raw[k] === 'string') record[k] = raw[k] as string;
  if (finite(raw.voices)) record.voices = raw.voices;
  if (isObj(raw.sectionLayout)) {
    const layout = keyed<Layout>();
    for (const [k, v] of Object.entries(raw.sectionLayout)) if (v === 'mono' || v === 'stereo') layout[k] = v;
    record.sectionLayout = layout;
  }
  return record;
}

export function readRefineRecord(text: string | null | undefined): RefineRecord | null {
  if (!text) return null;
  try {
    return normaliseRecord(JSON.parse(text));
  } catch {
    // Not JSON: no record.
    return null;
  }
}

export function writeRefineRecord(record: RefineRecord): string {
  try {
    const r = normaliseRecord(JSON.parse(JSON.stringify(record)));
    // Half a character becomes U+FFFD, as in the sidecar: the program reads this record too.
    if (r) return JSON.stringify(wellFormed(r));
  } catch {
    /* falls through to the empty record */
  }
  return JSON.stringify(emptyRecord());
}

/** Identifier of a result set: time in base 36, "-", up to 8 random base-36 characters. */
export function newResultsId(now = Date.now(), random = Math.random): string {
  return `${now.toString(36)}-${random().toString(36).slice(2, 10)}`;
}

export function sectionAudioKey(ranges: readonly Range[]): string {
  return ranges.map((r) => `${r.from.toFixed(2)}-${r.to.toFixed(2)}`).join(',');
}

type KeyDoc = Pick<SessionDoc, 'sections' | 'segments' | 'elapsed' | 'audio' | 'audioRanges'>;

/** The ranges a section's recording holds: the stored ones, else those of its segments. */
export function recordedRanges(doc: KeyDoc, sectionId: string): Range[] {
  return own(doc.audioRanges, sectionId) ?? sectionRanges(doc.segments, sectionId, doc.elapsed);
}

export function sessionAudioKey(doc: KeyDoc): string {
  return doc.sections
    .filter((s) => doc.audio.includes(s.id))
    .map((s) => `${s.id}:${sectionAudioKey(recordedRanges(doc, s.id))}`)
    .join('|');
}

/** The words of a section that still fit its recording, or null. */
export function usableWords(record: RefineRecord, sectionId: string, currentKey: string): RecordWord[] | null {
  const words = own(record.sectionWords, sectionId);
  if (!words || words.length === 0 || own(record.sectionErrors, sectionId) !== undefined) return null;
  if (own(record.sectionLayout, sectionId) === 'stereo' && words.every((w) => w.channel === 'mono')) return null;
  return own(record.sectionAudioKey, sectionId) === currentKey ? words : null;
}

/**
 * True when the record's turns no longer fit the session: a recording was cut again since,
 * or a section is stereo while no turn knows its side.
 */
export function turnsStale(record: RefineRecord, doc: KeyDoc): boolean {
  if (record.turns.length === 0 && record.turnsAudioKey === undefined) return false;
  const stereo = Object.values(record.sectionLayout ?? {}).includes('stereo');
  const split = record.turns.some((t) => t.channel === 'mic' || t.channel === 'sys');
  return (stereo && !split) || record.turnsAudioKey !== sessionAudioKey(doc);
}

/** The turns the document should use, or none when the record's turns went stale. */
export function turnsInUse(record: RefineRecord, doc: KeyDoc & Pick<SessionDoc, 'refinement'>): Turn[] {
  if (turnsStale(record, doc)) return [];
  if (doc.refinement && record.turnsId !== undefined && doc.refinement.turnsFrom === record.turnsId) return doc.refinement.turns;
  return record.turns;
}

/** True when the record holds results the document was not merged from. */
export function recordAhead(record: RefineRecord, doc: Pick<SessionDoc, 'refinement'>): boolean {
  const has = Object.values(record.sectionWords).some((w) => w.length > 0) || record.turns.length > 0;
  return has && (doc.refinement?.results ?? '') !== (record.results ?? '');
}
