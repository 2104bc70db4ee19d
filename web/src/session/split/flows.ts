// The two voice repairs as the views run them: splitting a voice from the voices panel, and
// the "someone else" dialog that asks about the phrases a comparison suggests.

import { logFailure } from '../../platform/log';
import type { ConfirmQuestion } from '../../kit/ask';
import type { Mode, SessionDoc, Speaker } from '../doc/types';
import type { JobStatus, RefineRequest } from '../refine/job';
import type { VoiceJob } from '../refine/pipeline';
import { errorMessage } from '../save/errors';
import { translate } from '../texts';
import { timedWordsOf } from '../transcript/lines';
import { isVoice, isVoiceId } from '../voices/speakers';
import { cleanStretches, splitChannel } from './channels';
import {
  answerCard,
  applyMatchCommit,
  compareAgain,
  goBack,
  groupCounts,
  type AnswerValue,
  type Group,
  type Marked,
  type MatchCommit,
  type MatchDoc,
  matchPlan,
  type MatchPlan,
  matchRequest,
  NO_QUESTIONS,
  type QuestionState,
  questionsFromScores,
} from './match';
import { applySplit, type SplitContext, type SplitDraft } from './split';

type StartJob = (req: RefineRequest) => VoiceJob;
type AudioDoc = Pick<SessionDoc, 'id' | 'audio' | 'audioRanges' | 'elapsed'>;

export type SplitOutcome = { status: 'split'; draft: SplitDraft } | { status: 'note'; message: string } | { status: 'cancelled' };

const failedText = (status: JobStatus | null, err: unknown, fallback: string) =>
  status?.speakers?.error ?? status?.error ?? (errorMessage(err).trim() || fallback);

/** Splits a voice of the panel's working copy; `cancel` stops the job. */
export function requestSplit(
  draft: SplitDraft,
  voiceId: string,
  doc: AudioDoc,
  mode: Mode,
  startJob: StartJob,
  ctx: SplitContext,
): { outcome: Promise<SplitOutcome>; cancel(): void } {
  const couldNot = (): SplitOutcome => ({ status: 'note', message: translate('ossler.voices.couldNotSplit') });
  const speaker = draft.speakers.find((s) => s.id === voiceId);
  if (!speaker) return { outcome: Promise.resolve(couldNot()), cancel: () => undefined };
  const channel = splitChannel(speaker, draft.voices, draft.turns, mode);
  const spans = cleanStretches({ ...doc, sections: draft.sections, segments: draft.segments }, voiceId, draft.voices, draft.turns, channel);
  if (spans.length === 0) return { outcome: Promise.resolve(couldNot()), cancel: () => undefined };
  let job: VoiceJob;
  try {
    job = startJob({ sessionId: doc.id, steps: ['split'], spans, channel });
  } catch (err) {
    return { outcome: Promise.resolve({ status: 'note', message: failedText(null, err, translate('ossler.voices.splitFailed')) }), cancel: () => undefined };
  }
  const outcome = job.result.then(
    (status): SplitOutcome => {
      if (!status) return { status: 'cancelled' };
      if (status.state === 'failed') return { status: 'note', message: failedText(status, null, translate('ossler.voices.splitFailed')) };
      if (status.state !== 'done' || (status.voices ?? 0) < 2 || status.turns.length === 0) return couldNot();
      const next = applySplit(draft, voiceId, status.turns, ctx);
      return next ? { status: 'split', draft: next } : couldNot();
    },
    (err): SplitOutcome => ({ status: 'note', message: failedText(null, err, translate('ossler.voices.splitFailed')) }),
  );
  return { outcome, cancel: () => job.cancel() };
}

// ---- the line-name menu ----

export interface LineNameMenu {
  /** People to pick: named speakers other than the line's own. */
  people: Speaker[];
  /** The person suggested for the line's automatic voice, when offered. */
  suggestion: Speaker | null;
  /** "This line" is the main action (not for an unnamed voice). */
  thisLineMain: boolean;
  /** "All lines of {name}" is offered. */
  allLines: boolean;
  /** "Not one person" is offered. */
  notOnePerson: boolean;
}

export const NEW_PERSON_LENGTH = 40;

