// The session controller: owns the session the user works on, runs it from preparation
// through listening to its end, decides when it is saved, and tells the shell while a
// session holds the application.

import { logFailure, logged, loggedAs } from '../../platform/log';
import { askHost } from '../../kit/ask';
import type { PlatformBridge } from '../../platform/bridge';
import { pageStorage } from '../../platform/page-storage';
import { Store } from '../../platform/store';
import type { EngineStatus, LiveMeetingRecord, Transcript } from '../../platform/types';
import type { Readable } from '../../kit/use-store';
import { sessionCodec } from '../doc/codec';
import { dedupeSpeakers } from '../doc/sidecar';
import type { Cut, SaveQueueOptions } from '../save/queue';
import { SaveQueue } from '../save/queue';
import type { EntrySrc, Level, Mode, Range, Section, SessionDoc, Speaker, Word } from '../doc/types';
import { decodeRecording } from '../audio/decode';
import { openMicrophone, type MicOptions, type RecorderHandle } from '../capture/microphone';
import { browserCapturePlatform } from '../capture/platform';
import { echoedMicEntries } from '../live/echo';
import { HearingTracker } from '../live/hearing';
import { LiveSegmenter } from '../live/segmenter';
import { newSessionId, entryIds, type IdCounter } from '../ids';
import { SessionRecorder } from '../recorder/recorder';
import { cutSections, type SectionAudio } from '../recorder/cuts';
import { GrowingRecordings, type StoredGrowth } from '../recorder/growing';
import { storedChannels } from '../audio/wav';
import { closeOpenSegments } from '../recorder/ranges';
import { readRefineSettings, type RefineSettings } from '../transcript/refineSettings';
import { applyOwner, isYouWord, samePerson, type OwnerIdentity } from '../voices/owner';
import { newSpeakerSeed } from '../voices/speakers';
import { sessionLocale, translate } from '../texts';
import { pipelineCalls } from '../refine/bridge';
import { improvable, readPluginList } from '../refine/plan';
import { RefinePipeline, type PipelineDeps } from '../refine/pipeline';
import { DisclosureQueue, type Disclose } from '../summary/disclosure';
import { Closing } from './closing';
import { Watches } from './watches';
import { VaultWatch } from './vaultWatch';
import { pipelineSummarizer, readSummaryPlan } from '../summary/section';
import { SessionAccess, type Transform } from './access';
import { SessionClock } from './clock';
import type { Core, SliceWriter } from './core';
import { SessionJobs } from './jobs';
import { ACTIVITY_KEPT, LiveRun, type LinePlace, type SegmenterFactory } from './live';
import { type AttachPort, type Dialogs, type LiveMeetingPort, type PipelinePort, type SharePort, type SummonHooks, type SummonsPoll } from './ports';
import { closeSegment, openSegment } from './segments';
import { initialState, MEETING_FORMAT, newSessionSections, ownerSpeakerOf, type FormatSections } from './state';
import type { AppSlice, ControllerPhase, ControllerState, DeletionSlice, ExportSlice, ListenAsk, LiveSlice, MeetingHint, SessionSlice, ShareSlice, TextNotice, VoiceSlice, AttachSlice } from './types';
import { SectionWork } from './work';
import { VoiceEdits } from './voiceEdits';
import { withEntryInTime } from './edits';
import type { RefineRecord } from '../refine/record';
import type { RefineRequest } from '../refine/job';
import type { VoiceJob } from '../refine/pipeline';
import type { PipelineView } from '../refine/view';
import { ShareSlot } from './share';
import { NoteExport } from './noteExport';
import { MeetingAttach, mergeMeetingSections } from './attach/attach';
import { Deletion } from './deletion';
import { Summons } from './attach/summons';
import type { AppController, MenubarNow, RestartGate } from './app';
import { sessionPagePort, type HeldSessionOps, type PageState, type SessionPagePort } from './pagePort';
import { PlayerRegistry } from '../player/registry';
import { pageStateOf, type PageSources } from './pageView';
import { keyedOnce, own } from '../keyed';

export interface OwnerSource {
  identity(): OwnerIdentity;
  subscribe(listener: () => void): () => void;
}

/** The page events the controller listens to (page hide, visibility, unload). */
export interface PageEvents {
  addEventListener(type: string, listener: (e: Event) => void): void;
  removeEventListener(type: string, listener: (e: Event) => void): void;
  hidden(): boolean;
}

export interface ControllerOptions {
  bridge: PlatformBridge;
  dialogs?: Dialogs;
  /** Opens the microphone; the browser's by default. */
  startRecorder?: (options: MicOptions) => Promise<RecorderHandle>;
  makeSegmenter?: SegmenterFactory;
  /** Creates the improve-transcript pipeline with what the controller gives it. */
  pipeline?: (deps: PipelineDeps) => PipelinePort;
  attach?: AttachPort | null;
  summons?: ((hooks: SummonHooks) => SummonsPoll) | null;
  share?: SharePort | null;
  /** The program's one live meeting as the other pages run it; none outside the application root. */
  live?: LiveMeetingPort | null;
  owner?: OwnerSource;
  /** The speech-model store: the engine is asked again when the model changes. */
  speechModel?: { onModelChange(listener: () => void): () => void } | null;
  formatSections?: FormatSections;
  refineSettings?: () => RefineSettings;
  midMeetingWords?: () => boolean;
  decode?: (bytes: Uint8Array) => Promise<Float32Array[]>;
  clipboard?: (text: string) => Promise<void>;
  page?: PageEvents | null;
  wall?: () => number;
  random?: () => number;
  queue?: Partial<Omit<SaveQueueOptions, 'saveDoc' | 'saveAudio'>>;
  ids?: IdCounter;
  log?: (line: string) => void;
  /** How often the recordings of a live session grow in the vault meanwhile. */
  growMs?: number;
  /** How often the vault's change count is asked for, so the lists follow changes made elsewhere. */
  vaultPollMs?: number;
}

/** How long the cut of the recordings waits for an append to a growing recording to answer. */
const GROWTH_WAIT_MS = 30_000;
/** How long the end of a meeting waits for a grown recording to be finished (converted) before it stores the others. */
const FINISH_WAIT_MS = 300_000;

/**
 * How long the end of a meeting waits for the lines of its last windows with no decode answering:
 * each answer gives the rest this long again.
 */
const LAST_LINES_MS = 15_000;
/** How long a quit waits to hear again who runs the program's meeting before it goes by the last reading. */
const LIVE_READ_MS = 1500;

const hasWord = (text: string) => /[\p{L}\p{N}]/u.test(text);

export function midMeetingWordsFlag(storage: Pick<Storage, 'getItem'> | null = pageStorage): boolean {
  try {
    return storage?.getItem('tavelle-mid-meeting-words') === '1';
  } catch {
    // Storage the page may not use: the switch is off.
    return false;
  }
}

function browserPage(): PageEvents | null {
  if (typeof window === 'undefined' || typeof document === 'undefined') return null;
  return {
    addEventListener: (t, l) => (t === 'visibilitychange' ? document.addEventListener(t, l) : window.addEventListener(t, l)),
    removeEventListener: (t, l) => (t === 'visibilitychange' ? document.removeEventListener(t, l) : window.removeEventListener(t, l)),
    hidden: () => document.visibilityState === 'hidden',
  };
}

/** Nothing was captured or noted: no time on the clock, no line, no segment, not attached. */
export function blankSession(s: Pick<ControllerState, 'elapsed' | 'sections' | 'segments' | 'attachedFlag'>): boolean {
  return s.elapsed <= 0 && s.segments.length === 0 && !s.attachedFlag && s.sections.every((x) => x.entries.length === 0);
}

export class SessionController implements Core, AppController, HeldSessionOps {
  readonly bridge: PlatformBridge;
  readonly queue: SaveQueue;
  readonly access: SessionAccess;
  readonly jobs: SessionJobs;
  private readonly disclosureQueue: DisclosureQueue;
  private readonly closers = new Map<number, () => void>();
  readonly clock: SessionClock;
  readonly hearing = new HearingTracker();
  readonly dialogs: Dialogs;
  readonly inDesktopShell: boolean;
  /** The players of the held session's recordings, for the session page. */
  readonly player = new PlayerRegistry();
  readonly work: SectionWork;
  readonly voices: VoiceEdits;
  readonly sharing: ShareSlot;
  readonly meeting: MeetingAttach;
  readonly deletion: Deletion;
  readonly note: NoteExport;
  /** The session page's port, made of the parts' own operations. */
  readonly page: SessionPagePort;

