// What the views read of an improve-transcript run, and its progress texts.

import type { SessionDoc } from '../doc/types';
import { translate } from '../texts';
import { recordAhead, type RefineRecord, type StepStatus } from './record';

export interface StepView extends StepStatus {
  progress?: number;
  sectionsDone?: number;
  sectionsTotal?: number;
}

export type Combining = 'pending' | 'running' | 'done';

export interface PipelineView {
  sessionId: string;
  running: boolean;
  jobId: string | null;
  words: StepView;
  speakers: StepView;
  combining: Combining;
  saving: boolean;
  summarizing: boolean;
  summariesDone: number;
  summariesTotal: number;
  voices: number;
  missingPlugins: ('words' | 'speakers')[];
  sectionErrors: Record<string, string>;
  /** Where the text of the sections goes for their summaries. */
  summariesGoTo: string[];
  summarizerChanged: boolean;
  error: string | null;
  notSaved: boolean;
  canContinue: boolean;
}

export function idleView(sessionId: string): PipelineView {
  return {
    sessionId,
    running: false,
    jobId: null,
    words: { status: 'pending' },
    speakers: { status: 'pending' },
    combining: 'pending',
    saving: false,
    summarizing: false,
    summariesDone: 0,
    summariesTotal: 0,
    voices: 0,
    missingPlugins: [],
    sectionErrors: {},
    summariesGoTo: [],
    summarizerChanged: false,
    error: null,
    notSaved: false,
    canContinue: false,
  };
}

export const hasResults = (r: RefineRecord): boolean => Object.values(r.sectionWords).some((w) => w.length > 0) || r.turns.length > 0;

/** True when a continued run has something to do. */
export function recordCanContinue(record: RefineRecord, doc: Pick<SessionDoc, 'refinement'> | null): boolean {
  const open = (s: StepStatus) => s.status === 'pending' || s.status === 'failed';
  return open(record.words) || open(record.speakers) || Object.keys(record.sectionErrors).length > 0 || (doc !== null && recordAhead(record, doc));
}

/** The view of a session with no run going, restored from its record. */
export function viewFromRecord(base: PipelineView, record: RefineRecord, doc: Pick<SessionDoc, 'refinement'> | null): PipelineView {
  return {
    ...base,
    words: { ...record.words },
    speakers: { ...record.speakers },
    combining: hasResults(record) && doc !== null && !recordAhead(record, doc) ? 'done' : 'pending',
    voices: record.voices ?? 0,
    sectionErrors: { ...record.sectionErrors },
    error: record.words.error ?? record.speakers.error ?? null,
    canContinue: recordCanContinue(record, doc),
  };
}

/** "{pct}%" or "{pct}% ({done} of {total} sections)" for a running step, else null. */
export function stepProgressText(step: StepView): string | null {
  if (step.status !== 'running' || step.progress === undefined || !Number.isFinite(step.progress)) return null;
  const pct = Math.min(99, Math.max(0, Math.floor(step.progress * 100)));
  if ((step.sectionsTotal ?? 0) > 1) {
    return translate('ossler.refine.stepProgressSections', { pct, done: step.sectionsDone ?? 0, total: step.sectionsTotal ?? 0 });
  }
  return translate('ossler.refine.stepProgress', { pct });
}

export function summariesProgressText(view: Pick<PipelineView, 'summariesDone' | 'summariesTotal'>): string {
  return translate('ossler.refine.summariesProgress', { done: view.summariesDone, total: view.summariesTotal });
}