export function lineNameMenu(doc: Pick<SessionDoc, 'sections' | 'speakers' | 'refinement'>, sectionId: string, entryId: number): LineNameMenu | null {
  const line = doc.sections.find((s) => s.id === sectionId)?.entries.find((e) => e.id === entryId);
  if (!line) return null;
  const own = doc.speakers.find((s) => s.id === line.speakerId);
  const people = doc.speakers.filter((s) => !s.auto && s.id !== line.speakerId);
  const suggested = own?.auto ? doc.refinement?.suggestions?.[own.id] : undefined;
  const suggestion = suggested ? (people.find((p) => p.id === suggested.speakerId) ?? null) : null;
  return {
    people,
    suggestion,
    thisLineMain: !own?.auto,
    allLines: !!own && own.id !== 'you' && (isVoiceId(own.id) || own.auto === true || isVoice(own, doc.refinement?.voices ?? {})),
    notOnePerson: (doc.refinement?.turns.length ?? 0) > 0,
  };
}

/** "This line" marks all words of a line with timed words of a voice; null when it has none. */
export function wholeLine(doc: Pick<SessionDoc, 'sections'>, sectionId: string, entryId: number): Marked | null {
  const line = doc.sections.find((s) => s.id === sectionId)?.entries.find((e) => e.id === entryId);
  const timed = line ? timedWordsOf(line) : null;
  return timed ? { sectionId, entryId, from: 0, to: timed.length - 1 } : null;
}

/** What "This line" does for the chosen person. */
export type ThisLine = { kind: 'dialog'; marked: { sectionId: string; entryId: number; words: { w: string; t: number }[] } } | { kind: 'rename' };

/**
 * "This line": a line with timed words of a voice is marked whole and goes to the "someone
 * else" dialog when a match plan can be made for the person; any other line just takes the
 * person's name.
 */
export function thisLine(doc: MatchDoc, sectionId: string, entryId: number, target: Group): ThisLine {
  const line = doc.sections.find((s) => s.id === sectionId)?.entries.find((e) => e.id === entryId);
  const speaker = line ? doc.speakers.find((s) => s.id === line.speakerId) : undefined;
  const marked = wholeLine(doc, sectionId, entryId);
  const words = line ? timedWordsOf(line) : null;
  if (!speaker || !marked || !words || !isVoice(speaker, doc.refinement?.voices ?? {})) return { kind: 'rename' };
  return matchPlan(doc, marked, target) ? { kind: 'dialog', marked: { sectionId, entryId, words } } : { kind: 'rename' };
}

// ---- the "someone else" dialog ----

export type SomeoneElseStep = 'who' | 'compare' | 'card' | 'end';

export interface SomeoneElseDeps {
  sessionId: string;
  /** The session document as it is now. */
  read(): SessionDoc | null;
  startJob: StartJob;
  /** Saves the moves; "locked" while the transcript is being improved. */
  commit(change: MatchCommit): Promise<'saved' | 'locked' | 'failed'>;
  confirm(q: ConfirmQuestion): Promise<boolean>;
  nextId(): number;
  onChange(): void;
  now?(): number;
}

export interface SomeoneElseView {
  step: SomeoneElseStep;
  plan: MatchPlan | null;
  questions: QuestionState;
  comparing: boolean;
  /** Why the comparison failed, followed by what Done still does. */
  error: string | null;
  /** The plan could not be made for the chosen person. */
  planError: string | null;
  /** A note under Done (locked session, failed save). */
  doneError: string | null;
  saving: boolean;
  closed: boolean;
  /** "1 phrase goes to {name}." per group with a count. */
  counts: string[];
}

/** One "someone else" dialog over marked words of a voice. */
export class SomeoneElseDialog {
  view: SomeoneElseView = {
    step: 'who',
    plan: null,
    questions: NO_QUESTIONS,
    comparing: false,
    error: null,
    planError: null,
    doneError: null,
    saving: false,
    closed: false,
    counts: [],
  };

  private job: VoiceJob | null = null;
  private compared = false;
  private again = false;
  private yesSinceRun = 0;
  private lastRunMs = 0;
  private readonly voiceId: string | null;

  constructor(
    private readonly deps: SomeoneElseDeps,
    readonly marked: Marked,
    target?: Group,
  ) {
    const doc = deps.read();
    this.voiceId = doc?.sections.find((s) => s.id === marked.sectionId)?.entries.find((e) => e.id === marked.entryId)?.speakerId ?? null;
    if (target) this.choose(target);
  }

  private set(change: Partial<SomeoneElseView>): void {
    const v = { ...this.view, ...change };
    const plan = v.plan;
    v.counts = plan
      ? groupCounts(plan, v.questions.answers).flatMap((n, g) => (n > 0 ? [translate('ossler.someoneElse.phrasesGo', { n, name: plan.groups[g].name })] : []))
      : [];
    v.step = !plan ? 'who' : v.questions.card ? 'card' : v.comparing && !this.compared ? 'compare' : 'end';
    this.view = v;
    this.deps.onChange();
  }