  private readonly store: Store<ControllerState>;
  private readonly pageView: Readable<PageState>;
  private readonly opts: ControllerOptions;
  readonly ids: IdCounter;
  private readonly deleted = new Set<string>();
  private readonly live: LiveRun;
  private readonly pipe: PipelinePort;
  private readonly summons: Summons | null;
  private readonly consent = new Set<string>();
  private readonly watches: Watches;
  private readonly closing: Closing;
  private readonly vaultWatch: VaultWatch;
  private readonly offs: (() => void)[] = [];
  private recorderKept: SessionRecorder | null = null;
  private growing: GrowingRecordings | null = null;
  /** Sections whose stored recording could not be put back in memory: they stay as stored. */
  private readonly keptStored = new Set<string>();
  /** Cuts of the recordings under way, and a promise that settles once every cut begun is in the queue. */
  private cutsRunning = 0;
  private cutsStored: Promise<void> = Promise.resolve();
  /** The recorder into which the session's stored recordings were put back. */
  private restoredFor: SessionRecorder | null = null;
  /** Growing WAVs put back in memory, by section: what grows next continues them. */
  private readonly restoredGrowing = new Map<string, StoredGrowth>();
  private endCuts = new Map<string, Cut>();
  private otherSpeaker: string | null = null;
  private deleting: string | null = null;
  private moving = false;
  /** The end of a meeting waits for its last lines. */
  private ending = false;
  /** Called whenever a decode answers, while an end waits for the last lines. */
  private readonly decodeAnswered = new Set<() => void>();
  private publishing = false;
  private republish = false;
  private lastLineAt: number | null = null;
  private lastOwner: OwnerIdentity;
  private ownedSpeakers: Speaker[] | null = null;
  /** While set, writes gather here and land as one change (see `together`). */
  private gathered: Partial<ControllerState> | null = null;
  /** The controller's own slices: the held session, and the program around it. */
  private readonly session = this.writer<SessionSlice>();
  private readonly app = this.writer<AppSlice>();
  private sessionPageShown = false;
  private lastHeld: string | null = null;
  /** Engine state asks so far, and the one whose answer the state shows. */
  private engineAsks = 0;
  private engineShown = 0;
  /** Vault folder reads and moves so far, and the one whose folder the state shows. */
  private vaultAsks = 0;
  private vaultShown = 0;

  constructor(options: ControllerOptions) {
    this.opts = options;
    this.bridge = options.bridge;
    this.inDesktopShell = options.bridge.inDesktopShell;
    this.dialogs = options.dialogs ?? askHost;
    this.ids = options.ids ?? entryIds;
    this.clock = new SessionClock(() => this.wall());
    this.queue = new SaveQueue({
      saveDoc: (doc, generation) => this.bridge.vault.save(doc, generation, sessionCodec).catch((error: unknown) => this.writeFailed(error)),
      saveAudio: (id, section, wav, generation) => this.bridge.vault.saveAudio(id, section, wav, generation),
      now: () => this.wall(),
      ...options.queue,
    });
    this.jobs = new SessionJobs(() => this.publish());
    this.disclosureQueue = new DisclosureQueue(() => this.publish());
    this.access = new SessionAccess({
      heldId: () => this.heldId(),
      heldDoc: () => this.buildDoc(),
      applyToHeld: (t) => this.applyToHeld(t),
      idle: (id) => this.queue.idle(id),
      pendingCopy: (id) => this.queue.snapshot(id),
      load: (id) => this.bridge.vault.load(id, sessionCodec),
      withOwner: (doc) => applyOwner(doc, this.owner(), '', this.locale()),
      commit: (doc) => {
        // The queue keeps and shows a failed save.
        void this.queue.commit(doc).catch(() => undefined);
        this.raiseList();
      },
      sawEntries: (doc) => this.ids.raiseOver(doc.sections),
    });
    this.lastOwner = this.owner();
    this.store = new Store(initialState(this.inDesktopShell, this.lastOwner.name));
    this.pipe = (options.pipeline ?? ((deps) => new RefinePipeline(deps)))(this.pipelineDeps());
    const running = () => this.pipelineRunningForCurrent;
    const sources: PageSources = {
      isAttachedMeeting: () => this.isAttachedMeeting(),
      refineRecord: () => this.refineRecord(),
      pipeline: () => this.pipe,
      get pipelineRunningForCurrent() {
        return running();
      },
      summaryWait: () => this.work.summaryWait(),
      waitingSummaries: () => this.work.waitingSummaries(),
      writingWaitingSummaries: () => this.work.writingWaitingSummaries(),
      refineSettings: () => this.refineSettings(),
      shareServer: () => this.sharing.server(),
    };
    let shown: { from: ControllerState; view: PageState } | null = null;
    this.pageView = {
      get: () => {
        const from = this.store.get();
        if (shown?.from !== from) shown = { from, view: pageStateOf(from, sources) };
        return shown.view;
      },
      subscribe: (listener) => this.store.subscribe(listener),
    };
    this.work = new SectionWork(this);
    this.voices = new VoiceEdits(this, this.writer<VoiceSlice>());
    this.sharing = new ShareSlot(this, options.share ?? null, this.writer<ShareSlice>());
    this.note = new NoteExport({ bridge: this.bridge, buildDoc: () => this.buildDoc(), locale: () => this.locale(), title: () => this.st().title, clipboard: options.clipboard }, this.writer<ExportSlice>());
    this.meeting = new MeetingAttach(this, options.attach ?? null, {
      endMeeting: () => this.endMeeting(),
      openSession: (id) => this.openSession(id),
      prepareMeetingSession: (fresh) => this.prepareMeetingSession(fresh),
      closeHome: () => this.session.set({ phase: 'home' }),
      roomSpeaker: (id, name) => this.roomSpeaker(id, name),
      meetingSections: (list) => this.session.set({ sections: mergeMeetingSections(this.st().sections, list) }),
      meetingSectionChanged: (id) => {
        const s = this.st();
        this.session.set({ currentSection: id, segments: openSegment(s.segments, this.clock.now(), id, s.currentSpeaker, s.tapped) });
      },
      dropSummary: (section) => {
        const s = this.st();
        this.session.set({ sections: s.sections.map((x) => (x.id === section ? { ...x, summary: undefined } : x)) });
      },
      meetingSession: (patch) =>
        this.together(() => {
          this.session.set(patch);
          this.voices.closePanels();
        }),
      claim: async (title) => (options.live ? options.live.take({ session: '', title, kind: 'attached' }).catch(() => null) : null),
    }, this.writer<AttachSlice>());
    this.deletion = new Deletion(this, {
      openSession: (id) => this.openSession(id),
      setDeleting: (id) => {
        this.deleting = id;
        this.publish();
      },
      markDeleted: (id) => this.deleted.add(id),
      unmarkDeleted: (id) => this.deleted.delete(id),
      pageShown: () => this.sessionPageShown,
      closeHome: () => this.session.set({ phase: 'home' }),
    }, this.writer<DeletionSlice>());
    this.live = new LiveRun({
      st: () => this.st(),
      view: this.writer<LiveSlice>(),
      clock: () => this.clock.now(),
      wall: () => this.wall(),
      inDesktopShell: this.inDesktopShell,
      hearing: this.hearing,
      captureDeps: {
        startRecorder: options.startRecorder ?? ((o) => openMicrophone(browserCapturePlatform(), o)),
        startSystemAudio: () => this.bridge.startSystemAudio(),
        stopSystemAudio: () => this.bridge.stopSystemAudio(),
        onSystemAudio: (pcm, level) => this.bridge.onSystemAudio(pcm, level),
      },
      makeSegmenter: options.makeSegmenter ?? ((o) => new LiveSegmenter(o)),
      transcribe: (wav, lang) => this.transcribeWindow(wav, lang ?? 'auto'),
      recorder: () => this.recorder(),
      appendEntry: (...a) => this.appendEntry(...a),
      reviseEntry: (...a) => this.voices.reviseHeardLine(...a),
      dropEchoes: (line) => this.dropEchoes(line),
      systemSpeaker: () => this.systemSpeaker(),
      addLevel: (point) => this.addLevel(point),
      openSegment: () => {
        this.clock.run();
        const s = this.st();
        this.session.set({ segments: openSegment(s.segments, this.clock.now(), s.currentSection, s.currentSpeaker, s.tapped && s.currentSpeaker !== '') });
      },
      closeSegment: () => {
        this.clock.fold();
        this.closeOpenSegment();
      },
      coverRunAudio: () => this.coverRunAudio(),
      saveNow: () => void this.saveHeld(),
      prepareRecorder: () => this.prepareRecorder(),
      growRecordings: (on) => {
        if (on) this.growingRecordings()?.start();
        else this.growing?.stop();
      },
    });
    this.summons = options.summons ? new Summons(this, options.summons, this.meeting, options.live ?? null) : null;
    this.watches = new Watches({
      st: () => this.st(),
      showElapsed: (elapsed) => this.session.set({ elapsed }),
      saveHeld: () => this.saveHeld(),
      holdsApp: () => this.holdsApp(),
      unsavedChange: () => {
        const id = this.heldId();
        return !!id && !this.deleted.has(id) && !blankSession(this.st()) && this.queue.changed(id);
      },
      sessionHold: (active) => this.bridge.sessionHold(active),
      captureAlive: () => this.bridge.captureAlive(),
      capturing: () => this.st().listening || this.meeting.attached(),
      clock: () => this.clock.now(),
    });
    this.closing = new Closing({
      dialogs: this.dialogs,
      queue: this.queue,
      bridge: this.bridge,
      jobs: this.jobs,
      st: () => this.st(),
      pipeline: () => this.pipe,
      attachedMeeting: () => this.meeting.attached(),
      saveHeld: () => this.saveHeld(),
      wait: (ms) => this.wait(ms),
      stopActive: () => this.stopActive(),
      storing: () => (this.cutsRunning > 0 ? this.cutsStored : null),
      moving: () => this.moving,
      releaseHold: async (blocked) => {
        const still = await this.watches.releaseForRestart(blocked);
        this.publish();
        return still;
      },
      liveElsewhere: () => this.liveElsewhere(),
    });

    this.vaultWatch = new VaultWatch({ revision: () => this.bridge.vault.revision(), changed: () => this.raiseList(), everyMs: options.vaultPollMs });
    this.vaultWatch.start();
    this.offs.push(() => this.vaultWatch.stop());
    this.offs.push(this.queue.subscribe(() => this.publish()));
    if (options.owner) this.offs.push(options.owner.subscribe(() => this.publish()));
    if (options.speechModel) this.offs.push(options.speechModel.onModelChange(() => void this.refreshEngine()));
    this.offs.push(this.bridge.onCloseRequested(() => void this.quit(false)));
    const page = options.page === undefined ? browserPage() : options.page;
    if (page) {
      const onHide = () => void this.saveHeld();
      const onVisibility = () => {
        if (page.hidden()) void this.saveHeld();
      };
      // Leaving the page while a session holds it asks first (what grew in the vault stays).
      const onUnload = (e: Event) => {
        if (!this.watches.holdingNow) return;
        e.preventDefault();
        (e as BeforeUnloadEvent).returnValue = translate('ossler.close.title');
      };
      page.addEventListener('pagehide', onHide);
      page.addEventListener('visibilitychange', onVisibility);
      page.addEventListener('beforeunload', onUnload);
      this.offs.push(() => {
        page.removeEventListener('pagehide', onHide);
        page.removeEventListener('visibilitychange', onVisibility);
        page.removeEventListener('beforeunload', onUnload);
      });
    }
    this.page = sessionPagePort({ held: this, voices: this.voices, work: this.work, sharing: this.sharing, note: this.note, meeting: this.meeting });
    this.publish();
    void this.refreshEngine();
    void this.checkVault();
    this.summons?.start();
  }

