// Writing section summaries through the summary engine: the plan, the section job with its
// notes, the summariser the improve-transcript pipeline uses, and the settings test.

import { logFailure } from '../../platform/log';
import { formattersFor } from '../../i18n/formatters';
import { SummaryRefused } from '../../platform/errors';
import type { SummaryOut } from '../../platform/types';
import type { SessionDoc } from '../doc/types';
import { errorMessage, failureSentence } from '../save/errors';
import { sessionLocale, translate } from '../texts';
import { discloseAndSend, NO_PLAN, type Disclose, type SummaryPlan } from './disclosure';
import { applySummaryAnswer, sectionFingerprint, summaryRequest, type SummaryAnswer, type SummaryRequestLine } from './request';

export type SummarizeFn = (
  title: string,
  prompt: string | null,
  lines: SummaryRequestLine[],
  options: { plan: string; signal?: AbortSignal },
) => Promise<SummaryOut>;

/** The plan of the summary settings; no recipients and the empty revision when it cannot be read. */
export async function readSummaryPlan(get: () => Promise<{ sendsTo: string[]; plan: string }>): Promise<SummaryPlan> {
  try {
    const cfg = await get();
    return { recipients: [...cfg.sendsTo], revision: cfg.plan };
  } catch (err) {
    logFailure('reading the summary settings', err);
    return { ...NO_PLAN };
  }
}

/** The recipients joined as alternatives in the page's language. */
export function recipientsText(recipients: readonly string[]): string {
  return formattersFor(sessionLocale()).list([...recipients], 'disjunction');
}

/** The note of a running section summary, with the seconds it has taken so far after the first. */
export function summaryTaskNote(recipients: readonly string[], elapsedSeconds: number): string {
  const where = recipientsText(recipients);
  if (elapsedSeconds < 1) return recipients.length > 0 ? translate('ossler.task.summaryTo', { where }) : translate('ossler.task.summary');
  const s = Math.floor(elapsedSeconds);
  return recipients.length > 0 ? translate('ossler.task.summaryToWait', { where, s }) : translate('ossler.task.summaryWait', { s });
}

const answerOf = (out: SummaryOut): SummaryAnswer => ({ text: out.summary, actions: out.actions, engine: out.engine });

/** The pipeline's section summariser: null when the section has no lines. */
export function pipelineSummarizer(summarize: SummarizeFn) {
  return async (doc: SessionDoc, sectionId: string, revision: string, signal?: AbortSignal): Promise<SummaryAnswer | null> => {
    const req = summaryRequest(doc, sectionId, translate('ossler.session.room'));
    if (!req || req.lines.length === 0) return null;
    return answerOf(await summarize(req.title, req.prompt ?? null, req.lines, { plan: revision, signal }));
  };
}

export interface SectionSummaryDeps {
  read(): Promise<SessionDoc | null>;
  commit(change: (doc: SessionDoc) => SessionDoc | null): Promise<SessionDoc | null>;
  readPlan(): Promise<SummaryPlan>;
  disclose: Disclose;
  summarize: SummarizeFn;
  /** The job's note; null clears it. */
  note?(text: string | null): void;
  /** False once the session's part changed; the job then ends without storing anything. */
  current?(): boolean;
  signal?: AbortSignal;
  now?(): number;
  every?(fn: () => void, ms: number): () => void;
  log?(line: string): void;
}

export type SectionSummaryOutcome =
  | { status: 'nothing' }
  | { status: 'stored' }
  | { status: 'stopped' }
  | { status: 'failed'; message: string };

const defaultEvery = (fn: () => void, ms: number) => {
  const h = setInterval(fn, ms);
  return () => clearInterval(h);
};

/**
 * Writes the summary of one section: shows where the text goes, waits until that notice
 * was drawn, asks the engine and stores the answer only when the section did not change
 * meanwhile. `quiet` leaves out the message of an outdated answer.
 */
export async function writeSectionSummary(
  deps: SectionSummaryDeps,
  sessionId: string,
  sectionId: string,
  options: { quiet?: boolean } = {},
): Promise<SectionSummaryOutcome> {
  const now = deps.now ?? (() => Date.now());
  const log = deps.log ?? ((line: string) => console.info(line));
  const current = deps.current ?? (() => true);
  const doc = await deps.read();
  const req = doc ? summaryRequest(doc, sectionId, translate('ossler.session.room')) : null;
  if (!doc || !req || req.lines.length === 0) return { status: 'nothing' };
  const fingerprint = sectionFingerprint(doc, sectionId) as string;
  log(`[ossler] summarize ${sectionId} ("${req.title}") ${req.lines.length} lines`);
  const plan = await deps.readPlan();
  if (!current()) return { status: 'stopped' };

  const started = now();
  deps.note?.(summaryTaskNote(plan.recipients, 0));
  const stopTicking = (deps.every ?? defaultEvery)(() => deps.note?.(summaryTaskNote(plan.recipients, (now() - started) / 1000)), 1000);
  try {
    const sent = await discloseAndSend(deps.disclose, sessionId, plan, (revision) =>
      deps.summarize(req.title, req.prompt ?? null, req.lines, { plan: revision, signal: deps.signal }),
    );
    if (!sent) return { status: 'failed', message: translate('ossler.engine.summaryCancelled') };
    if (!current()) return { status: 'stopped' };
    const answer = answerOf(sent.answer);
    log(`[ossler] summarize ${sectionId}: done in ${Math.round((now() - started) / 1000)}s via ${answer.engine}`);
    let stored = false;
    await deps.commit((d) => {
      const next = applySummaryAnswer(d, sectionId, fingerprint, answer);
      stored = next !== null;
      return next;
    });
    if (stored) return { status: 'stored' };
    return options.quiet ? { status: 'stopped' } : { status: 'failed', message: translate('ossler.processing.summaryOutdated') };
  } catch (err) {
    if (err instanceof SummaryRefused && err.code === 'cancelled') return { status: 'stopped' };
    log(`[ossler] summarize ${sectionId}: failed: ${errorMessage(err)}`);
    return { status: 'failed', message: failureSentence(err) };
  } finally {
    stopTicking();
    deps.note?.(null);
  }
}

export type SummarizerTest =
  | { outcome: 'notSaved'; error: string }
  | { outcome: 'notShown' }
  | { outcome: 'answered'; engine: string; recipients: string[] };

/** Saves the summary settings and sends one small test request to the chosen engine. */
export async function testSummarizer(deps: {
  save(): Promise<void>;
  readPlan(): Promise<SummaryPlan>;
  disclose: Disclose;
  summarize: SummarizeFn;
}): Promise<SummarizerTest> {
  try {
    await deps.save();
  } catch (err) {
    return { outcome: 'notSaved', error: failureSentence(err) };
  }
  const plan = await deps.readPlan();
  const lines: SummaryRequestLine[] = [{ speaker: 'You', text: 'We will test the summarizer connection now.', t: '0:05' }];
  const sent = await discloseAndSend(deps.disclose, null, plan, (revision) => deps.summarize('Settings test', null, lines, { plan: revision }));
  if (!sent) return { outcome: 'notShown' };
  return { outcome: 'answered', engine: sent.answer.engine, recipients: plan.recipients };
}