  /** Builds the plan for the person who said the words and starts the first comparison. */
  choose(target: Group): void {
    const doc = this.deps.read();
    const plan = doc ? matchPlan(doc, this.marked, target) : null;
    if (!plan) {
      const recorded = !!doc?.audio.includes(this.marked.sectionId);
      this.set({ planError: recorded ? translate('ossler.someoneElse.lineChanged') : translate('ossler.error.noStored') });
      return;
    }
    this.set({ plan, planError: null, questions: NO_QUESTIONS });
    this.compare();
  }

  private compare(): void {
    const plan = this.view.plan;
    if (!plan || this.view.closed) return;
    if (this.job) {
      this.again = true;
      return;
    }
    const req = matchRequest(this.deps.sessionId, plan, this.view.questions.answers);
    if (!req) {
      this.compared = true;
      this.set({ comparing: false });
      return;
    }
    const now = this.deps.now ?? (() => Date.now());
    const started = now();
    this.yesSinceRun = 0;
    const job = this.deps.startJob(req);
    this.job = job;
    this.set({ comparing: true, error: null });
    job.result.then(
      (status) => this.settle(job, status, null, now() - started),
      (err) => this.settle(job, null, err, now() - started),
    );
  }

  private settle(job: VoiceJob, status: JobStatus | null, err: unknown, ms: number): void {
    if (this.job !== job) return;
    this.job = null;
    this.lastRunMs = ms;
    if (this.view.closed) return;
    const plan = this.view.plan as MatchPlan;
    if (status?.state === 'done' && status.scores) {
      this.compared = true;
      this.set({ comparing: false, questions: questionsFromScores(plan, status.scores, this.view.questions) });
    } else if (status === null && !err) {
      this.set({ comparing: false });
    } else {
      this.compared = true;
      const why = failedText(status, err, translate('ossler.someoneElse.compareFailed'));
      this.set({ comparing: false, error: `${why} ${translate('ossler.someoneElse.moveSelected')}` });
    }
    if (this.again) {
      this.again = false;
      this.compare();
    }
  }

  answer(value: AnswerValue): void {
    if (!this.view.questions.card) return;
    this.set({ questions: answerCard(this.view.questions, value), doneError: null });
    if (value !== 'yes') return;
    this.yesSinceRun += 1;
    if (compareAgain(this.yesSinceRun, this.lastRunMs)) this.compare();
  }

  back(): void {
    if (this.view.questions.answers.length === 0) return;
    this.set({ questions: goBack(this.view.questions) });
  }

  retry(): void {
    this.compare();
  }

  /** Moves the words; true when saved and the dialog closed. */
  async done(): Promise<boolean> {
    const doc = this.deps.read();
    const plan = this.view.plan;
    if (!doc || !plan || this.view.saving) return false;
    const change = applyMatchCommit(doc, plan, this.view.questions.answers, () => this.deps.nextId());
    if (!change) {
      this.set({ doneError: translate('ossler.someoneElse.lineChanged') });
      return false;
    }
    this.set({ saving: true, doneError: null });
    let result: 'saved' | 'locked' | 'failed';
    try {
      result = await this.deps.commit(change);
    } catch (err) {
      logFailure('saving the voices', err);
      result = 'failed';
    }
    if (result === 'saved') {
      this.shut();
      return true;
    }
    this.set({
      saving: false,
      doneError: result === 'locked' ? translate('ossler.refine.editLocked') : translate('ossler.someoneElse.doneFailed'),
    });
    return false;
  }

  /** Closes the dialog, asking first when answers would be lost; true when closed. */
  async close(): Promise<boolean> {
    if (this.view.questions.answers.length > 0) {
      const ok = await this.deps.confirm({
        title: translate('ossler.someoneElse.closeTitle'),
        lede: translate('ossler.someoneElse.closeLede'),
        label: translate('ossler.someoneElse.close'),
        tone: 'danger',
      });
      if (!ok) return false;
    }
    this.shut();
    return true;
  }

  /** Closes by itself when the voice is gone from the session. */
  check(): void {
    const doc = this.deps.read();
    if (this.voiceId && !doc?.speakers.some((s) => s.id === this.voiceId)) this.shut();
  }

  /** Closes without asking, as when the view goes away; a running comparison is cancelled. */
  dispose(): void {
    this.shut();
  }

  private shut(): void {
    if (this.view.closed) return;
    this.job?.cancel();
    this.job = null;
    this.set({ closed: true, saving: false, comparing: false });
  }
}