  // ---- state -------------------------------------------------------------------------

  /** The session page's state: the controller's state and what the page works out of it. */
  get state(): Readable<PageState> {
    return this.pageView;
  }

  /** The controller's state as the root and its pages read it. */
  get facts(): Readable<ControllerState> {
    return this.store;
  }

  get vault(): SessionPagePort['vault'] {
    return this.bridge.vault;
  }

  st(): ControllerState {
    return this.store.get();
  }

  /** Hands the one owner of slice `S` its writer. */
  private writer<S>(): SliceWriter<S> {
    return { set: (patch) => this.write(patch as Partial<ControllerState>) };
  }

  private write(patch: Partial<ControllerState>): void {
    if (this.gathered) {
      Object.assign(this.gathered, patch);
      return;
    }
    this.store.set({ ...this.store.get(), ...patch });
    this.publish();
  }

  /**
   * Runs the writes of several owners as one change: the views and the effects see them at
   * once. What runs inside writes only; it reads the state as it was before.
   */
  private together(run: () => void): void {
    if (this.gathered) {
      run();
      return;
    }
    const gathered: Partial<ControllerState> = {};
    this.gathered = gathered;
    try {
      run();
    } finally {
      this.gathered = null;
    }
    this.write(gathered);
  }

  /** For tests only: puts fields into the state as if their owners had written them. */
  forceState(patch: Partial<ControllerState>): void {
    this.write(patch);
  }

  /** A new state object even when no field changed: the page's view is worked out again. */
  changed(): void {
    this.write({});
  }

  pipeline(): PipelinePort {
    return this.pipe;
  }

  wall(): number {
    return (this.opts.wall ?? Date.now)();
  }

  wait(ms: number): Promise<void> {
    return new Promise((r) => setTimeout(r, ms));
  }

  /** The meeting another page runs, read again first (a bounded wait; then the last reading). */
  private async liveElsewhere(): Promise<LiveMeetingRecord | null> {
    const live = this.opts.live;
    if (!live) return null;
    await Promise.race([live.refresh().catch(() => undefined), this.wait(LIVE_READ_MS)]);
    return live.elsewhere();
  }

  log(line: string): void {
    (this.opts.log ?? ((l: string) => console.info(l)))(line);
  }

  nextId(): number {
    return this.ids.next();
  }

  owner(): OwnerIdentity {
    return this.opts.owner?.identity() ?? { name: '', email: '' };
  }

  locale(): string {
    return sessionLocale();
  }

  refineSettings(): RefineSettings {
    return (this.opts.refineSettings ?? (() => readRefineSettings()))();
  }

  midMeetingWords(): boolean {
    return (this.opts.midMeetingWords ?? (() => midMeetingWordsFlag()))();
  }

  decode(bytes: Uint8Array): Promise<Float32Array[]> {
    return (this.opts.decode ?? decodeRecording)(bytes);
  }

  keptRecorder(): SectionAudio | null {
    return this.recorderKept ?? this.meeting.remoteRecorder();
  }

  takeEndCut(section: string): Cut | null {
    const cut = this.endCuts.get(section) ?? null;
    this.endCuts.delete(section);
    return cut;
  }

  raiseList(): void {
    this.app.set({ listVersion: this.st().listVersion + 1 });
  }

  heldId(): string | null {
    const s = this.st();
    if ((s.phase !== 'live' && s.phase !== 'done') || !s.sessionId || s.sessionId === this.deleting) return null;
    return s.sessionId;
  }

  heldDoc(): SessionDoc | null {
    return this.buildDoc();
  }

  /** The held session as it would be stored now. */
  buildDoc(): SessionDoc | null {
    const s = this.st();
    if (!s.sessionId || (s.phase !== 'live' && s.phase !== 'done')) return null;
    const audio = this.queue.audioOf(s.sessionId);
    const doc: SessionDoc = {
      id: s.sessionId,
      title: s.title,
      createdAt: s.createdAt,
      updatedAt: new Date(this.wall()).toISOString(),
      phase: s.phase === 'done' ? 'done' : 'live',
      elapsed: Math.floor(this.clock.now()),
      mode: s.mode,
      lang: s.lang,
      speakers: s.speakers,
      sections: s.sections,
      segments: s.segments,
      activity: s.activity,
      audio: audio.audio,
    };
    if (audio.audioFormat) doc.audioFormat = audio.audioFormat;
    if (audio.audioFormats) doc.audioFormats = audio.audioFormats;
    if (audio.audioRanges) doc.audioRanges = audio.audioRanges;
    if (s.attachedFlag) doc.attached = true;
    if (s.voicesNamed) doc.voicesNamed = true;
    if (s.refinement) doc.refinement = s.refinement;
    if (s.recordingDeleted) doc.recordingDeleted = s.recordingDeleted;
    return doc;
  }

  /** Recomputes what derives from the state and runs the effects of a change. */
  private publish(): void {
    if (this.publishing) {
      this.republish = true;
      return;
    }
    this.publishing = true;
    try {
      do {
        this.republish = false;
        this.derive();
        this.effects();
      } while (this.republish);
    } finally {
      this.publishing = false;
    }
  }

  private derive(): void {
    const s = this.store.get();
    const attach = s.attach;
    const active = s.phase === 'live' || (!!attach && attach.phase !== 'detached');
    const held = this.heldId();
    const part = held ? this.access.part(held) : 0;
    const audio = s.sessionId ? this.queue.audioOf(s.sessionId) : { audio: [] as string[], audioRanges: undefined };
    const audioRevisions = s.sessionId ? this.queue.audioRevisions(s.sessionId) : s.audioRevisions;
    // A recording the vault did not give stays missing until a new one of the section is stored.
    const gone = s.audioGone && s.audioGone.session === s.sessionId ? s.audioGone.revisions : {};
    const missing = (id: string) => own(gone, id) !== undefined && own(gone, id) === (own(audioRevisions, id) ?? 0);
    const roomSpeaker = s.mode === 'room' ? s.currentSpeaker : s.currentSpeaker === 'you' ? this.otherSpeaker : s.currentSpeaker;
    const next: ControllerState = {
      ...s,
      active,
      online: this.inDesktopShell ? s.srcSystem : s.srcTab,
      audioSections: sameList(s.audioSections, audio.audio.filter((id) => !missing(id))),
      audioRanges: keyedOnce(audio.audioRanges),
      audioRevisions: keyedOnce(audioRevisions),
      missingAudio: sameList(s.missingAudio, audio.audio.filter(missing)),
      saveFailures: this.queue.failures(),
      partialSpeakers: { mic: s.mode === 'call' ? 'you' : s.currentSpeaker, sys: roomSpeaker ?? null },
      textGoesTo: this.notices(),
      ...this.jobs.view(held, part),
    };
    next.folderBlock = this.folderBlockOf(next);
    if (!sameShallow(s, next)) this.store.set(next);
  }

