// The improve-transcript pipeline: word timings for every section recording and speaker
// turns for the whole session from refine jobs, kept in the session's refine record,
// merged into the session, and followed by the section summaries the new lines made stale.
// It also runs the words of a section during a meeting and the voice jobs of the voice tools.

import { logged, loggedAs } from '../../platform/log';
import { SummaryRefused } from '../../platform/errors';
import type { Range, SessionDoc } from '../doc/types';
import { errorMessage, failureSentence } from '../save/errors';
import { NO_PLAN, type Disclose, type Disclosure, type SummaryPlan } from '../summary/disclosure';
import { applySummaryAnswer, sectionFingerprint, summaryTouched, type SummaryAnswer } from '../summary/request';
import { translate } from '../texts';
import { sessionVoices } from '../voices/speakers';
import { type JobCalls, type JobStatus, type RefineRequest, runJob, Stopper, withGenerations } from './job';
import { mergeRefineResult, type MergeResult } from './merge';
import {
  choosePlugins,
  midMeetingRequest,
  type PluginChoice,
  readPluginList,
  type RunOptions,
  sectionsNeedingWords,
  speakerStepDue,
  speakersHosted,
  speakersRequest,
  type WordsSection,
  wordsRequest,
} from './plan';
import { emptyRecord, newResultsId, readRefineRecord, type RefineRecord, sectionAudioKey, writeRefineRecord } from './record';
import { applyMidMeetingWords, applySpeakersResult, applyWordsResult, type Ids } from './results';
import { hasResults, idleView, type PipelineView, viewFromRecord } from './view';

export interface PipelineDeps {
  /** The plugin list answer; null when it could not be read. */
  listPlugins(): Promise<unknown>;
  refineStart(req: RefineRequest): Promise<string>;
  refineStatus(jobId: string): Promise<unknown>;
  refineCancel(jobId: string): Promise<unknown>;
  readSession(id: string): Promise<SessionDoc | null>;
  /** Applies a change to the current document and saves it; the saved document, or null. */
  commitSession(id: string, change: (doc: SessionDoc) => SessionDoc | null): Promise<SessionDoc | null>;
  loadRefine(id: string): Promise<string | null>;
  saveRefine(id: string, data: string): Promise<void>;
  summarizeSection(doc: SessionDoc, sectionId: string, revision: string, signal?: AbortSignal): Promise<SummaryAnswer | null>;
  autoSummarize(): boolean;
  summaryPlan(): Promise<SummaryPlan>;
  disclose: Disclose;
  /** Resolves once no section job of the session runs (or after the controller gave up waiting). */
  sectionJobsDone(id: string): Promise<void>;
  midMeetingWordsEnabled(): boolean;
  /** Section id to the generation of its stored recording. */
  audioGenerations(id: string): Record<string, number>;
  nextEntryId(): number;
  /** A run ended; `unnamedVoices` when automatic voices with lines are left to name. */
  onPipelineFinished(id: string, unnamedVoices: boolean): void;
  onChange(): void;
  pollMs?: number;
  now?(): number;
  random?(): number;
}

export interface MidMeetingWords {
  sessionId: string;
  sectionId: string;
  ranges: Range[];
  lang: string;
  attached: boolean;
  /** Settles when the cut of the section was stored. */
  stored: Promise<unknown>;
  /** The stored cut's generation: null when it has none, undefined when it is not known. */
  generation(): number | null | undefined;
}

export interface VoiceJob {
  /** The last status, or null when the caller cancelled or the job ended "cancelled". */
  result: Promise<JobStatus | null>;
  cancel(): void;
}

interface Run {
  stop: Stopper;
  abort: AbortController;
  promise: Promise<void>;
  jobId: string | null;
  committing: boolean;
  cancelAfterCommit: boolean;
  notice: Disclosure | null;
}

interface Job {
  sessionId: string;
  stop: Stopper;
  jobId: string | null;
}

interface Slot {
  view: PipelineView;
  record: RefineRecord | null;
  loading: Promise<RefineRecord> | null;
  /** Saves happened since the record was read: the cached record is newer than the file. */
  savedSince: boolean;
  run: Run | null;
  lastRun: Promise<void>;
  saveChain: Promise<boolean>;
  saves: number;
  unsaved: boolean;
  midChain: Promise<void>;
  midLatest: Map<string, number>;
  mids: Set<Job>;
  revisions: Map<string, number>;
}

