// The summary of one section: the request built from its lines, the fingerprint that
// tells whether the section changed while the summary was written, storing an answer,
// and the states the views show.

import { formatClock } from '../clock';
import type { Refinement, Section, SessionDoc, Summary } from '../doc/types';
import { sessionVoices, voicesFromEntries } from '../voices/speakers';

export interface SummaryRequestLine {
  speaker: string;
  text: string;
  /** The line's time as m:ss, or h:mm:ss from one hour on. */
  t: string;
}

export interface SummaryRequest {
  title: string;
  prompt?: string;
  lines: SummaryRequestLine[];
}

/** What a summary engine answered, as stored on the section. */
export interface SummaryAnswer {
  text: string;
  actions: { text: string; done: boolean }[];
  engine: string;
}

type SummaryDoc = Pick<SessionDoc, 'sections' | 'speakers'>;

/** The request of a section, lines without speaker named `fallback`; null when the section is gone. */
export function summaryRequest(doc: SummaryDoc, sectionId: string, fallback: string): SummaryRequest | null {
  const section = doc.sections.find((s) => s.id === sectionId);
  if (!section) return null;
  const names = new Map(doc.speakers.map((s) => [s.id, s.name] as const));
  const req: SummaryRequest = { title: section.title, lines: [] };
  if (section.prompt) req.prompt = section.prompt;
  for (const e of section.entries) {
    if (e.src === 'seed') continue;
    const speaker = e.speakerId === '' ? fallback : (names.get(e.speakerId) ?? '?');
    req.lines.push({ speaker, text: e.text, t: formatClock(e.at) });
  }
  return req;
}

const summaryShape = (s: Summary | undefined) => (s ? [s.text, s.actions.map((a) => [a.text, a.done])] : null);

/** Equal before and after only when neither the lines nor the summary of the section changed. */
export function sectionFingerprint(doc: SummaryDoc, sectionId: string): string | null {
  const req = summaryRequest(doc, sectionId, '');
  if (!req) return null;
  const section = doc.sections.find((s) => s.id === sectionId) as Section;
  return JSON.stringify([req, summaryShape(section.summary)]);
}

/** The distinct speaker names of a section's lines, sorted. */
export function sectionNames(doc: SummaryDoc, sectionId: string): string[] {
  const req = summaryRequest(doc, sectionId, '');
  if (!req) return [];
  return [...new Set(req.lines.map((l) => l.speaker).filter((n) => n !== ''))].sort();
}

/** The user edited the summary or checked one of its actions. */
export function summaryTouched(summary: Summary | undefined): boolean {
  return !!summary && (summary.edited === true || summary.actions.some((a) => a.done));
}

function withoutOldSummary(refinement: Refinement | undefined, sectionId: string): Refinement | undefined {
  if (!refinement?.oldSummaries?.includes(sectionId)) return refinement;
  const next: Refinement = { ...refinement, oldSummaries: refinement.oldSummaries.filter((id) => id !== sectionId) };
  if ((next.oldSummaries as string[]).length === 0) delete next.oldSummaries;
  return next;
}

/**
 * The document with the answer stored as the section's summary, or null when the section
 * is gone or changed since `fingerprint` was taken.
 */
export function applySummaryAnswer<D extends SummaryDoc & Pick<SessionDoc, 'refinement'>>(
  doc: D,
  sectionId: string,
  fingerprint: string,
  answer: SummaryAnswer,
): D | null {
  if (sectionFingerprint(doc, sectionId) !== fingerprint) return null;
  const names = sectionNames(doc, sectionId);
  const summary: Summary = { text: answer.text, actions: answer.actions.map((a) => ({ text: a.text, done: a.done })), engine: answer.engine, names };
  const out = { ...doc, sections: doc.sections.map((s) => (s.id === sectionId ? { ...s, summary } : s)) };
  const refinement = withoutOldSummary(doc.refinement, sectionId);
  if (refinement) out.refinement = refinement;
  return out;
}

