// Sidecar JSON of a session document: writing, tolerant reading and the fingerprint
// the save queue compares to skip unchanged writes.

import { wellFormed as withWholeCharacters } from '../../platform/http';
import { ACTIVITY_STORED, type SessionDoc, type Speaker } from './types';

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

/** The document in its stored form: keys in table order, absent options left out, no "rev". */
export function sidecarObject(doc: SessionDoc, activityLimit = ACTIVITY_STORED): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: doc.id,
    title: doc.title,
    createdAt: doc.createdAt,
    updatedAt: doc.updatedAt,
    phase: doc.phase,
    elapsed: Math.max(0, Math.floor(doc.elapsed || 0)),
    mode: doc.mode,
    lang: doc.lang,
    speakers: doc.speakers,
    sections: doc.sections,
    segments: doc.segments,
    activity: doc.activity.length > activityLimit ? doc.activity.slice(-activityLimit) : doc.activity,
    audio: doc.audio ?? [],
  };
  if (doc.audioFormat) out.audioFormat = doc.audioFormat;
  const differing = differingFormats(doc);
  if (differing) out.audioFormats = differing;
  if (doc.audioRanges) out.audioRanges = doc.audioRanges;
  if (doc.attached === true) out.attached = true;
  if (doc.voicesNamed === true) out.voicesNamed = true;
  if (doc.refinement) out.refinement = doc.refinement;
  if (doc.recordingDeleted) out.recordingDeleted = doc.recordingDeleted;
  if (doc.properties) out.properties = doc.properties;
  return out;
}

/**
 * Per-section formats that differ from `audioFormat`, or null. Only these are stored: when
 * every recording has the document's format the sidecar needs no more than `audioFormat`.
 */
function differingFormats(doc: SessionDoc): Record<string, string> | null {
  if (!doc.audioFormats) return null;
  const common = doc.audioFormat ?? 'm4a';
  const audio = doc.audio ?? [];
  const out: Record<string, string> = {};
  for (const [section, format] of Object.entries(doc.audioFormats)) {
    if (audio.includes(section) && format !== common) out[section] = format;
  }
  return Object.keys(out).length > 0 ? out : null;
}

export function serializeSidecar(doc: SessionDoc): string {
  // Half a character (an online meeting's title or a name can carry one)
  // becomes U+FFFD: the program's JSON reader refuses the escape JSON.stringify
  // writes for it, and would take the whole sidecar for no record.
  return JSON.stringify(withWholeCharacters(sidecarObject(doc)));
}

/** JSON with the keys of every object sorted, for comparing values. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : canonicalJson(v))).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    const keys = Object.keys(obj)
      .filter((k) => obj[k] !== undefined)
      .sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(obj[k])}`).join(',')}}`;
  }
  return JSON.stringify(value as Json) ?? 'null';
}

/** Equal for documents that differ only in updatedAt, rev, key order or empty top-level lists. */
export function fingerprint(doc: SessionDoc): string {
  const obj = sidecarObject(doc, Infinity);
  delete obj.updatedAt;
  for (const k of Object.keys(obj)) {
    const v = obj[k];
    if (Array.isArray(v) && v.length === 0) delete obj[k];
  }
  return canonicalJson(obj);
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const isStr = (v: unknown): v is string => typeof v === 'string';
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function wellFormed(o: Record<string, unknown>): boolean {
  if (!isStr(o.id) || !isStr(o.title) || !isStr(o.createdAt) || !isStr(o.phase)) return false;
  if (!isNum(o.elapsed) || !isStr(o.mode) || !isStr(o.lang)) return false;
  if (!Array.isArray(o.speakers) || !Array.isArray(o.sections)) return false;
  if (!Array.isArray(o.segments) || !Array.isArray(o.activity)) return false;
  for (const s of o.speakers) if (!isObj(s) || !isStr(s.id) || !isStr(s.name)) return false;
  for (const s of o.sections) {
    if (!isObj(s) || !isStr(s.id) || !Array.isArray(s.entries)) return false;
    for (const e of s.entries) if (!isObj(e) || !isNum(e.id) || !isStr(e.text) || !isNum(e.at)) return false;
  }
  return true;
}

export function dedupeSpeakers(speakers: Speaker[]): Speaker[] {
  const seen = new Set<string>();
  return speakers.filter((s) => (seen.has(s.id) ? false : (seen.add(s.id), true)));
}

/**
 * Reads a sidecar text. Answers null for text that is not JSON or lacks the keys every
 * reader relies on, so the caller falls back to the note. Optional keys are filled as the
 * readers expect; the vault's "rev" and "noteMark" are dropped.
 */
export function parseSidecar(text: string | null | undefined): SessionDoc | null {
  if (!text) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    // Not JSON, so not a sidecar: the caller reads the note instead.
    return null;
  }
  if (!isObj(raw) || !wellFormed(raw)) return null;
  const o = raw as Record<string, unknown>;
  const doc = { ...o } as unknown as SessionDoc & Record<string, unknown>;
  delete doc.rev;
  delete doc.noteMark;
  doc.phase = o.phase === 'live' ? 'live' : 'done';
  doc.updatedAt = isStr(o.updatedAt) ? o.updatedAt : doc.createdAt;
  doc.audio = Array.isArray(o.audio) ? (o.audio as unknown[]).filter(isStr) : [];
  for (const section of doc.sections) {
    if (!isStr(section.title)) section.title = '';
    for (const e of section.entries) if (!isStr(e.speakerId)) e.speakerId = '';
  }
  doc.speakers = dedupeSpeakers(doc.speakers).map((s) => (isNum(s.seed) ? s : { ...s, seed: 31 }));
  const roomLines = doc.sections.some((s) => s.entries.some((e) => e.src === 'room'));
  if (o.attached === true || roomLines) doc.attached = true;
  else delete doc.attached;
  if (o.voicesNamed !== true) delete doc.voicesNamed;
  if (!isObj(o.refinement)) delete doc.refinement;
  if (!isStr(o.recordingDeleted) || !o.recordingDeleted) delete doc.recordingDeleted;
  if (!isStr(o.properties) || o.properties.trim() === '') delete doc.properties;
  if (o.audioFormat !== 'm4a' && o.audioFormat !== 'wav') delete doc.audioFormat;
  if (!isObj(o.audioFormats)) delete doc.audioFormats;
  if (!isObj(o.audioRanges)) delete doc.audioRanges;
  return doc;
}