const STOPPED = Symbol('stopped');

export class RefinePipeline {
  private readonly slots = new Map<string, Slot>();
  private readonly voiceJobs = new Set<Job>();
  private readonly calls: JobCalls;
  private readonly ids: Ids;
  private midCounter = 0;

  constructor(private readonly deps: PipelineDeps) {
    this.calls = { refineStart: deps.refineStart, refineStatus: deps.refineStatus, refineCancel: deps.refineCancel };
    const now = deps.now ?? (() => Date.now());
    const random = deps.random ?? Math.random;
    this.ids = { next: () => newResultsId(now(), random) };
  }

  private get pollMs(): number {
    return this.deps.pollMs ?? 250;
  }

  private slot(id: string): Slot {
    let s = this.slots.get(id);
    if (!s) {
      s = {
        view: idleView(id),
        record: null,
        loading: null,
        savedSince: false,
        run: null,
        lastRun: Promise.resolve(),
        saveChain: Promise.resolve(true),
        saves: 0,
        unsaved: false,
        midChain: Promise.resolve(),
        midLatest: new Map(),
        mids: new Set(),
        revisions: new Map(),
      };
      this.slots.set(id, s);
    }
    return s;
  }

  private patch(id: string, change: Partial<PipelineView>): void {
    const s = this.slot(id);
    s.view = { ...s.view, ...change };
    this.deps.onChange();
  }

  // ---- what the views and the controller read ----

  stateOf(id: string): PipelineView | null {
    return this.slots.get(id)?.view ?? null;
  }

  recordOf(id: string): RefineRecord | null {
    return this.slots.get(id)?.record ?? null;
  }

  /** A run is going for the session and was not cancelled. */
  isRunning(id: string): boolean {
    const run = this.slots.get(id)?.run;
    return !!run && !run.stop.stopped;
  }

  /** Anything of the pipeline is in flight on the page. */
  isBusy(): boolean {
    if (this.voiceJobs.size > 0) return true;
    for (const s of this.slots.values()) if (s.run || s.mids.size > 0 || s.saves > 0) return true;
    return false;
  }

  /** A run, a words job, a voice job or a record save works on the session. */
  worksOn(id: string): boolean {
    const s = this.slots.get(id);
    if ([...this.voiceJobs].some((j) => j.sessionId === id)) return true;
    return !!s && (s.run !== null || s.mids.size > 0 || s.saves > 0);
  }

  /** Some record could not be saved. */
  unsaved(): boolean {
    for (const s of this.slots.values()) if (s.unsaved) return true;
    return false;
  }

  holdsWork(): boolean {
    return this.isBusy() || this.unsaved();
  }

  /** Drops the cached state of a session that has no work; false when it has. */
  forget(id: string): boolean {
    if (this.worksOn(id)) return false;
    this.slots.delete(id);
    this.deps.onChange();
    return true;
  }

  sectionRevision(id: string, sectionId: string): number {
    return this.slots.get(id)?.revisions.get(sectionId) ?? 0;
  }

  /** True while the section was not rebuilt since `revision` was read. */
  claimSection(id: string, sectionId: string, revision: number): boolean {
    return this.sectionRevision(id, sectionId) === revision;
  }

  // ---- the record ----

  private async recordFor(id: string): Promise<RefineRecord> {
    const s = this.slot(id);
    if (s.record) return s.record;
    if (!s.loading) {
      // A record that could not be read is not an empty one: nothing is kept
      // of the attempt, and the caller fails instead of saving over the file.
      const loading = this.deps.loadRefine(id).then((text) => {
        const slot = this.slot(id);
        if (!slot.record) slot.record = readRefineRecord(text) ?? emptyRecord();
        return slot.record;
      });
      const settle = () => {
        const slot = this.slot(id);
        if (slot.loading === loading) slot.loading = null;
      };
      loading.then(settle, settle);
      s.loading = loading;
    }
    return s.loading;
  }

  private setRecord(id: string, record: RefineRecord): void {
    this.slot(id).record = record;
  }

