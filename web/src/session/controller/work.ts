// Background work on single sections: summaries, re-transcription, refine of one section,
// the words of a section during the meeting, and the glue to the improve-transcript
// pipeline. Every job reads and writes through the session access and checks the
// session's part before it stores anything.

import { logged, loggedAs } from '../../platform/log';
import { encodeWav } from '../audio/pcm';
import type { Entry, Range, Section, SessionDoc } from '../doc/types';
import { failureSentence } from '../save/errors';
import { sectionRanges } from '../recorder/ranges';
import { entryChannel } from '../transcript/lines';
import { mergeRetranscribed, readSection, retranscribe, speakerForLine, type SectionRead } from '../transcript/retranscribe';
import { transcribesAgain } from '../transcript/refineSettings';
import { sectionEndWork, summaryTouched, waitingSummaries, withSummaryOutdated } from '../summary/request';
import { testSummarizer, writeSectionSummary, type SummarizerTest } from '../summary/section';
import { translate } from '../texts';
import type { Core } from './core';
import type { JobKey } from './jobs';
import type { PipelineOptions } from './ports';
import { own } from '../keyed';

export type SummaryWait = 'names' | 'write' | null;

interface Recording {
  bytes: Uint8Array;
  ranges: Range[];
}

type WriteOutcome = 'written' | 'locked' | 'stale';

const messageOf = (error: unknown): string => (error instanceof Error ? error.message : typeof error === 'string' ? error : String(error));

export class SectionWork {
  private writingWaiting = new Set<string>();
  private lastWait: { session: string | null; wait: SummaryWait } = { session: null, wait: null };

  constructor(private readonly core: Core) {}

  // ---- the summary of one section --------------------------------------------------------

  async summarize(sectionId: string, options: { session?: string; part?: number; quiet?: boolean } = {}): Promise<void> {
    const core = this.core;
    const session = options.session ?? core.heldId();
    if (!session) return;
    const part = options.part ?? core.access.part(session);
    const current = () => part === core.access.part(session);
    if (!current()) return;
    const doc = await core.access.read(session);
    const section = doc?.sections.find((s) => s.id === sectionId);
    if (!doc || !section || !section.entries.some((e) => e.src !== 'seed')) return;
    const job: JobKey = { kind: 'summary', session, section: sectionId, part };
    if (!core.jobs.start(job)) return;
    let stored: SessionDoc | null = null;
    const outcome = await writeSectionSummary(
      {
        read: () => core.access.read(session),
        commit: async (change) => (stored = await core.access.commit(session, change, part)),
        readPlan: () => core.summaryPlan(),
        disclose: core.disclose,
        summarize: (title, prompt, lines, o) => core.bridge.summarize(title, prompt, lines, o),
        note: (text) => {
          if (text !== null) core.jobs.note(job, text);
        },
        current,
        now: () => core.wall(),
        log: (line) => core.log(line),
      },
      session,
      sectionId,
      { quiet: options.quiet },
    );
    if (outcome.status === 'stored' && stored && core.heldId() === null) core.sharing.push(session, stored);
    core.jobs.end(job, outcome.status === 'failed' ? outcome.message : null);
  }

  /** Asks before replacing an edited summary, then writes it anew. */
  async updateEditedSummary(sectionId: string): Promise<void> {
    const section = this.core.st().sections.find((s) => s.id === sectionId);
    if (summaryTouched(section?.summary)) {
      const yes = await this.core.dialogs.confirm({
        title: translate('ossler.refine.summaryUpdateTitle'),
        lede: translate('ossler.refine.summaryUpdateLede'),
        label: translate('ossler.refine.summaryUpdate'),
        tone: 'danger',
      });
      if (!yes) return;
    }
    await this.summarize(sectionId);
  }

  // ---- ends of sections ------------------------------------------------------------------