  private effects(): void {
    const held = this.heldId();
    if (held && !this.deleted.has(held)) {
      const doc = this.buildDoc();
      if (doc) this.queue.observe(doc);
    }
    if (held !== this.lastHeld) {
      this.lastHeld = held;
      this.sharing.heldChanged();
    }
    this.sharing.changed();
    this.work.watchSummaryWait();
    this.ownerNaming();
    this.watches.run();
  }

  // ---- saving and holding --------------------------------------------------------------

  /**
   * Saves the held session now; failures are kept (and shown) by the queue.
   * A session that has not captured or noted anything yet (a start whose
   * microphone failed, say) is not written: the vault would only keep an
   * empty meeting of 0:00.
   */
  saveHeld(): Promise<void> {
    const id = this.heldId();
    if (!id || this.deleted.has(id) || blankSession(this.st())) return Promise.resolve();
    const doc = this.buildDoc();
    if (doc) this.queue.observe(doc);
    // The queue keeps and shows a failed save.
    return this.queue.save(id).catch(() => undefined);
  }

  private holdsApp(): boolean {
    return this.st().active || this.cutsRunning > 0 || this.pipe.isBusy() || this.pipe.unsaved() || this.queue.unsaved();
  }

  /** Re-applies the owner's name while a session is open and its speakers or the owner changed. */
  private ownerNaming(): void {
    const s = this.st();
    const owner = this.owner();
    const ownerChanged = owner.name !== this.lastOwner.name || owner.email !== this.lastOwner.email;
    if (!ownerChanged && s.speakers === this.ownedSpeakers) return;
    // While the transcript is improved the naming waits, with the owner it last applied, so
    // that it names "you" after the new owner once the improvement ended.
    const held = this.heldId();
    if (s.phase !== 'home' && held && this.pipe.isRunning(held)) return;
    const previous = this.lastOwner;
    this.lastOwner = owner;
    this.ownedSpeakers = s.speakers;
    if (s.phase === 'home') return;
    const doc = { speakers: s.speakers, sections: s.sections, segments: s.segments, attached: s.attachedFlag ? (true as const) : undefined, refinement: s.refinement ?? undefined };
    const next = applyOwner(doc, owner, previous.name, this.locale());
    if (JSON.stringify(next.speakers) === JSON.stringify(s.speakers)) return;
    const ids = new Set(next.speakers.map((x) => x.id));
    const patch: Partial<SessionSlice> = { speakers: next.speakers, sections: next.sections, segments: next.segments };
    if (next.refinement) patch.refinement = next.refinement;
    if (s.currentSpeaker && !ids.has(s.currentSpeaker)) patch.currentSpeaker = 'you';
    if (this.otherSpeaker && !ids.has(this.otherSpeaker)) this.otherSpeaker = null;
    this.ownedSpeakers = next.speakers;
    this.session.set(patch);
  }

  // ---- engine, vault, list -----------------------------------------------------------

  /**
   * One live window through the engine. A failure may be the model's own (its load failed):
   * the engine state is asked again, so that what shows the state stops calling it ready;
   * an answer after the program did not answer asks again as well.
   */
  private async transcribeWindow(wav: Uint8Array, lang: string): Promise<Transcript> {
    try {
      const heard = await this.bridge.transcribe(wav, lang);
      // The program answers again after it did not: what shows the state stops saying it is gone.
      if (this.st().engine?.unreachable) void this.refreshEngine();
      return heard;
    } catch (error) {
      if (this.st().engine?.ready !== false) void this.refreshEngine();
      throw error;
    } finally {
      for (const answered of [...this.decodeAnswered]) answered();
    }
  }

  /**
   * A write the vault did not take may be the program gone: the engine state is asked again
   * (unless it already says so), so that the page stops calling it ready. Throws the error on.
   */
  private async writeFailed(error: unknown): Promise<never> {
    if (!this.st().engine?.unreachable) void this.refreshEngine();
    throw error;
  }

  async refreshEngine(): Promise<void> {
    const ask = ++this.engineAsks;
    let engine: EngineStatus;
    try {
      engine = await this.bridge.engineStatus();
    } catch {
      // The engine line shows it as unreachable.
      engine = { ready: false, hint: translate('ossler.engine.unreachable') };
    }
    // Answers may come back out of order: one older than the answer shown is dropped.
    if (ask < this.engineShown) return;
    this.engineShown = ask;
    this.app.set({ engine });
  }

  refreshList(): void {
    this.raiseList();
  }

  async checkVault(): Promise<void> {
    const ask = ++this.vaultAsks;
    const { path, problem } = await this.bridge.vault.folder();
    // Answers may come back out of order, also after a move: one older than what is shown is dropped.
    if (ask < this.vaultShown) return;
    this.vaultShown = ask;
    this.app.set({ vaultDir: path ?? this.st().vaultDir, vaultProblem: problem });
  }

  // ---- lifecycle -----------------------------------------------------------------------

  newMeeting(): boolean {
    if (this.st().active) return false;
    if (this.st().phase === 'done') void this.saveHeld();
    this.meeting.forgetReattach();
    this.meeting.stopDoorWatch();
    this.meeting.dropState();
    this.resetDocument(MEETING_FORMAT);
    this.session.set({ phase: 'prep' });
    return true;
  }

  /** Resets the document and the live state for a fresh session. */
  private resetDocument(formatId: string): void {
    this.live.cancelStart();
    this.dropRecorder();
    this.endCuts.clear();
    this.otherSpeaker = null;
    this.sharing.drop();
    this.clock.reset(0);
    this.hearing.reset();
    this.lastLineAt = null;
    this.together(() => {
      this.live.newSession();
      this.voices.closePanels();
      this.session.set({
        sessionId: null,
        createdAt: '',
        formatId,
        title: translate('ossler.prep.meeting'),
        sections: newSessionSections(formatId, this.opts.formatSections),
        speakers: [ownerSpeakerOf(this.owner().name)],
        segments: [],
        activity: [],
        attachedFlag: false,
        voicesNamed: false,
        refinement: null,
        recordingDeleted: null,
        srcSystem: this.inDesktopShell,
        srcTab: false,
        mode: this.inDesktopShell ? 'call' : 'room',
        currentSection: 's0',
        currentSpeaker: this.inDesktopShell ? 'you' : '',
        tapped: false,
        elapsed: 0,
        listenAsk: null,
      });
    });
  }

  begin(): void {
    const s = this.st();
    if (s.phase !== 'prep') return;
    const title = s.title.trim() || translate('ossler.prep.meeting');
    const now = new Date(this.wall());
    this.clock.reset(0);
    this.hearing.reset();
    this.lastLineAt = null;
    this.session.set({
      title,
      sessionId: newSessionId(title, now, this.opts.random),
      createdAt: now.toISOString(),
      currentSection: s.sections[0]?.id ?? 's0',
      currentSpeaker: s.mode === 'room' ? '' : (s.speakers[0]?.id ?? 'you'),
      tapped: false,
      elapsed: 0,
      phase: 'live',
    });
  }

  /** The queue's pending copy of a session, else the stored one; does not hold it. */
  async readSession(id: string): Promise<SessionDoc | null> {
    const pending = this.queue.snapshot(id);
    if (pending) return pending;
    try {
      return await this.bridge.vault.load(id, sessionCodec);
    } catch (err) {
      logFailure('reading a stored session', err);
      return null;
    }
  }

  async openSession(id: string, stillWanted: () => boolean = () => true): Promise<boolean> {
    if (this.st().active) return id === this.heldId();
    if (this.moving) return false;
    const doc = await this.access.loadFresh(id);
    if (!doc) return false;
    if (!stillWanted() || this.st().active || this.moving) return false;
    const s = this.st();
    if (s.phase === 'done' && s.sessionId !== id) void this.saveHeld();
    this.queue.opened(doc);
    this.queue.observe(doc);
    this.adopt(doc);
    return true;
  }