  /** Saves the whole current record after the session's earlier saves; true when it is on disk. */
  private saveRecord(id: string): Promise<boolean> {
    const s = this.slot(id);
    s.saves += 1;
    this.patch(id, { saving: true });
    const next = s.saveChain.then(async () => {
      const slot = this.slot(id);
      const record = slot.record;
      if (!record) return true;
      try {
        await this.deps.saveRefine(id, writeRefineRecord(record));
        slot.unsaved = false;
        slot.savedSince = true;
        return true;
      } catch (err) {
        slot.unsaved = true;
        console.warn(`[ossler] refine file of ${id} was not saved:`, err);
        return false;
      }
    });
    s.saveChain = next;
    return next.finally(() => {
      const slot = this.slot(id);
      slot.saves -= 1;
      this.patch(id, { saving: slot.saves > 0, notSaved: slot.unsaved });
    });
  }

  /** Reads the record and the document and sets the view from them; answers the record. */
  async hydrateSession(id: string): Promise<RefineRecord> {
    const doc = await this.deps.readSession(id).catch(loggedAs('reading a stored session', null));
    const s = this.slot(id);
    let record: RefineRecord;
    if (s.run || (s.record && s.savedSince)) record = await this.recordFor(id);
    else {
      let read = true;
      const text = await this.deps.loadRefine(id).catch((err: unknown) => {
        read = false;
        return loggedAs('reading the refine file of a session', null)(err);
      });
      const slot = this.slot(id);
      if (slot.run || slot.savedSince) record = await this.recordFor(id);
      else {
        record = readRefineRecord(text) ?? emptyRecord();
        // Only a record that was read stands for the file; after a failed read
        // the next run reads it again.
        if (read) slot.record = record;
      }
    }
    const slot = this.slot(id);
    if (!slot.run) {
      slot.view = { ...viewFromRecord(slot.view, record, doc), running: false, jobId: null, notSaved: slot.unsaved };
      this.deps.onChange();
    }
    return record;
  }

  // ---- runs ----

  /** Starts a run for the session, or joins the one going; resolves when it ended. */
  startPipeline(id: string, options: RunOptions = {}): Promise<void> {
    const s = this.slot(id);
    if (s.run && !s.run.stop.stopped) return s.run.promise;
    const run: Run = {
      stop: new Stopper(),
      abort: new AbortController(),
      promise: Promise.resolve(),
      jobId: null,
      committing: false,
      cancelAfterCommit: false,
      notice: null,
    };
    s.run = run;
    this.patch(id, {
      running: true,
      jobId: null,
      error: null,
      canContinue: false,
      summarizing: false,
      summarizerChanged: false,
      summariesDone: 0,
      summariesTotal: 0,
    });
    const before = Promise.all([s.lastRun, s.midChain]);
    run.promise = before.then(() => this.execute(id, run, options));
    // The run's caller gets its failure; this chain only keeps the runs in order.
    s.lastRun = run.promise.catch(() => undefined);
    return run.promise;
  }

  /** Cancels the session's run; a document being saved is saved first. */
  cancel(id: string): void {
    const run = this.slots.get(id)?.run;
    if (!run || run.stop.stopped) return;
    if (run.committing) {
      run.cancelAfterCommit = true;
      return;
    }
    this.stopRun(id, run);
  }

  private stopRun(id: string, run: Run): void {
    if (run.stop.stopped) return;
    run.stop.stop();
    run.abort.abort();
    if (run.jobId) void this.deps.refineCancel(run.jobId).catch(logged('cancelling a refine job'));
    this.patch(id, { running: false, jobId: null, canContinue: true });
  }