  /** The user moved on from a section of the live meeting. */
  sectionEnded(sectionId: string): void {
    const core = this.core;
    const session = core.heldId();
    if (!session) return;
    const s = core.st();
    const section = s.sections.find((x) => x.id === sectionId);
    if (!section) return;
    const recorder = core.keptRecorder();
    const due = sectionEndWork(section, { live: s.phase === 'live', attached: core.isAttachedMeeting(), midMeetingWords: core.midMeetingWords(), recorder: recorder !== null });
    if (due.words && recorder) {
      const slice = recorder.slice(sectionRanges(s.segments, sectionId, core.clock.now()));
      if (slice) {
        const cut = { sectionId, wav: encodeWav(slice.pcm, slice.channels), ranges: slice.ranges };
        const stored = core.queue.storeCut(session, cut).catch(loggedAs("storing a section's recording for its words", false));
        void core
          .pipeline()
          .startMidMeetingWords({
            sessionId: session,
            sectionId,
            ranges: cut.ranges,
            lang: s.lang,
            attached: s.attachedFlag,
            stored,
            generation: () => core.queue.cutGeneration(session, cut),
          })
          .catch(logged('reading the words of a section during the meeting'));
      }
    }
    if (due.summary) void this.endOfSection(session, sectionId, core.access.part(session));
  }

  /** Refines the section first when refine runs on its own, then writes its summary quietly. */
  async endOfSection(session: string, sectionId: string, part: number): Promise<void> {
    const core = this.core;
    if (transcribesAgain(core.refineSettings(), core.st().engine?.ready === true)) await this.refineSection(sectionId, session);
    if (part !== core.access.part(session) || !core.st().autoSummarize) return;
    const doc = await core.access.read(session);
    const section = doc?.sections.find((s) => s.id === sectionId);
    if (!section || section.entries.length === 0 || section.summary) return;
    await this.summarize(sectionId, { session, part, quiet: true });
  }

  // ---- re-transcription and refine --------------------------------------------------------

  private async context(session: string, sectionId: string): Promise<{ doc: SessionDoc; section: Section; read: SectionRead & { revision: number }; attached: boolean } | null> {
    const core = this.core;
    const doc = await core.access.read(session);
    const section = doc?.sections.find((s) => s.id === sectionId);
    if (!doc || !section) return null;
    const held = core.heldId() === session;
    const elapsed = held ? core.clock.now() : doc.elapsed;
    const attached = doc.attached === true || doc.sections.some((s) => s.entries.some((e) => e.src === 'room')) || (held && core.isAttachedMeeting());
    return { doc, section, read: { ...readSection(section, elapsed), revision: core.pipeline().sectionRevision(session, sectionId) }, attached };
  }

  private async recordingForRefine(session: string, doc: SessionDoc, sectionId: string): Promise<Recording | null> {
    const core = this.core;
    if (core.heldId() === session) {
      const recorder = core.keptRecorder();
      if (recorder) {
        const slice = recorder.slice(sectionRanges(core.st().segments, sectionId, core.clock.now()));
        if (slice) return { bytes: encodeWav(slice.pcm, slice.channels), ranges: slice.ranges };
      } else {
        const cut = core.takeEndCut(sectionId);
        if (cut) return { bytes: cut.wav, ranges: cut.ranges };
      }
    }
    const held = core.queue.heldCut(session, sectionId);
    if (held) return { bytes: held.wav, ranges: held.ranges };
    return this.storedRecording(session, doc, sectionId);
  }

  private async storedRecording(session: string, doc: SessionDoc, sectionId: string): Promise<Recording | null> {
    const bytes = (await this.core.bridge.vault.audioBytes(session, sectionId))?.bytes;
    if (!bytes) return null;
    return { bytes, ranges: own(doc.audioRanges, sectionId) ?? [] };
  }

  /** Replaces the section's machine lines by `fresh` unless the pipeline runs or they changed. */
  private async write(session: string, sectionId: string, read: SectionRead & { revision: number }, fresh: Entry[], part: number): Promise<WriteOutcome> {
    const core = this.core;
    const pipeline = core.pipeline();
    let outcome: WriteOutcome = 'stale';
    if (pipeline.isRunning(session)) return 'locked';
    const claimed = pipeline.claimSection(session, sectionId, read.revision);
    await core.access.commit(
      session,
      (doc) => {
        if (pipeline.isRunning(session)) {
          outcome = 'locked';
          return null;
        }
        const section = doc.sections.find((s) => s.id === sectionId);
        if (!section) return null;
        // Speakers are picked again against the document the lines land in: the user may have
        // merged, renamed or re-tapped speakers while the job ran.
        const landing = fresh.map((e) => ({ ...e, speakerId: speakerForLine(doc.mode, doc.segments, doc.speakers, e.at, entryChannel(e)) }));
        const merged = mergeRetranscribed(section, read, landing, () => core.nextId(), claimed);
        if (!merged) return null;
        outcome = 'written';
        // A summary written from the old lines no longer tells what the new ones say.
        return withSummaryOutdated({ ...doc, sections: doc.sections.map((s) => (s.id === sectionId ? merged : s)) }, doc, sectionId);
      },
      part,
    );
    return outcome;
  }