  /** Takes every field of a loaded document and holds it. */
  private adopt(doc: SessionDoc): void {
    const live = doc.phase === 'live';
    const speakers = dedupeSpeakers(doc.speakers);
    const attached = doc.attached === true || doc.sections.some((s) => s.entries.some((e) => e.src === 'room'));
    const last = doc.segments[doc.segments.length - 1];
    const room = doc.mode === 'room';
    const currentSpeaker = room ? (last?.speakerId ?? '') : (speakers[0]?.id ?? 'you');
    this.ids.raiseOver(doc.sections);
    this.live.cancelStart();
    this.dropRecorder();
    this.endCuts.clear();
    this.otherSpeaker = null;
    // The stored time is whole seconds and can fall short of the audio the vault already
    // holds; a meeting that goes on starts after that audio, not on top of it.
    const heard = Object.values(doc.audioRanges ?? {}).flat().reduce((end, r) => Math.max(end, r.to), 0);
    this.clock.reset(live ? Math.max(doc.elapsed, heard) : doc.elapsed);
    this.hearing.reset();
    this.lastLineAt = null;
    if (live) {
      this.meeting.stopDoorWatch();
      this.meeting.dropState();
    }
    const patch: Partial<SessionSlice> = {
      sessionId: doc.id,
      title: doc.title,
      createdAt: doc.createdAt,
      sections: doc.sections,
      segments: doc.segments,
      speakers,
      mode: doc.mode,
      lang: doc.lang,
      activity: doc.activity,
      attachedFlag: attached,
      voicesNamed: doc.voicesNamed === true,
      recordingDeleted: doc.recordingDeleted ?? null,
      // Opened again, the player asks the vault for each recording afresh.
      audioGone: null,
      refinement: doc.refinement ?? null,
      currentSection: doc.sections[0]?.id ?? 's0',
      currentSpeaker,
      tapped: currentSpeaker !== '' && (last?.tapped === true || !room),
      elapsed: Math.floor(doc.elapsed),
      listenAsk: null,
      phase: live ? 'live' : 'done',
    };
    if (doc.mode === 'call') {
      if (this.inDesktopShell) patch.srcSystem = true;
      else patch.srcTab = true;
    }
    this.together(() => {
      this.session.set(patch);
      this.live.clearError();
      this.voices.closePanels();
    });
    this.sharing.heldChanged();
    void this.pipe.hydrateSession(doc.id).catch(logged('reading the improve-transcript state of a session'));
  }

  setPhase(phase: ControllerPhase): void {
    this.session.set({ phase });
  }

  closeSession(): void {
    const s = this.st();
    if (s.active) return;
    if (s.phase === 'done') void this.saveHeld();
    if (s.phase === 'done' || s.phase === 'prep') {
      this.deleting = null;
      this.session.set({ phase: 'home' });
      this.raiseList();
    }
  }

  // ---- listening ---------------------------------------------------------------------

  async toggleListening(options: { agreed?: boolean } = {}): Promise<void> {
    if (this.meeting.attached()) return;
    if (this.live.cancelStart()) return;
    if (this.ending) return;
    if (this.live.listening) {
      void this.live.pause();
      this.session.set({ elapsed: Math.floor(this.clock.now()) });
      // The last seconds the capture delivered join the recording in the vault.
      void this.live.drained.then(() => {
        this.session.set({ elapsed: Math.floor(this.clock.now()) });
        return this.growing?.grow(true);
      });
      return;
    }
    const s = this.st();
    const id = this.heldId();
    if (s.phase !== 'live' || !id) return;
    this.live.clearError();
    if (options.agreed) this.consent.add(id);
    const ask = this.listenQuestion(id);
    if (ask) {
      this.session.set({ listenAsk: ask });
      return;
    }
    this.session.set({ listenAsk: null });
    await this.live.start();
  }

  private listenQuestion(id: string): ListenAsk | null {
    const s = this.st();
    if (s.tavelleMeeting) return { kind: 'room', meeting: s.tavelleMeeting };
    if (this.consent.has(id)) return null;
    const audience = !s.online ? 'here' : s.mode === 'call' ? 'remote' : 'both';
    return { kind: 'agree', audience };
  }

  dismissListenAsk(): void {
    this.session.set({ listenAsk: null });
  }

  private recorder(): SessionRecorder {
    if (!this.recorderKept) this.recorderKept = new SessionRecorder(() => this.clock.now());
    return this.recorderKept;
  }

  /** Forgets the session's audio in memory and stops growing its recordings. */
  private dropRecorder(): void {
    this.recorderKept = null;
    this.growing?.stop();
    this.growing = null;
    this.keptStored.clear();
    this.restoredFor = null;
    this.restoredGrowing.clear();
  }

  /**
   * Before the first listening run of a page on a session that has recordings, puts them back
   * in memory, so that what grows in the vault and the recordings stored at the end hold the
   * earlier audio too. A recording that cannot be read back stays as stored; it is read again
   * before each later run and before the recordings are cut, so that one read that failed
   * does not keep the section's new audio out of its recording.
   */
  private async prepareRecorder(): Promise<void> {
    const recorder = this.recorder();
    const id = this.heldId();
    if (!id) return;
    const first = this.restoredFor !== recorder;
    if (!first && this.keptStored.size === 0) return;
    this.restoredFor = recorder;
    const audio = this.queue.audioOf(id);
    for (const section of audio.audio) {
      if (!first && !this.keptStored.has(section)) continue;
      const ranges = own(audio.audioRanges, section) ?? [];
      try {
        const stored = ranges.length > 0 ? await this.bridge.vault.audioBytes(id, section) : null;
        if (!stored) throw new Error('the recording or its ranges are missing');
        // A WAV is the section's growing recording (the vault serves a converted one first),
        // unless the vault decoded the converted one for the window.
        const wav = storedChannels(stored.bytes);
        const channels = wav ?? (await this.decode(stored.bytes));
        if (this.recorderKept !== recorder || this.heldId() !== id) return;
        recorder.restore(channels, ranges, monoSource(this.st().sections.find((x) => x.id === section), ranges, this.st().activity));
        this.keptStored.delete(section);
        const file: StoredGrowth = { channels: channels.length === 2 ? 2 : 1, frames: channels[0]?.length ?? 0, ranges };
        if (!wav || stored.converted) file.converted = true;
        if (this.growing) this.growing.resume(section, file);
        else this.restoredGrowing.set(section, file);
      } catch (err) {
        logFailure(`putting back the recording of ${id}/${section}`, err);
        this.keptStored.add(section);
      }
    }
  }

  private growingRecordings(): GrowingRecordings | null {
    const recorder = this.recorderKept;
    const id = this.heldId();
    if (!recorder || !id) return null;
    if (!this.growing) {
      this.growing = new GrowingRecordings({
        recorder,
        sectionIds: () => this.st().sections.map((s) => s.id),
        segments: () => this.st().segments,
        clock: () => this.clock.now(),
        append: (section, piece) =>
          this.heldId() === id ? this.bridge.vault.appendAudio(id, section, piece, this.queue.growGeneration(id, section)) : Promise.resolve(null),
        // The queue keeps and shows a failed note write.
        onGrown: (section, ranges, format) => void this.queue.grown(id, section, ranges, format === 'm4a' ? 'm4a' : 'wav').catch(() => undefined),
        overtaken: (section) => this.queue.overtook(id, section),
        storedUntil: (section) => this.queue.storedUntil(id, section),
        storingWhole: (section) => this.queue.storingWhole(id, section),
        keep: (section) => this.keptStored.has(section),
        systemRunning: () => this.live.systemRunning,
        intervalMs: this.opts.growMs,
        onError: (error) => {
          logged('growing a recording in the vault')(error);
          void this.writeFailed(error).catch(() => undefined);
        },
      });
      for (const [section, file] of this.restoredGrowing) this.growing.resume(section, file);
      this.restoredGrowing.clear();
    }
    return this.growing;
  }

  toggleMicMuted(): void {
    this.live.setMicMuted(!this.st().micMuted);
  }

  setOnline(on: boolean): void {
    const patch: Partial<SessionSlice> = this.inDesktopShell ? { srcSystem: on } : { srcTab: on };
    this.session.set(patch);
    this.setMode(on ? 'call' : 'room');
  }

  setMode(mode: Mode): void {
    const s = this.st();
    const patch: Partial<SessionSlice> = { mode };
    if (mode === 'room' && !s.tapped) patch.currentSpeaker = '';
    if (mode === 'call' && !s.currentSpeaker) patch.currentSpeaker = s.speakers[0]?.id ?? 'you';
    this.session.set(patch);
  }

  setLang(lang: string): void {
    this.session.set({ lang });
  }

  setTitle(title: string): void {
    this.session.set({ title });
  }

  setSections(next: Section[] | ((prev: Section[]) => Section[])): void {
    this.session.set({ sections: typeof next === 'function' ? next(this.st().sections) : next });
  }

  setFormatId(formatId: string): void {
    this.session.set({ formatId });
  }

  setAutoSummarize(on: boolean): void {
    this.session.set({ autoSummarize: on });
  }

  setSessionPageShown(shown: boolean): void {
    this.sessionPageShown = shown;
  }