  private async execute(id: string, run: Run, options: RunOptions): Promise<void> {
    const { stop } = run;
    const guard = <T>(p: Promise<T>) => stop.race(p, STOPPED);
    let resumable = false;
    let savedAtEnd = false;
    let record: RefineRecord | null = null;
    try {
      const doc = await guard(this.deps.readSession(id));
      if (doc === STOPPED || !doc || doc.audio.length === 0) return;
      const hosted = speakersHosted(doc);
      const loaded = await guard(this.recordFor(id));
      if (loaded === STOPPED) return;
      record = loaded;
      const listed = await guard(this.deps.listPlugins().catch(loggedAs('reading the plugin list', null)));
      if (listed === STOPPED) return;
      const plugins = choosePlugins(readPluginList(listed));
      let plan: SummaryPlan | null = null;
      if (this.deps.autoSummarize()) {
        const p = await guard(this.deps.summaryPlan().catch(loggedAs('reading the summary settings', { ...NO_PLAN })));
        if (p === STOPPED) return;
        plan = p;
      }

      const missingPlugins: PipelineView['missingPlugins'] = [];
      if (!plugins.words) missingPlugins.push('words');
      if (!hosted && !plugins.separator && !plugins.unsupported) missingPlugins.push('speakers');
      const wordsAsked = options.retryStep === undefined || options.retryStep === 'words';
      const wordsSections = wordsAsked ? sectionsNeedingWords(doc, record, options.forceWords) : [];
      const speakersDue = speakerStepDue(doc, record, options);
      record = this.skipSteps(record, plugins, hosted, wordsSections.length > 0, speakersDue);
      this.setRecord(id, record);
      this.patch(id, {
        missingPlugins,
        words: { ...record.words },
        speakers: { ...record.speakers },
        sectionErrors: { ...record.sectionErrors },
        summariesGoTo: plan?.recipients ?? [],
        voices: record.voices ?? 0,
      });

      if (plan && plan.recipients.length > 0) run.notice = this.deps.disclose(id, plan, { cancel: () => this.cancel(id) });

      if (plugins.words && wordsSections.length > 0) {
        const ok = await this.wordsStep(id, run, doc, wordsSections, plugins);
        if (!ok) {
          resumable = true;
          return;
        }
      }
      if (!hosted && plugins.separator && speakersDue) {
        const ok = await this.speakersStep(id, run, doc, plugins);
        if (ok !== 'done') {
          resumable = true;
          return;
        }
      }

      record = this.slot(id).record as RefineRecord;
      if (!hasResults(record)) return;
      this.patch(id, { combining: 'running' });
      if (!(await this.saveRecord(id)) || stop.stopped) {
        resumable = true;
        return;
      }

      const combined = await this.combine(id, run, hosted);
      if (!combined) {
        resumable = true;
        return;
      }
      this.patch(id, { combining: 'done' });
      void this.saveRecord(id);

      if (plan) await this.writeSummaries(id, run, plan, combined.merge.rebuilt);

      if (stop.stopped) return;
      const { unnamed } = sessionVoices({
        sections: combined.doc.sections,
        speakers: combined.doc.speakers,
        voices: combined.doc.refinement?.voices ?? {},
      });
      savedAtEnd = true;
      await this.saveRecord(id);
      this.deps.onPipelineFinished(id, unnamed > 0);
    } catch (err) {
      resumable = true;
      console.error(`[ossler] refine pipeline of ${id}:`, err);
      const message = errorMessage(err).trim() ? failureSentence(err) : translate('ossler.refine.failed');
      this.patch(id, { error: message });
    } finally {
      if (!savedAtEnd && record && this.slot(id).record) void this.saveRecord(id);
      run.notice?.close();
      const s = this.slot(id);
      if (s.run === run) s.run = null;
      const rec = s.record;
      // A step that a failure cut short shows what the record holds for it again.
      const settled = (view: PipelineView['words'], stored: PipelineView['words'] | undefined): PipelineView['words'] =>
        view.status !== 'running' ? view : stored && stored.status !== 'running' ? { ...stored } : { status: 'pending' };
      this.patch(id, {
        running: false,
        jobId: null,
        words: settled(s.view.words, rec?.words),
        speakers: settled(s.view.speakers, rec?.speakers),
        summarizing: false,
        combining: s.view.combining === 'running' ? 'pending' : s.view.combining,
        canContinue: stop.stopped || resumable || (rec !== null && hasOpenWork(rec)),
      });
    }
  }

