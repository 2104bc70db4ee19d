// What the session page reads of the session controller and which of its operations it
// calls. Every control of the page reads this state and calls one of these operations.

import type { Readable } from '../../kit/use-store';
import type { EngineStatus } from '../../platform/types';
import type { VaultClient } from '../../platform/vault';
import type { Level, Mode, Range, Refinement, Section, Segment, SessionDoc, Speaker, Turn, Word } from '../../session/doc/types';
import type { EditRecord, NoteSnapshot } from '../../session/note/references';
import type { RefineRequest } from '../../session/refine/job';
import type { VoiceJob } from '../../session/refine/pipeline';
import type { RefineRecord } from '../../session/refine/record';
import type { PipelineView } from '../../session/refine/view';
import type { FlowItem } from './editor/flowRead';
import type { PlayerPort } from './player/registry';

export interface MeetingRecord {
  sessionId: string;
  roomOrigin: string;
  title: string;
}

export type ListenAsk = { kind: 'room'; meeting: MeetingRecord } | { kind: 'agree'; audience: 'here' | 'remote' | 'both' };

export interface PageAttach {
  phase: 'connecting' | 'pending' | 'attached' | 'detached';
  reason?: string | null;
  recording?: boolean;
  notices?: string[];
  hearingNote?: string | null;
}

export interface ShareState {
  live: boolean;
  peers: number;
  allowEdits: boolean;
  room: string;
}

export interface JobError {
  section: string;
  message: string;
}

export interface ExportNote {
  text: string;
  failed: boolean;
}

/** The person who said marked words: a speaker of the session, or a new person by name. */
export interface SomeoneElseTarget {
  speakerId: string | null;
  name: string;
}

/** The marked words of a line that another person said. */
export interface MarkedWords {
  sectionId: string;
  entryId: number;
  words: Word[];
}

export type { PipelineView };

export type SummaryWait = 'names' | 'write' | null;

export interface PageState {
  phase: 'home' | 'prep' | 'live' | 'done';
  sessionId: string | null;
  title: string;
  sections: Section[];
  speakers: Speaker[];
  segments: Segment[];
  activity: Level[];
  elapsed: number;
  currentSection: string;
  /** "" while nobody is selected (room lines). */
  currentSpeaker: string;
  mode: Mode;
  online: boolean;
  listening: boolean;
  micStarting: boolean;
  micMuted: boolean;
  micAsking: boolean;
  micError: string | null;
  micAec: boolean | null;
  echoFiltered: boolean;
  /** Speech was heard while listening and no text came back (since the last line). */
  heardNoText: boolean;
  srcSystem: boolean;
  tabActive: boolean;
  engine: EngineStatus | null;
  listenAsk: ListenAsk | null;
  tavelleMeeting: MeetingRecord | null;
  /** The speaker being renamed. */
  renaming: string | null;
  autoSummarize: boolean;
  share: ShareState | null;
  shareCopied: boolean;
  /** The host name of the live-share server. */
  shareServer: string;
  voicePanel: boolean;
  /** A voice to split at once when the panel opens. */
  voicePanelSplit: string | null;
  someoneElse: { marked: MarkedWords; target: SomeoneElseTarget | null } | null;
  refinement: Refinement | null;
  refineRecord: RefineRecord | null;
  attach: PageAttach | null;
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
  summarizing: string[];
  retranscribing: string[];
  refining: string[];
  retranscribeError: JobError | null;
  refineError: JobError | null;
  summarizeError: JobError | null;
  taskNotes: Record<string, string>;
  audioSections: string[];
  audioRanges: Record<string, Range[]>;
  partials: { mic: string; sys: string };
  partialSpeakers: { mic: string | null; sys: string | null };
  copied: boolean;
  exportNote: ExportNote | null;
  /** The refine settings' provider is on. */
  refineAvailable: boolean;
}

/** What the transcript editor hands to `applyFlow`. */
export interface FlowEdit {
  items: FlowItem[];
  /** Ids of the entries the edit started from. */
  shown: number[];
  /** New people; items refer to them as `ref`. */
  newSpeakers: { ref: string; name: string }[];
}

export interface VoicePanelCommit {
  splits: { voiceId: string; turns: Turn[] }[];
  assignments: { voiceId: string; targetId?: string; name?: string }[];
}

/** The moves of the "someone else" dialog, applied to the held session when it is saved. */
export interface SomeoneElseCommit {
  apply(doc: SessionDoc): SessionDoc | null;
  /** Phrases moved, for the log. */
  moved: number;
}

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
  commitSomeoneElse(plan: SomeoneElseCommit): Promise<string>;
  /** The held session document as it is now. */
  heldDoc(): SessionDoc | null;
  /** A fresh entry id of the session. */
  nextId(): number;
  appendEntry(sectionId: string, speakerId: string, text: string, at: number): void;
  now(): number;
  recordingStored(sectionId: string): boolean;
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
  commitVoicePanel(plan: VoicePanelCommit): Promise<string>;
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
