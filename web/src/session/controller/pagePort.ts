// What the session page reads of the session controller and which of its operations it
// calls. Every control of the page reads this state and calls one of these operations.

import type { Readable } from '../../kit/use-store';
import type { VaultClient } from '../../platform/vault';
import type { FlowEdit } from './edits';
import type { ControllerState, MarkedWords, SomeoneElseTarget } from './types';
import type { SomeoneElsePlan, VoicePanelPlan } from './voiceEdits';
import type { SummaryWait } from './work';
import type { Entry, Mode, SessionDoc } from '../doc/types';
import type { EditRecord, NoteSnapshot } from '../note/references';
import type { RefineRequest } from '../refine/job';
import type { VoiceJob } from '../refine/pipeline';
import type { RefineRecord } from '../refine/record';
import type { PipelineView } from '../refine/view';
import type { PlayerPort } from '../player/registry';
import type { MeetingAttach } from './attach/attach';
import type { NoteExport } from './noteExport';
import type { ShareSlot } from './share';
import type { SectionWork } from './work';
import type { VoiceEdits } from './voiceEdits';

export type {
  AttachState,
  ExportNotice,
  JobErrorView,
  ListenAsk,
  MarkedWords,
  MeetingHint,
  ShareRecord,
  SomeoneElseTarget,
} from './types';
export type { ShareFailure } from './ports';
export type { FlowEdit } from './edits';
export type { SomeoneElsePlan as SomeoneElseCommit, VoicePanelPlan as VoicePanelCommit } from './voiceEdits';
export type { SummaryWait } from './work';
export type { PipelineView };

/** What the page reads besides the controller's own state, worked out from the controller. */
export interface PageDerived {
  /** The host name of the live-share server. */
  shareServer: string;
  refineRecord: RefineRecord | null;
  /** The session is attached to an online meeting (live). */
  attached: boolean;
  /** The session is an attached meeting (live or stored). */
  isAttachedMeeting: boolean;
  /** Why an attached meeting ended, when it ended with one. */
  attachEndReason: string | null;
  pipelineView: PipelineView | null;
  pipelineRunningForCurrent: boolean;
  summaryWait: SummaryWait;
  waitingSummaries: number;
  writingWaitingSummaries: boolean;
  /** The refine settings' provider is on. */
  refineAvailable: boolean;
}

export type PageState = ControllerState & PageDerived;

export interface PageOps {
  moveBoundary(oldT: number, newT: number, before: string, after: string): Promise<SessionDoc | null>;
  moveSpeakerBoundary(oldT: number, newT: number, before: string, after: string, spanFrom: number, spanTo: number): Promise<SessionDoc | null>;
  pickSection(id: string): void;
  addSectionNow(title: string): void;
  pickSpeaker(id: string): void;
  newSpeakerNow(): void;
  renameSpeaker(id: string, name: string): Promise<void>;
  setRenaming(id: string | null): void;
  setVoicePanel(open: boolean, voiceId?: string | null): void;
  clearVoicePanelSplit(): void;
  resetVoices(): Promise<void>;
  setAutoSummarize(on: boolean): void;
  startSharing(): Promise<void>;
  stopSharing(): void;
  toggleEdits(on: boolean): void;
  copyShareLink(room?: string): Promise<void>;
  setOnline(on: boolean): void;
  setMode(mode: Mode): void;
  toggleListening(options?: { agreed?: boolean }): Promise<void>;
  dismissListenAsk(): void;
  toggleMicMuted(): void;
  attachToTavelleMeeting(): Promise<string | null>;
  setTitle(title: string): void;
  endSession(): Promise<void>;
  cancelImproveTranscript(): void;
  startImproveTranscript(options?: { retryStep?: 'words' | 'speakers'; forceWords?: boolean; forceSpeakers?: boolean }): Promise<void>;
  writeWaitingSummaries(): Promise<void>;
  updateEditedSummary(sectionId: string): Promise<void>;
  copyMd(): Promise<void>;
  downloadMd(): Promise<void>;
  noteSnapshot(): NoteSnapshot | null;
  /** `sessionId`: the session the edit was made in, when it may no longer be the held one. */
  applyMarkdown(edit: EditRecord, sessionId?: string): Promise<void>;
  applyFlow(sectionId: string, edit: FlowEdit, sessionId?: string): Promise<void>;
  openSomeoneElse(marked: MarkedWords, target?: SomeoneElseTarget | null): void;
  closeSomeoneElse(): void;
  /** Resolves "saved", "locked", or another value when the moves were not saved. */
  commitSomeoneElse(plan: SomeoneElsePlan): Promise<string>;
  /** The held session document as it is now. */
  heldDoc(): SessionDoc | null;
  /** A fresh entry id of the session. */
  nextId(): number;
  appendEntry(sectionId: string, speakerId: string, text: string, at: number): void;
  now(): number;
  recordingStored(sectionId: string): boolean;
  /** The player found no recording of the section where the session lists one. */
  recordingMissing(sectionId: string, revision: number): void;
  recordingPlays(sectionId: string): boolean;
  editSummaryText(sectionId: string, text: string): Promise<SessionDoc | null>;
  patchAction(sectionId: string, index: number, change: { text?: string; done?: boolean } | null): Promise<SessionDoc | null>;
  addAction(sectionId: string, text: string): Promise<SessionDoc | null>;
  summarize(sectionId: string): Promise<void>;
  retranscribe(sectionId: string): Promise<void>;
  refineSection(sectionId: string): Promise<Entry[] | null>;
  /** Runs a split (or match) job for the voice tools. */
  startVoiceJob(request: RefineRequest): VoiceJob;
  /** Resolves "failed", "locked", or another value when the voices were saved. */
  commitVoicePanel(plan: VoicePanelPlan): Promise<string>;
  /** The names summaries go to outside this computer (for the consent sentence). */
  summaryRecipients(): Promise<string[]>;
}