  /** Marks the steps that cannot run although they have work as skipped, with the reason. */
  private skipSteps(record: RefineRecord, plugins: PluginChoice, hosted: boolean, wordsNeeded: boolean, speakersDue: boolean): RefineRecord {
    const out = { ...record };
    if (!plugins.words && wordsNeeded) out.words = { status: 'skipped', detail: translate('ossler.refine.noWordsModel') };
    if (hosted) out.speakers = { status: 'skipped', detail: translate('ossler.refine.hostedSpeakers') };
    else if (!plugins.separator && speakersDue) {
      const reason = plugins.unsupported?.unsupportedReason;
      out.speakers = { status: 'skipped', detail: reason || translate('ossler.refine.noSeparator') };
    }
    return out;
  }

  private async wordsStep(id: string, run: Run, doc: SessionDoc, sections: WordsSection[], plugins: PluginChoice): Promise<boolean> {
    const plugin = plugins.words as NonNullable<PluginChoice['words']>;
    this.patch(id, {
      words: { status: 'running', progress: 0, pluginId: plugin.id, pluginVersion: plugin.version, sectionsDone: 0, sectionsTotal: sections.length },
    });
    const req = withGenerations(wordsRequest(doc, sections, plugin.id), this.deps.audioGenerations(id));
    const status = await runJob(this.calls, req, run.stop, this.pollMs, {
      onStarted: (jobId) => {
        run.jobId = jobId;
        this.patch(id, { jobId });
      },
      onStatus: (st) => {
        if (st.words) this.patch(id, { words: { ...this.slot(id).view.words, ...st.words, status: 'running' } });
      },
    });
    run.jobId = null;
    const record = this.slot(id).record as RefineRecord;
    if (!status || status.state === 'cancelled') {
      this.setRecord(id, { ...record, words: { status: 'pending' } });
      this.patch(id, { jobId: null, words: { status: 'pending' } });
      return false;
    }
    const next = applyWordsResult(record, sections, status, plugin, this.ids);
    this.setRecord(id, next);
    this.patch(id, { jobId: null, words: { ...next.words }, sectionErrors: { ...next.sectionErrors } });
    void this.saveRecord(id);
    return true;
  }

  private async speakersStep(id: string, run: Run, doc: SessionDoc, plugins: PluginChoice): Promise<'done' | 'stopped' | 'failed'> {
    const plugin = plugins.separator as NonNullable<PluginChoice['separator']>;
    this.patch(id, { speakers: { status: 'running', progress: 0.05, pluginId: plugin.id, pluginVersion: plugin.version } });
    const record = this.slot(id).record as RefineRecord;
    const req = withGenerations(speakersRequest(doc, record), this.deps.audioGenerations(id));
    const status = await runJob(this.calls, req, run.stop, this.pollMs, {
      onStarted: (jobId) => {
        run.jobId = jobId;
        this.patch(id, { jobId });
      },
      onStatus: (st) => {
        if (st.speakers) this.patch(id, { speakers: { ...this.slot(id).view.speakers, ...st.speakers, status: 'running' } });
      },
    });
    run.jobId = null;
    const current = this.slot(id).record as RefineRecord;
    if (!status || status.state === 'cancelled') {
      this.setRecord(id, { ...current, speakers: { status: 'pending' } });
      this.patch(id, { jobId: null, speakers: { status: 'pending' } });
      return 'stopped';
    }
    const outcome = applySpeakersResult(current, status, doc, plugin, this.ids);
    this.setRecord(id, outcome.record);
    this.patch(id, { jobId: null, speakers: { ...outcome.record.speakers }, voices: outcome.record.voices ?? 0, ...(outcome.error ? { error: outcome.error } : {}) });
    void this.saveRecord(id);
    return outcome.error ? 'failed' : 'done';
  }