  async refineSection(sectionId: string, sessionId?: string): Promise<Entry[] | null> {
    const core = this.core;
    const settings = core.refineSettings();
    const session = sessionId ?? core.heldId();
    if (settings.provider === 'off' || !session || core.pipeline().isRunning(session)) return null;
    const part = core.access.part(session);
    const job: JobKey = { kind: 'refine', session, section: sectionId, part };
    if (!core.jobs.start(job)) return null;
    core.log(`[ossler] refine ${sectionId} with ${settings.provider}`);
    const started = core.wall();
    try {
      const ctx = await this.context(session, sectionId);
      if (!ctx || ctx.attached) {
        core.jobs.end(job);
        return null;
      }
      core.jobs.note(job, translate('ossler.task.loading'));
      const recording = await this.recordingForRefine(session, ctx.doc, sectionId);
      if (!recording) throw new Error(translate('ossler.error.noRecording'));
      const fresh = await retranscribe({
        decode: (b) => core.decode(b),
        transcribe: (wav, lang, model) => core.bridge.transcribe(wav, lang ?? 'auto', model, { recording: true }),
        nextId: () => core.nextId(),
        onProgress: (text) => core.jobs.note(job, text),
        bytes: recording.bytes,
        lang: ctx.doc.lang,
        // No model of its own: the route transcribes with the live model.
        model: settings.localModel,
        source: 'refine',
        ranges: recording.ranges,
        mode: ctx.doc.mode,
        segments: ctx.doc.segments,
        speakers: ctx.doc.speakers,
      });
      if (fresh.length === 0) throw new Error(translate('ossler.error.onlyEcho'));
      const outcome = await this.write(session, sectionId, ctx.read, fresh, part);
      if (outcome !== 'written') {
        // A session reopened meanwhile takes nothing of the job; otherwise the section shows
        // that its lines were not replaced, and why.
        const reopened = part !== core.access.part(session);
        core.jobs.end(job, reopened ? null : translate(outcome === 'locked' ? 'ossler.refine.editLocked' : 'ossler.processing.transcriptChanged'));
        return null;
      }
      core.jobs.end(job);
      core.log(`[ossler] refine ${sectionId}: ${fresh.length} lines in ${Math.round((core.wall() - started) / 1000)}s`);
      return fresh;
    } catch (error) {
      core.log(`[ossler] refine ${sectionId}: failed: ${messageOf(error)}`);
      core.jobs.end(job, messageOf(error) || failureSentence(error));
      return null;
    }
  }

  async retranscribe(sectionId: string): Promise<void> {
    const core = this.core;
    const session = core.heldId();
    if (!session || core.pipeline().isRunning(session)) return;
    const part = core.access.part(session);
    const job: JobKey = { kind: 'retranscribe', session, section: sectionId, part };
    if (!core.jobs.start(job)) return;
    core.log(`[ossler] retranscribe ${sectionId}`);
    const started = core.wall();
    try {
      const ctx = await this.context(session, sectionId);
      if (!ctx) throw new Error(translate('ossler.error.noStored'));
      if (ctx.attached) throw new Error(translate('ossler.refine.hostedSpeakers'));
      core.jobs.note(job, translate('ossler.task.loadingStored'));
      const recording = await this.storedRecording(session, ctx.doc, sectionId);
      if (!recording) throw new Error(translate('ossler.error.noStored'));
      const fresh = await retranscribe({
        decode: (b) => core.decode(b),
        transcribe: (wav, lang) => core.bridge.transcribe(wav, lang ?? 'auto', null, { recording: true }),
        nextId: () => core.nextId(),
        onProgress: (text) => core.jobs.note(job, text),
        bytes: recording.bytes,
        lang: ctx.doc.lang,
        ranges: recording.ranges,
        mode: ctx.doc.mode,
        segments: ctx.doc.segments,
        speakers: ctx.doc.speakers,
      });
      const outcome = await this.write(session, sectionId, ctx.read, fresh, part);
      if (outcome === 'locked') throw new Error(translate('ossler.refine.editLocked'));
      if (outcome === 'stale') throw new Error(translate('ossler.processing.transcriptChanged'));
      core.log(`[ossler] retranscribe ${sectionId}: done in ${Math.round((core.wall() - started) / 1000)}s`);
      core.jobs.end(job);
    } catch (error) {
      core.log(`[ossler] retranscribe ${sectionId}: failed: ${messageOf(error)}`);
      core.jobs.end(job, messageOf(error) || failureSentence(error));
    }
  }