export interface SessionPagePort extends PageOps {
  readonly state: Readable<PageState>;
  /** The controller's player registry. */
  readonly player: PlayerPort;
  readonly vault: Pick<VaultClient, 'audioUrl'>;
  readonly inDesktopShell: boolean;
}

/** The page's operations the controller owns itself: the held session, its sections and speakers, listening. */
const HELD_OPS = [
  'pickSection',
  'addSectionNow',
  'pickSpeaker',
  'newSpeakerNow',
  'setAutoSummarize',
  'setOnline',
  'setMode',
  'toggleListening',
  'dismissListenAsk',
  'toggleMicMuted',
  'setTitle',
  'endSession',
  'heldDoc',
  'nextId',
  'appendEntry',
  'now',
  'recordingStored',
  'recordingMissing',
  'recordingPlays',
  'startVoiceJob',
  'summaryRecipients',
] as const satisfies readonly (keyof PageOps)[];

/** The page's operations of the voice tools and the document edits. */
const VOICE_OPS = [
  'moveBoundary',
  'moveSpeakerBoundary',
  'renameSpeaker',
  'setRenaming',
  'setVoicePanel',
  'clearVoicePanelSplit',
  'resetVoices',
  'applyMarkdown',
  'applyFlow',
  'openSomeoneElse',
  'closeSomeoneElse',
  'commitSomeoneElse',
  'commitVoicePanel',
  'editSummaryText',
  'patchAction',
  'addAction',
] as const satisfies readonly (keyof PageOps & keyof VoiceEdits)[];

/** The page's operations of the section jobs and the improve-transcript run. */
const WORK_OPS = [
  'summarize',
  'retranscribe',
  'refineSection',
  'startImproveTranscript',
  'cancelImproveTranscript',
  'updateEditedSummary',
  'writeWaitingSummaries',
] as const satisfies readonly (keyof PageOps & keyof SectionWork)[];

export type HeldSessionOps = Pick<PageOps, (typeof HELD_OPS)[number]>;

/** The parts whose own operations make up the page's port. */
export interface PageParts {
  held: HeldSessionOps & Pick<SessionPagePort, 'state' | 'player' | 'vault' | 'inDesktopShell'>;
  voices: Pick<VoiceEdits, (typeof VOICE_OPS)[number]>;
  work: Pick<SectionWork, (typeof WORK_OPS)[number]>;
  sharing: Pick<ShareSlot, 'start' | 'stop' | 'toggleEdits' | 'copyLink'>;
  note: Pick<NoteExport, 'copy' | 'download' | 'snapshot'>;
  meeting: Pick<MeetingAttach, 'attachToTavelleMeeting'>;
}

/** The named operations of a part, each calling the part's own method (as it is when called). */
function operationsOf<T, K extends keyof T>(part: T, names: readonly K[]): Pick<T, K> {
  const ops = {} as Pick<T, K>;
  for (const name of names) {
    ops[name] = ((...args: unknown[]) => (part[name] as (...a: unknown[]) => unknown).apply(part, args)) as T[K];
  }
  return ops;
}

/** The session page's port: each operation is the one of the part that owns it. */
export function sessionPagePort({ held, voices, work, sharing, note, meeting }: PageParts): SessionPagePort {
  return {
    get state() {
      return held.state;
    },
    player: held.player,
    vault: held.vault,
    inDesktopShell: held.inDesktopShell,
    ...operationsOf(held, HELD_OPS),
    ...operationsOf(voices, VOICE_OPS),
    ...operationsOf(work, WORK_OPS),
    startSharing: () => sharing.start(),
    stopSharing: () => sharing.stop(),
    toggleEdits: (on) => sharing.toggleEdits(on),
    copyShareLink: (room) => sharing.copyLink(room),
    copyMd: () => note.copy(),
    downloadMd: () => note.download(),
    noteSnapshot: () => note.snapshot(),
    attachToTavelleMeeting: () => meeting.attachToTavelleMeeting(),
  };
}