  /** Merges the record into the current document; the saved document, or null. */
  private async combine(id: string, run: Run, hosted: boolean): Promise<{ doc: SessionDoc; merge: MergeResult } | null> {
    const now = this.deps.now ?? (() => Date.now());
    let merge: MergeResult | null = null;
    run.committing = true;
    let saved: SessionDoc | null;
    try {
      saved = await this.deps.commitSession(id, (cur) => {
        if (run.stop.stopped) return null;
        const record = this.slot(id).record as RefineRecord;
        const m = mergeRefineResult({ ...cur, id }, record, { nextId: () => this.deps.nextEntryId() });
        merge = m;
        const revisions = this.slot(id).revisions;
        for (const sectionId of m.rebuilt) revisions.set(sectionId, (revisions.get(sectionId) ?? 0) + 1);
        const next: SessionDoc = {
          ...cur,
          sections: m.sections,
          segments: m.segments,
          speakers: m.speakers,
          refinement: m.refinement,
          updatedAt: new Date(now()).toISOString(),
        };
        delete next.voicesNamed;
        if (hosted) next.attached = true;
        return next;
      });
    } finally {
      run.committing = false;
      if (run.cancelAfterCommit) this.stopRun(id, run);
    }
    if (!saved || !merge) return null;
    return { doc: saved, merge };
  }

  private async writeSummaries(id: string, run: Run, plan: SummaryPlan, rebuilt: readonly string[]): Promise<void> {
    const { stop } = run;
    const guard = <T>(p: Promise<T>) => stop.race(p, STOPPED);
    const current = await guard(this.deps.summaryPlan().catch(loggedAs('reading the summary settings', { ...NO_PLAN })));
    if (current === STOPPED) return;
    if (current.revision !== plan.revision) {
      this.patch(id, { summarizerChanged: true });
      return;
    }
    let doc = await guard(this.deps.readSession(id));
    if (doc === STOPPED || !doc) return;
    const voices = sessionVoices({ sections: doc.sections, speakers: doc.speakers, voices: doc.refinement?.voices ?? {} });
    if (voices.unnamed > 0) return;
    const candidates = (d: SessionDoc) =>
      rebuilt.filter((sid) => {
        const sec = d.sections.find((s) => s.id === sid);
        return !!sec && sec.entries.some((e) => e.src !== 'seed') && !summaryTouched(sec.summary);
      });
    let due = candidates(doc);
    if (due.length === 0) return;
    this.patch(id, { summarizing: true, summariesDone: 0, summariesTotal: due.length });
    const waited = await guard(this.deps.sectionJobsDone(id));
    if (waited === STOPPED) return;
    const reread = await guard(this.deps.readSession(id));
    if (reread === STOPPED || !reread) return;
    doc = reread;
    due = due.filter((sid) => candidates(reread).includes(sid));
    this.patch(id, { summariesTotal: due.length });
    let done = 0;
    for (const sectionId of due) {
      const shown = run.notice ? await guard(run.notice.shown) : true;
      if (shown !== true || stop.stopped) break;
      const fresh = await guard(this.deps.readSession(id));
      if (fresh === STOPPED || !fresh) break;
      const fingerprint = sectionFingerprint(fresh, sectionId);
      const section = fresh.sections.find((s) => s.id === sectionId);
      if (fingerprint && section && !summaryTouched(section.summary)) {
        try {
          const answer = await guard(this.deps.summarizeSection(fresh, sectionId, plan.revision, run.abort.signal));
          if (answer === STOPPED) break;
          if (answer) {
            await this.deps.commitSession(id, (cur) => {
              const sec = cur.sections.find((s) => s.id === sectionId);
              if (!sec || summaryTouched(sec.summary) || sectionFingerprint(cur, sectionId) !== fingerprint) return null;
              return applySummaryAnswer(cur, sectionId, fingerprint, answer);
            });
          }
        } catch (err) {
          if (err instanceof SummaryRefused) {
            if (err.code === 'planChanged') {
              this.patch(id, { summarizerChanged: true });
              break;
            }
          } else console.warn(`[ossler] refine pipeline of ${id}: summary of ${sectionId} failed:`, err);
        }
      }
      done += 1;
      this.patch(id, { summariesDone: done });
    }
  }

  // ---- words during the meeting ----