/**
 * The document after the lines of a section were replaced under its summary: the summary is
 * listed as written before them (the state "stale", or "kept" when the user touched it), as an
 * improvement of the transcript does. Unchanged when the section has no summary or its lines
 * say the same as before (`before`: the document the lines were replaced in).
 */
export function withSummaryOutdated<D extends SummaryDoc & Pick<SessionDoc, 'refinement'>>(doc: D, before: SummaryDoc, sectionId: string): D {
  const section = doc.sections.find((s) => s.id === sectionId);
  if (!section?.summary || doc.refinement?.oldSummaries?.includes(sectionId)) return doc;
  const lines = (d: SummaryDoc) => JSON.stringify(summaryRequest(d, sectionId, '')?.lines ?? null);
  if (lines(doc) === lines(before)) return doc;
  // Without an improvement yet, the record starts empty; its voices are those the lines tell.
  const base: Refinement = doc.refinement ?? { results: '', turns: [], turnsFrom: '', voices: voicesFromEntries(before.sections) };
  return { ...doc, refinement: { ...base, oldSummaries: [...(base.oldSummaries ?? []), sectionId] } };
}

/**
 * The document after an edit of its lines (`before`: the document the edit was made in): the
 * summary of every section whose lines now say something else is listed as written before
 * them, as `withSummaryOutdated` lists one section's.
 */
export function withSummariesOutdated<D extends SummaryDoc & Pick<SessionDoc, 'refinement'>>(doc: D, before: SummaryDoc): D {
  let out = doc;
  for (const s of doc.sections) if (s.summary) out = withSummaryOutdated(out, before, s.id);
  return out;
}

export type SummaryState = 'kept' | 'stale' | 'names';

/**
 * How a section's summary relates to its lines: "kept" or "stale" when it predates an
 * improvement (kept because the user touched it), "names" when the speaker names changed
 * since it was written. A summary stored without names makes no claim about them.
 */
export function summaryState(doc: SummaryDoc & Pick<SessionDoc, 'refinement'>, sectionId: string): SummaryState | null {
  const section = doc.sections.find((s) => s.id === sectionId);
  if (!section?.summary) return null;
  if (doc.refinement?.oldSummaries?.includes(sectionId)) return summaryTouched(section.summary) ? 'kept' : 'stale';
  const stored = section.summary.names;
  if (!stored) return null;
  const now = sectionNames(doc, sectionId);
  return stored.length === now.length && stored.every((n, i) => n === now[i]) ? null : 'names';
}

const hasLines = (s: Section) => s.entries.some((e) => e.src !== 'seed');

export interface WaitingSummaries {
  sections: string[];
  /** "names" while unnamed voices with lines remain, "write" when the summaries can be written. */
  stage: 'names' | 'write' | null;
}

/**
 * Sections of a finished, improved session whose summary is missing or stale. A session whose
 * record only lists summaries written before new lines (a new transcription, the user's edit)
 * was not improved: nothing waits there, each such summary offers its own update.
 */
export function waitingSummaries(doc: SummaryDoc & Pick<SessionDoc, 'refinement'>, autoSummaries: boolean): WaitingSummaries {
  const r = doc.refinement;
  const improved = !!r && (r.results !== '' || r.turns.length > 0 || Object.keys(r.voices).length > 0);
  if (!autoSummaries || !doc.refinement || !improved) return { sections: [], stage: null };
  const sections = doc.sections
    .filter((s) => hasLines(s) && (!s.summary || summaryState(doc, s.id) === 'stale'))
    .map((s) => s.id);
  if (sections.length === 0) return { sections, stage: null };
  const { unnamed } = sessionVoices({ sections: doc.sections, speakers: doc.speakers, voices: doc.refinement.voices });
  return { sections, stage: unnamed > 0 ? 'names' : 'write' };
}

/** Work due when the user leaves a section during a live meeting. */
export function sectionEndWork(
  section: Section,
  when: { live: boolean; attached: boolean; midMeetingWords: boolean; recorder: boolean },
): { words: boolean; summary: boolean } {
  return {
    words: when.live && !when.attached && when.midMeetingWords && when.recorder,
    summary: hasLines(section) && !section.summary,
  };
}