  /** The notices the notice view drew. */
  textShown(keys: string[]): void {
    this.disclosureQueue.rendered(keys.map(Number));
  }

  now(): number {
    return this.clock.now();
  }

  /** Appends one transcript line and answers where it went; empty or wordless texts are dropped. */
  appendEntry(section: string, speaker: string, text: string, at: number, src?: EntrySrc, words?: Word[], lineAt?: number): LinePlace | null {
    const trimmed = text.trim();
    if (!trimmed || !hasWord(trimmed)) return null;
    const s = this.st();
    const wall = this.wall();
    const name = speaker ? (s.speakers.find((x) => x.id === speaker)?.name ?? '') : translate('ossler.session.room');
    this.hearing.line(name, src === 'room' && lineAt !== undefined ? Math.min(lineAt, wall) : wall);
    this.lastLineAt = wall;
    const entry = { id: this.ids.next(), speakerId: speaker, text: trimmed, at, ...(src ? { src } : { edited: true as const }), ...(words && words.length > 0 ? { words } : {}) };
    const target = s.sections.some((x) => x.id === section) ? section : s.currentSection;
    this.session.set({ sections: s.sections.map((x) => (x.id === target ? { ...x, entries: withEntryInTime(x.entries, entry) } : x)) });
    return { section: target, id: entry.id };
  }

  private dropEchoes(line: { at: number; text: string }): boolean {
    const s = this.st();
    let dropped = false;
    const sections = s.sections.map((sec) => {
      const gone = new Set(echoedMicEntries(sec.entries, line));
      if (gone.size === 0) return sec;
      dropped = true;
      return { ...sec, entries: sec.entries.filter((e) => !gone.has(e.id)) };
    });
    if (dropped) this.session.set({ sections });
    return dropped;
  }

  /** Who system-audio lines go to: in a call with "you" picked, the remembered other speaker. */
  systemSpeaker(): string {
    const s = this.st();
    if (s.mode === 'room' || s.currentSpeaker !== 'you') return s.currentSpeaker;
    if (this.otherSpeaker && s.speakers.some((x) => x.id === this.otherSpeaker)) return this.otherSpeaker;
    const created = this.makeSpeaker();
    this.otherSpeaker = created.id;
    this.session.set({ speakers: [...this.st().speakers, created] });
    return created.id;
  }

  private makeSpeaker(): Speaker {
    const speakers = this.st().speakers;
    return {
      id: `sp-${this.ids.next()}`,
      name: translate('ossler.session.speaker', { label: speakers.length + 1 }),
      seed: newSpeakerSeed(speakers),
    };
  }

  private closeOpenSegment(): void {
    const s = this.st();
    const segments = closeSegment(s.segments, this.clock.now());
    if (segments !== s.segments) this.session.set({ segments });
  }

  /**
   * After a run's capture handed out its last audio: the segment that closed with the run
   * reaches to the end of that audio, and the clock with it. The recorder places a run's audio
   * from the moment its first block arrived, so the audio ends later than the clock by however
   * long that first block took (seconds on a busy machine); cut at the clock, the last words
   * of the meeting would be left out of its recording.
   */
  private coverRunAudio(): void {
    const until = this.recorderKept?.heldUntil() ?? null;
    const now = this.clock.now();
    if (this.clock.running || until === null || until <= now) return;
    const s = this.st();
    const last = s.segments[s.segments.length - 1];
    if (last?.to === now) this.session.set({ segments: [...s.segments.slice(0, -1), { ...last, to: until }] });
    this.clock.reset(until);
  }

  // ---- sections and speakers while live -----------------------------------------------

  pickSection(id: string): void {
    const s = this.st();
    if (this.meeting.attached() || id === s.currentSection || s.phase !== 'live') return;
    const previous = s.currentSection;
    void this.live.flush();
    this.session.set({ currentSection: id });
    if (this.live.listening) {
      const now = this.st();
      this.session.set({ segments: openSegment(now.segments, this.clock.now(), id, now.currentSpeaker, now.tapped && now.currentSpeaker !== '') });
    }
    this.work.sectionEnded(previous);
  }

  addSectionNow(title: string): void {
    const t = title.trim();
    if (this.meeting.attached() || !t) return;
    const section: Section = { id: `s-${this.ids.next()}`, title: t, entries: [] };
    this.session.set({ sections: [...this.st().sections, section] });
    if (this.st().phase === 'live') this.pickSection(section.id);
  }

  pickSpeaker(id: string): void {
    const s = this.st();
    if (this.meeting.attached()) return;
    if (id === s.currentSpeaker) {
      this.voices.setRenaming(id);
      return;
    }
    void this.live.flush();
    if (id !== 'you') this.otherSpeaker = id;
    this.session.set({ tapped: true, currentSpeaker: id });
    if (s.phase === 'live' && this.live.listening) {
      const now = this.st();
      this.session.set({ segments: openSegment(now.segments, this.clock.now(), now.currentSection, id, true) });
    }
  }

  newSpeakerNow(): void {
    if (this.meeting.attached()) return;
    const created = this.makeSpeaker();
    this.session.set({ speakers: [...this.st().speakers, created] });
    this.pickSpeaker(created.id);
  }

  addSpeaker(name: string): void {
    const n = name.trim();
    if (!n) return;
    const owner = this.owner();
    if (isYouWord(n) || samePerson(owner, { name: n, email: '' })) return;
    const speakers = this.st().speakers;
    this.session.set({ speakers: [...speakers, { id: `sp-${this.ids.next()}`, name: n, seed: newSpeakerSeed(speakers) }] });
  }

  removeSpeaker(id: string): void {
    if (id === 'you') return;
    if (this.otherSpeaker === id) this.otherSpeaker = null;
    const s = this.st();
    const patch: Partial<SessionSlice> = { speakers: s.speakers.filter((x) => x.id !== id) };
    if (s.currentSpeaker === id) patch.currentSpeaker = s.mode === 'room' ? '' : 'you';
    this.session.set(patch);
  }

  speakerById(id: string): Speaker | undefined {
    return this.st().speakers.find((s) => s.id === id);
  }

  // ---- ending ------------------------------------------------------------------------

  async endSession(): Promise<void> {
    const s = this.st();
    if (s.phase !== 'live') return;
    const attached = this.meeting.attached();
    const yes = await this.dialogs.confirm(
      attached
        ? { title: translate('ossler.endAsk.detachTitle'), lede: translate('ossler.endAsk.detachLede'), label: translate('ossler.attach.detach'), tone: 'danger' }
        : { title: translate('ossler.endAsk.endTitle'), lede: translate('ossler.endAsk.endLede', { title: s.title }), label: translate('ossler.live.end'), tone: 'danger' },
    );
    if (!yes || this.st().phase !== 'live') return;
    if (this.meeting.attached()) await this.meeting.detach({ leave: true });
    else await this.endMeeting();
  }

  async endMeeting(): Promise<void> {
    if (this.meeting.attached()) {
      await this.meeting.detach({ leave: true });
      return;
    }
    const id = this.heldId();
    if (!id || this.st().phase !== 'live' || this.ending) return;
    this.live.cancelStart();
    this.clock.fold();
    this.closeOpenSegment();
    if (this.live.listening) {
      // The last windows become lines before the end stores the meeting and starts its work.
      this.ending = true;
      try {
        await this.lastLines(this.live.pause());
      } finally {
        this.ending = false;
        // What the run still hands out after the wait would land after the end.
        this.live.endPaused();
      }
      if (this.heldId() !== id || this.st().phase !== 'live') return;
    }
    const s = this.st();
    const online = s.attachedFlag || s.sections.some((x) => x.entries.some((e) => e.src === 'room'));
    const named = s.voicesNamed;
    this.voices.closePanels();
    const stored = this.cutRecordings('done');
    void stored.then(async () => {
      if (online || named || this.queue.audioOf(id).audio.length === 0) return;
      // A program that does not answer cannot run it: the page would show work that never happens.
      if (this.st().engine?.unreachable) return;
      // Where neither a words model nor the separator can run, a run could only say so.
      const plugins = await this.bridge.pluginList().catch(loggedAs('reading the plugin list', null));
      if (improvable(readPluginList(plugins), false) === 'none') return;
      void this.pipe.startPipeline(id, {});
    });
    this.together(() => {
      this.session.set({ phase: 'done', elapsed: Math.floor(this.clock.now()) });
      this.live.sessionEnded();
    });
    for (const section of this.st().sections) {
      if (section.entries.length > 0 && !section.summary) void this.work.endOfSection(id, section.id, this.access.part(id));
    }
    this.sharing.meetingEnded();
  }

