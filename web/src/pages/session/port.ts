// What the session page reads of the session controller and which of its operations it
// calls. Every control of the page reads this state and calls one of these operations.

import type { Readable } from '../../kit/use-store';
import type { VaultClient } from '../../platform/vault';
import type { FlowEdit } from '../../session/controller/edits';
import type { ControllerState, MarkedWords, SomeoneElseTarget } from '../../session/controller/types';
import type { SomeoneElsePlan, VoicePanelPlan } from '../../session/controller/voiceEdits';
import type { SummaryWait } from '../../session/controller/work';
import type { Mode, SessionDoc } from '../../session/doc/types';
import type { EditRecord, NoteSnapshot } from '../../session/note/references';
import type { RefineRequest } from '../../session/refine/job';
import type { VoiceJob } from '../../session/refine/pipeline';
import type { RefineRecord } from '../../session/refine/record';
import type { PipelineView } from '../../session/refine/view';
import type { PlayerPort } from './player/registry';

export type {
  AttachState,
  ExportNotice,
  JobErrorView,
  ListenAsk,
  MarkedWords,
  MeetingHint,
  ShareRecord,
  SomeoneElseTarget,
} from '../../session/controller/types';
export type { ShareFailure } from '../../session/controller/ports';
export type { FlowEdit } from '../../session/controller/edits';
export type { SomeoneElsePlan as SomeoneElseCommit, VoicePanelPlan as VoicePanelCommit } from '../../session/controller/voiceEdits';
export type { SummaryWait } from '../../session/controller/work';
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
  moveBoundary(oldT: number, newT: number, before: string, after: string): unknown;
  moveSpeakerBoundary(oldT: number, newT: number, before: string, after: string, spanFrom: number, spanTo: number): unknown;
  pickSection(id: string): void;
  addSectionNow(title: string): void;
  pickSpeaker(id: string): void;
  newSpeakerNow(): void;
  renameSpeaker(id: string, name: string): unknown;
  setRenaming(id: string | null): void;
  setVoicePanel(open: boolean, voiceId?: string | null): void;
  clearVoicePanelSplit(): void;
  resetVoices(): unknown;
  setAutoSummarize(on: boolean): void;
  startSharing(): unknown;
  stopSharing(): void;
  toggleEdits(on: boolean): void;
  copyShareLink(room?: string): unknown;
  setOnline(on: boolean): void;
  setMode(mode: Mode): void;
  toggleListening(options?: { agreed?: boolean }): unknown;
  dismissListenAsk(): void;
  toggleMicMuted(): void;
  attachToTavelleMeeting(): unknown;
  setTitle(title: string): void;
  endSession(): unknown;
  cancelImproveTranscript(): void;
  startImproveTranscript(options?: { retryStep?: 'words' | 'speakers'; forceWords?: boolean; forceSpeakers?: boolean }): unknown;
  writeWaitingSummaries(): unknown;
  updateEditedSummary(sectionId: string): unknown;
  copyMd(): unknown;
  downloadMd(): unknown;
  noteSnapshot(): NoteSnapshot | null;
  applyMarkdown(edit: EditRecord): unknown;
  applyFlow(sectionId: string, edit: FlowEdit): unknown;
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
  editSummaryText(sectionId: string, text: string): unknown;
  patchAction(sectionId: string, index: number, change: { text?: string; done?: boolean } | null): unknown;
  addAction(sectionId: string, text: string): unknown;
  summarize(sectionId: string): unknown;
  retranscribe(sectionId: string): unknown;
  refineSection(sectionId: string): unknown;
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
