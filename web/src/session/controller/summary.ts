// The summary request of a section, its fingerprint and how an answer is stored on it.

import type { SessionDoc, Section, Summary } from '../doc/types';
import { formatClock } from '../clock';
import type { SummaryLine } from '../../platform/types';

export interface SummaryRequest {
  title: string;
  prompt?: string;
  lines: SummaryLine[];
}

/** Every entry except seed lines, in stored order; `fallback` names lines without speaker. */
export function summaryRequest(doc: Pick<SessionDoc, 'speakers'>, section: Section, fallback: string): SummaryRequest {
  const names = new Map(doc.speakers.map((s) => [s.id, s.name]));
  const lines = section.entries
    .filter((e) => e.src !== 'seed')
    .map((e) => ({ speaker: e.speakerId ? (names.get(e.speakerId) ?? '?') : fallback, text: e.text, t: formatClock(e.at) }));
  const out: SummaryRequest = { title: section.title, lines };
  if (section.prompt) out.prompt = section.prompt;
  return out;
}

/** The request (empty fallback) and the current summary, as one text. */
export function sectionFingerprint(doc: Pick<SessionDoc, 'speakers'>, section: Section): string {
  const summary = section.summary ? [section.summary.text, section.summary.actions.map((a) => [a.text, a.done])] : null;
  return JSON.stringify([summaryRequest(doc, section, ''), summary]);
}

/** The distinct non-empty speaker names of a section's lines, sorted. */
export function sectionNames(doc: Pick<SessionDoc, 'speakers'>, section: Section): string[] {
  return [...new Set(summaryRequest(doc, section, '').lines.map((l) => l.speaker).filter((n) => n !== ''))].sort();
}

export function summaryTouched(summary: Summary | undefined): boolean {
  return !!summary && (summary.edited === true || summary.actions.some((a) => a.done));
}

/** The document with the answer stored on the section, or null when the section changed meanwhile. */
export function applySummary(
  doc: SessionDoc,
  sectionId: string,
  fingerprint: string,
  answer: Pick<Summary, 'text' | 'actions' | 'engine'>,
): SessionDoc | null {
  const section = doc.sections.find((s) => s.id === sectionId);
  if (!section || sectionFingerprint(doc, section) !== fingerprint) return null;
  const summary: Summary = { text: answer.text, actions: answer.actions.map((a) => ({ text: a.text, done: a.done })), names: sectionNames(doc, section) };
  if (answer.engine) summary.engine = answer.engine;
  const next: SessionDoc = { ...doc, sections: doc.sections.map((s) => (s.id === sectionId ? { ...s, summary } : s)) };
  const old = doc.refinement?.oldSummaries;
  if (doc.refinement && old?.includes(sectionId)) {
    const rest = old.filter((id) => id !== sectionId);
    const refinement = { ...doc.refinement };
    if (rest.length > 0) refinement.oldSummaries = rest;
    else delete refinement.oldSummaries;
    next.refinement = refinement;
  }
  return next;
}

const hasSpokenLines = (section: Section) => section.entries.some((e) => e.src !== 'seed');

/** A section of a finished session waits for a summary: lines, and no summary or a stale untouched one. */
export function waitsForSummary(doc: Pick<SessionDoc, 'refinement'>, section: Section): boolean {
  if (!hasSpokenLines(section)) return false;
  if (!section.summary) return true;
  return (doc.refinement?.oldSummaries ?? []).includes(section.id) && !summaryTouched(section.summary);
}