  /**
   * Waits for the last lines of a paused run. A decode may hang: the wait ends once no decode
   * answered for a while, however long the answering decodes take together on a busy machine.
   */
  private lastLines(flushed: Promise<void>): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let answered: (() => void) | null = null;
    const limit = new Promise<void>((resolve) => {
      answered = () => {
        if (timer) clearTimeout(timer);
        timer = setTimeout(resolve, LAST_LINES_MS);
      };
      answered();
      this.decodeAnswered.add(answered);
    });
    return Promise.race([flushed, limit]).finally(() => {
      if (timer) clearTimeout(timer);
      if (answered) this.decodeAnswered.delete(answered);
    });
  }

  /**
   * Cuts every section's recording and stores them; with "done" the recorder is dropped. Until
   * the cuts are in the queue they live only here: the application holds meanwhile, and a
   * quit waits for them (`cutsStored`).
   */
  private cutRecordings(target: 'live' | 'done'): Promise<void> {
    this.cutsRunning += 1;
    const run = this.cutRecordingsNow(target).finally(() => {
      this.cutsRunning -= 1;
      this.publish();
    });
    this.cutsStored = Promise.allSettled([this.cutsStored, run]).then(() => undefined);
    this.publish();
    return run;
  }

  private async cutRecordingsNow(target: 'live' | 'done'): Promise<void> {
    // A run that just paused may still be handing out its last audio.
    await this.live.drained;
    const id = this.heldId();
    if (!id) return;
    const at = this.clock.now();
    const segments = closeOpenSegments(this.st().segments, at);
    const recorder = this.keptRecorder();
    let cuts: Cut[] = [];
    // What still grows lands before the whole recordings, which replace it. An append that
    // does not answer holds them back no longer than that: they carry newer generations, so
    // the vault refuses it should it land after them.
    const growing = this.growing;
    growing?.stop();
    await growing?.settled(GROWTH_WAIT_MS);
    if (recorder) {
      // A recording that could not be read back so far is tried once more.
      if (recorder === this.recorderKept && this.keptStored.size > 0) await this.prepareRecorder();
      const kept = this.keptStored;
      cuts = cutSections(recorder, this.st().sections.map((s) => s.id).filter((s) => !kept.has(s)), segments, at);
      if (target === 'done') {
        const settings = this.refineSettings();
        const remember = settings.provider !== 'off' && settings.auto;
        for (const cut of cuts) {
          const section = this.st().sections.find((s) => s.id === cut.sectionId);
          if (remember && section && !section.summary) this.endCuts.set(cut.sectionId, cut);
        }
        this.dropRecorder();
        this.meeting.dropRemoteRecorder();
      }
    }
    if (target === 'done') await this.finishGrown(id, cuts);
    try {
      await this.queue.finish(id, cuts, { phase: target, segments, elapsed: Math.floor(at) });
    } catch {
      /* the queue keeps and shows the failure */
    }
  }

  /**
   * Recordings that grew in the vault and get no whole recording now (the page that recorded
   * them went away before the end) become normal recordings; a section without a growing
   * recording stays as it is.
   */
  private async finishGrown(id: string, cuts: readonly Cut[]): Promise<void> {
    const audio = this.queue.audioOf(id);
    for (const section of audio.audio) {
      if (cuts.some((c) => c.sectionId === section)) continue;
      const finishing = this.bridge.vault
        .appendAudio(id, section, 'finish', this.queue.growGeneration(id, section))
        .then(async (done) => {
          if (done?.format) await this.queue.grown(id, section, own(audio.audioRanges, section) ?? [], done.format === 'm4a' ? 'm4a' : 'wav');
        })
        .then(
          () => true,
          (err: unknown) => {
            logFailure(`finishing the recording of ${id}/${section}`, err);
            return true;
          },
        );
      // A conversion that does not answer keeps the other recordings out of the queue no longer
      // than a recording write may take; its answer still counts when it comes.
      let timer: ReturnType<typeof setTimeout> | undefined;
      const limit = new Promise<boolean>((resolve) => {
        timer = setTimeout(() => resolve(false), FINISH_WAIT_MS);
      });
      const answered = await Promise.race([finishing, limit]).finally(() => clearTimeout(timer));
      if (!answered) logFailure(`finishing the recording of ${id}/${section}`, 'no answer yet; the other recordings are stored meanwhile');
    }
  }

  /** Cuts and stores a live session's recordings; the session stays live on disk. */
  cutLive(): Promise<void> {
    return this.cutRecordings('live');
  }

  // ---- quitting, closing and the update restart (closing.ts) -------------------------------

  /** The handler of a held-back quit; `asked` when the user already confirmed it. */
  quit(asked: boolean): Promise<void> {
    return this.closing.quit(asked);
  }

  /** The answer to the menubar's "close" act. */
  closeWindow(): Promise<void> {
    return this.closing.closeWindow();
  }

  get restartGate(): RestartGate {
    return this.closing.restartGate;
  }

  /** Stops the active session for a quit: detached, or cut with the session still live. */
  private async stopActive(): Promise<void> {
    if (this.meeting.attached() || this.meeting.connecting()) {
      await this.meeting.detach({ leave: true });
      return;
    }
    if (this.st().phase !== 'live') return;
    this.live.cancelStart();
    const lines = this.live.listening ? this.live.pause() : null;
    this.clock.fold();
    this.closeOpenSegment();
    if (lines) await this.lastLines(lines);
    await this.cutRecordings('live');
  }

  // ---- vault folder ------------------------------------------------------------------

  private folderBlockOf(s: ControllerState): string | null {
    const titled = (t: string) => t.trim() || translate('ossler.nav.untitled');
    if (s.active) return translate('ossler.nav.endFirst', { title: titled(s.title), before: translate('ossler.nav.beforeFolder') });
    if (this.pipe.isBusy()) return translate('ossler.refine.blockFolder');
    const failure = s.saveFailures[0];
    if (failure) return translate('ossler.nav.notSaved', { title: `“${titled(failure.title)}”` });
    if (this.queue.unsaved()) return translate('ossler.nav.saving');
    if (s.phase === 'done' && this.heldId()) return translate('ossler.nav.closeFirst', { title: `“${titled(s.title)}”` });
    return null;
  }

  get folderBlock(): string | null {
    return this.folderBlockOf(this.st());
  }

  async moveVault(dir: string): Promise<string> {
    const block = this.folderBlockOf(this.st());
    if (block) throw new Error(block);
    this.moving = true;
    try {
      const path = await this.queue.hold(() => this.bridge.vault.setDir(dir));
      this.meeting.forgetReattach();
      // What a read asked before now still answers is the folder before the move.
      this.vaultShown = ++this.vaultAsks;
      this.app.set({ vaultDir: path, vaultProblem: null });
      this.raiseList();
      return path;
    } finally {
      this.moving = false;
      this.publish();
    }
  }

  // ---- saves ---------------------------------------------------------------------------

  async retrySaves(): Promise<void> {
    if (this.st().retrying) return;
    this.app.set({ retrying: true });
    try {
      await this.queue.retry();
    } finally {
      this.app.set({ retrying: false });
    }
  }

  // ---- held state commits ----------------------------------------------------------------

  commitHeld(transform: Transform): Promise<SessionDoc | null> {
    const id = this.heldId();
    if (!id) return Promise.resolve(null);
    return this.access.commit(id, transform);
  }

  /** Runs a transform on the held document and takes its result into the state. */
  private async applyToHeld(transform: Transform): Promise<SessionDoc | null> {
    const doc = this.buildDoc();
    if (!doc) return null;
    const next = transform(doc);
    if (!next) return null;
    this.ids.raiseOver(next.sections);
    const s = this.st();
    this.session.set({
      title: next.title,
      sections: next.sections,
      speakers: next.speakers,
      segments: next.segments,
      attachedFlag: s.attachedFlag || next.attached === true,
      voicesNamed: next.voicesNamed === true,
      refinement: next.refinement ?? null,
    });
    await this.saveHeld();
    return this.buildDoc();
  }

  // ---- what the pipeline is given --------------------------------------------------------

  private pipelineDeps(): PipelineDeps {
    return {
      ...pipelineCalls(this.bridge),
      readSession: (id) => this.access.read(id),
      commitSession: async (id, transform) => {
        const doc = await this.access.commit(id, transform);
        if (doc) this.raiseList();
        return doc;
      },
      summarizeSection: pipelineSummarizer((title, prompt, lines, o) => this.bridge.summarize(title, prompt, lines, o)),
      autoSummarize: () => this.st().autoSummarize,
      summaryPlan: () => this.summaryPlan(),
      disclose: this.disclose,
      sectionJobsDone: (session) => this.jobs.done(session, (ms) => this.wait(ms)),
      midMeetingWordsEnabled: () => this.midMeetingWords(),
      audioGenerations: (id) => this.queue.audioGenerations(id),
      nextEntryId: () => this.ids.next(),
      onPipelineFinished: (id, unnamed) => {
        this.raiseList();
        if (unnamed && this.heldId() === id && this.st().phase === 'done' && this.sessionPageShown) this.voices.setVoicePanel(true);
      },
      onChange: () => this.publish(),
    };
  }

  /** Recipients and revision of the summary settings; none and "" when they cannot be read. */
  summaryPlan(): Promise<{ recipients: string[]; revision: string }> {
    return readSummaryPlan(() => this.bridge.llmConfigGet());
  }

  /** Shows a notice that text leaves the computer; the notice view's close cancels it. */
  readonly disclose: Disclose = (session, plan, options) => {
    const before = new Set(this.disclosureQueue.list().map((n) => n.key));
    const d = this.disclosureQueue.disclose(session, plan, options);
    const added = this.disclosureQueue.list().find((n) => !before.has(n.key));
    if (added) this.closers.set(added.key, d.close);
    return {
      shown: d.shown,
      close: () => {
        if (added) this.closers.delete(added.key);
        d.close();
      },
    };
  };

  private notices(): TextNotice[] {
    return this.disclosureQueue.list().map((n) => ({
      key: String(n.key),
      session: n.session,
      recipients: n.recipients,
      cancel: () => {
        n.cancel?.();
        this.closers.get(n.key)?.();
      },
    }));
  }

  pipelineRunningFor(id: string): boolean {
    return this.pipe.isRunning(id);
  }

  get pipelineRunningForCurrent(): boolean {
    const id = this.heldId();
    return id !== null && this.pipe.isRunning(id);
  }

  // ---- menubar, export -----------------------------------------------------------------

  menubarNow(now: number): MenubarNow {
    const wait = this.meeting.doorWait();
    return {
      reopenWait: wait !== null,
      reopenTitle: wait ?? '',
      attachSession: this.meeting.attachSessionId(),
      heard: this.hearing.heard(now),
      speaking: this.hearing.speaking(now),
      lastLineAt: this.meeting.lastLineAt() ?? this.lastLineAt,
    };
  }

  /**
   * The player found no recording of a section where the session lists one (`revision`: the
   * recording it asked for): it is not offered for playing or transcribing again until a new
   * one is stored.
   */
  recordingMissing(section: string, revision: number): void {
    const s = this.st();
    if (!s.sessionId) return;
    const before = s.audioGone?.session === s.sessionId ? s.audioGone.revisions : {};
    if (own(before, section) === revision) return;
    this.session.set({ audioGone: { session: s.sessionId, revisions: { ...before, [section]: revision } } });
  }

  recordingStored(section: string): boolean {
    const s = this.st();
    return s.phase !== 'live' && this.heldId() !== null && s.audioSections.includes(section);
  }

  /** A section's recording can be played: it is stored for the shown session. */
  recordingPlays(section: string): boolean {
    const s = this.st();
    return s.audioSections.includes(section) && !!s.sessionId;
  }

  isAttachedMeeting(): boolean {
    return this.meeting.attached();
  }

  // ---- online meetings -----------------------------------------------------------------

  /** Forgets what a local session keeps before a meeting's session starts or continues. */
  private prepareMeetingSession(fresh: boolean): void {
    this.live.cancelStart();
    if (this.live.listening) void this.live.pause();
    this.dropRecorder();
    this.endCuts.clear();
    this.otherSpeaker = null;
    this.sharing.drop();
    if (fresh) {
      this.hearing.reset();
      this.lastLineAt = null;
    }
  }

  meetingDetected(hint: MeetingHint | null): void {
    const s = this.st();
    const patch: Partial<SessionSlice> = {};
    const capturing = this.live.listening || this.live.starting;
    if (hint && capturing && !this.meeting.connecting() && !this.meeting.attached()) {
      this.live.cancelStart();
      if (this.live.listening) void this.live.pause();
      patch.listenAsk = { kind: 'room', meeting: hint };
    }
    if (!hint && s.listenAsk?.kind === 'room') patch.listenAsk = null;
    this.together(() => {
      this.meeting.meetingHint(hint);
      this.session.set(patch);
    });
  }

  attachToMeeting(link: string): Promise<string | null> {
    return this.meeting.attachToMeeting(link);
  }

  attachToTavelleMeeting(): Promise<string | null> {
    return this.meeting.attachToTavelleMeeting();
  }

  detachFromMeeting(options: { leave: boolean }): Promise<void> {
    return this.meeting.detach(options);
  }

  clearAttach(): void {
    this.meeting.clearAttach();
  }

  // ---- what the parts share ------------------------------------------------------------

  followSpeakers(moved: Map<string, string> = new Map()): void {
    const s = this.st();
    const ids = new Set(s.speakers.map((x) => x.id));
    const patch: Partial<SessionSlice> = {};
    const current = moved.get(s.currentSpeaker) ?? s.currentSpeaker;
    if (current !== s.currentSpeaker) patch.currentSpeaker = current;
    if (current && !ids.has(current)) patch.currentSpeaker = s.mode === 'room' ? '' : 'you';
    if (this.otherSpeaker !== null) {
      const target = moved.get(this.otherSpeaker) ?? this.otherSpeaker;
      this.otherSpeaker = s.speakers.some((x) => x.id === target) ? target : null;
    }
    if (Object.keys(patch).length > 0) this.session.set(patch);
  }

  closePanels(): void {
    this.voices.closePanels();
  }

  /** A speaker of the attached meeting joined or was named. */
  private roomSpeaker(id: string, name: string): void {
    const speakers = this.st().speakers;
    if (speakers.some((x) => x.id === id)) this.session.set({ speakers: speakers.map((x) => (x.id === id ? { ...x, name } : x)) });
    else this.session.set({ speakers: [...speakers, { id, name, seed: newSpeakerSeed(speakers) }] });
  }

  private addLevel(point: Level): void {
    const activity = this.st().activity;
    const next = activity.length >= ACTIVITY_KEPT ? [...activity.slice(activity.length - ACTIVITY_KEPT + 1), point] : [...activity, point];
    this.session.set({ activity: next });
  }

  // ---- the summary settings' test, the held session's pipeline and voice jobs ---------------

  testSummarizerSetting(save: () => Promise<void>): ReturnType<SectionWork["testSummarizerSetting"]> {
    return this.work.testSummarizerSetting(save);
  }

  /** The improve-transcript state of the held session, for the views. */
  pipelineView(): PipelineView | null {
    const id = this.heldId();
    return id ? this.pipe.stateOf(id) : null;
  }

  /** Starts a voice job (split or match) of the held session. */
  startVoiceJob(req: RefineRequest): VoiceJob {
    const id = this.heldId();
    if (!id || !this.pipe.startSplit) return { result: Promise.resolve(null), cancel: () => undefined };
    return this.pipe.startSplit(id, req);
  }

  /** Where summary text goes now (the summary settings' recipients). */
  async summaryRecipients(): Promise<string[]> {
    return (await this.summaryPlan()).recipients;
  }

  refineRecord(): RefineRecord | null {
    const id = this.heldId();
    return id ? this.pipe.recordOf(id) : null;
  }

  // ---- teardown ------------------------------------------------------------------------

  /** Stops every timer and listener (tests, page teardown). */
  dispose(): void {
    for (const off of this.offs.splice(0)) off();
    this.note.dispose();
    this.watches.dispose();
    this.live.cancelStart();
    if (this.live.listening) void this.live.pause();
    this.growing?.stop();
    this.summons?.stop();
    this.meeting.stopDoorWatch();
    this.sharing.drop();
  }
}