  // ---- improve transcript ------------------------------------------------------------------

  async startImproveTranscript(options: PipelineOptions = {}): Promise<void> {
    const core = this.core;
    const session = core.heldId();
    if (!session) return;
    const s = core.st();
    const online = s.attachedFlag || s.sections.some((x) => x.entries.some((e) => e.src === 'room'));
    if (online) return;
    const editedMachine = s.sections.some((x) => x.entries.some((e) => e.src !== undefined && e.src !== 'seed' && e.edited === true));
    if (s.voicesNamed || editedMachine) {
      const yes = await core.dialogs.confirm({
        title: translate('ossler.refine.improveConfirmTitle'),
        lede: translate('ossler.refine.improveConfirmLede'),
        label: translate('ossler.refine.improve'),
        tone: 'primary',
      });
      if (!yes || core.heldId() !== session) return;
    }
    core.closePanels();
    await core.pipeline().startPipeline(session, options);
  }

  cancelImproveTranscript(): void {
    const session = this.core.heldId();
    if (session) this.core.pipeline().cancel(session);
  }

  // ---- waiting summaries -------------------------------------------------------------------

  private waiting(): { sections: string[]; stage: SummaryWait } {
    const core = this.core;
    const s = core.st();
    const session = core.heldId();
    if (s.phase !== 'done' || !session || core.pipeline().isRunning(session)) return { sections: [], stage: null };
    return waitingSummaries({ sections: s.sections, speakers: s.speakers, refinement: s.refinement ?? undefined }, s.autoSummarize);
  }

  /** "names" while sections wait and unnamed voices with lines remain, "write" when only sections wait. */
  summaryWait(): SummaryWait {
    return this.waiting().stage;
  }

  waitingSummaries(): number {
    return this.waiting().sections.length;
  }

  writingWaitingSummaries(): boolean {
    const session = this.core.heldId();
    return session !== null && this.writingWaiting.has(session);
  }

  async writeWaitingSummaries(): Promise<void> {
    const core = this.core;
    const session = core.heldId();
    if (!session || this.writingWaiting.has(session)) return;
    this.writingWaiting.add(session);
    core.changed();
    try {
      const first = await core.access.read(session);
      for (const id of first?.sections.map((s) => s.id) ?? []) {
        const doc = await core.access.read(session);
        if (!doc || !waitingSummaries(doc, true).sections.includes(id)) continue;
        await this.summarize(id, { session });
      }
    } finally {
      this.writingWaiting.delete(session);
      core.changed();
    }
  }

  /** Writes the waiting summaries on their own once the user named the last voice. */
  watchSummaryWait(): void {
    const session = this.core.heldId();
    const wait = this.summaryWait();
    const before = this.lastWait;
    this.lastWait = { session, wait };
    if (session && before.session === session && before.wait === 'names' && wait === 'write') void this.writeWaitingSummaries();
  }

  // ---- settings test ----------------------------------------------------------------------

  testSummarizerSetting(save: () => Promise<void>): Promise<SummarizerTest> {
    const core = this.core;
    return testSummarizer({
      save,
      readPlan: () => core.summaryPlan(),
      disclose: core.disclose,
      summarize: (title, prompt, lines, o) => core.bridge.summarize(title, prompt, lines, o),
    });
  }
}