  /** Times the words of a finished section while the meeting goes on; the latest cut of a section wins. */
  startMidMeetingWords(m: MidMeetingWords): Promise<void> {
    if (!this.deps.midMeetingWordsEnabled() || m.attached) return Promise.resolve();
    const s = this.slot(m.sessionId);
    const token = ++this.midCounter;
    s.midLatest.set(m.sectionId, token);
    const job: Job = { sessionId: m.sessionId, stop: new Stopper(), jobId: null };
    s.mids.add(job);
    this.deps.onChange();
    const previous = s.midChain;
    const p = (async () => {
      const stored = await job.stop.race(
        m.stored.then(
          () => true,
          () => false,
        ),
        false,
      );
      if (!stored) return;
      await previous;
      await this.midMeetingWords(m, token, job);
    })()
      .catch((err) => console.warn(`[ossler] words of ${m.sectionId} in ${m.sessionId}:`, err))
      .finally(() => {
        this.slot(m.sessionId).mids.delete(job);
        this.deps.onChange();
      });
    s.midChain = p;
    return p;
  }

  private async midMeetingWords(m: MidMeetingWords, token: number, job: Job): Promise<void> {
    const id = m.sessionId;
    if (job.stop.stopped) return;
    const plugin = choosePlugins(readPluginList(await this.deps.listPlugins().catch(loggedAs('reading the plugin list', null)))).words;
    if (!plugin || this.isRunning(id) || this.slot(id).midLatest.get(m.sectionId) !== token || job.stop.stopped) return;
    const section: WordsSection = { sectionId: m.sectionId, ranges: m.ranges, audioKey: sectionAudioKey(m.ranges) };
    const record = await this.recordFor(id);
    if (record.sectionAudioKey[m.sectionId] === section.audioKey && (record.sectionWords[m.sectionId]?.length ?? 0) > 0) return;
    const generation = m.generation();
    if (generation === null) return;
    const req = withGenerations(midMeetingRequest(id, section, m.lang, plugin.id, generation), this.deps.audioGenerations(id));
    const status = await runJob(this.calls, req, job.stop, this.pollMs, { onStarted: (jobId) => (job.jobId = jobId) });
    if (!status) return;
    const next = applyMidMeetingWords(this.slot(id).record ?? record, section, status, plugin, this.ids);
    if (!next) return;
    this.setRecord(id, next);
    await this.saveRecord(id);
  }

  // ---- voice jobs ----

  /** Runs a split or match job for the voice tools. */
  startSplit(sessionId: string, req: RefineRequest): VoiceJob {
    const job: Job = { sessionId, stop: new Stopper(), jobId: null };
    this.voiceJobs.add(job);
    this.deps.onChange();
    const result = runJob(this.calls, withGenerations(req, this.deps.audioGenerations(sessionId)), job.stop, this.pollMs, {
      onStarted: (jobId) => (job.jobId = jobId),
    })
      .then((status) => (status && status.state !== 'cancelled' ? status : null))
      .finally(() => {
        this.voiceJobs.delete(job);
        this.deps.onChange();
      });
    return { result, cancel: () => this.stopJob(job) };
  }

  private stopJob(job: Job): void {
    if (job.stop.stopped) return;
    job.stop.stop();
    if (job.jobId) void this.deps.refineCancel(job.jobId).catch(logged('cancelling a refine job'));
  }

  // ---- closing ----

  /**
   * Stops every job, waits for running saves, saves again what could not be saved, and
   * answers whether every record is on disk.
   */
  async saveAndCancelAll(): Promise<boolean> {
    const waits: Promise<unknown>[] = [];
    for (const [id, s] of this.slots) {
      if (s.run) {
        this.cancel(id);
        // The run reports its own failure; here only its end is awaited.
        waits.push(s.run.promise.catch(() => undefined));
      }
      for (const job of s.mids) this.stopJob(job);
      waits.push(s.midChain);
    }
    for (const job of this.voiceJobs) this.stopJob(job);
    await Promise.all(waits);
    await Promise.all([...this.slots.values()].map((s) => s.saveChain));
    const retries = [...this.slots].filter(([, s]) => s.unsaved).map(([id]) => this.saveRecord(id));
    await Promise.all(retries);
    return !this.unsaved();
  }

  /** Gives up the records that could not be saved. */
  discardUnsaved(): void {
    for (const s of this.slots.values()) {
      if (!s.unsaved) continue;
      s.unsaved = false;
      s.view = { ...s.view, notSaved: false };
    }
    this.deps.onChange();
  }
}

function hasOpenWork(record: RefineRecord): boolean {
  return record.words.status === 'failed' || record.speakers.status === 'failed' || Object.keys(record.sectionErrors).length > 0;
}