/** `next`, or `prev` when it holds the same items (the state keeps its reference). */
function sameList(prev: string[], next: string[]): string[] {
  return prev.length === next.length && prev.every((x, i) => x === next[i]) ? prev : next;
}

function sameShallow(a: object, b: object): boolean {
  const ka = Object.keys(a) as (keyof typeof a)[];
  for (const k of ka) if (a[k] !== b[k]) {
    const x = a[k] as unknown;
    const y = b[k] as unknown;
    if (Array.isArray(x) && Array.isArray(y) && x.length === 0 && y.length === 0) continue;
    if (isPlainObject(x) && isPlainObject(y) && JSON.stringify(x) === JSON.stringify(y)) continue;
    return false;
  }
  return true;
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export type { Readable };

/**
 * Which source a one-channel recording of the section holds: a recorder that heard only one
 * source stores it alone, so it is system audio when the lines heard over its ranges all came
 * from there.
 */
function monoSource(section: Section | undefined, ranges: readonly Range[], activity: readonly Level[]): 'mic' | 'sys' {
  const within = (at: number) => ranges.some((r) => at >= r.from && at < r.to);
  const heard = (section?.entries ?? []).filter((e) => (e.src === 'mic' || e.src === 'sys') && within(e.at));
  if (heard.length > 0) return heard.every((e) => e.src === 'sys') ? 'sys' : 'mic';
  // A section without lines: the levels the sources gave over its time tell which one it heard.
  const levels = activity.filter((l) => within(l.t));
  return levels.length > 0 && levels.every((l) => l.src === 'sys') ? 'sys' : 'mic';
}
