// The state the session controller shows to its views, and the records it hands out.

import type { EngineStatus } from '../../platform/types';
import type { Level, Mode, Range, Refinement, Section, Segment, Speaker, Word } from '../doc/types';
import type { ShareFailure } from './ports';

export type ControllerPhase = 'home' | 'prep' | 'live' | 'done';

/** A question shown before listening starts. */
export type ListenAsk =
  | { kind: 'agree'; audience: 'here' | 'remote' | 'both' }
  | { kind: 'room'; meeting: MeetingHint };

/** A meeting of the service that the summons poll found the user in. */
export interface MeetingHint {
  sessionId: string;
  roomOrigin: string;
  title: string;
  [k: string]: unknown;
}

export type AttachPhase = 'connecting' | 'pending' | 'attached' | 'detached';
export type Hearing = 'listening' | 'reconnecting' | 'not_hearing';

/** The online meeting the controller is attached to (or attaching to, or was). */
export interface AttachState {
  phase: AttachPhase;
  recording: boolean;
  notices: string[];
  error?: string | null;
  reason?: string | null;
  hearing?: Hearing | null;
  hearingNote?: string | null;
  meetingPhase?: string | null;
}

export interface SaveFailureView {
  id: string;
  title: string;
  error: string;
}

/** A notice that text leaves the computer, shown before it goes. */
export interface TextNotice {
  key: string;
  session: string | null;
  recipients: string[];
  cancel?: (() => void) | null;
}

export interface JobErrorView {
  section: string;
  message: string;
}

/** What the views of the held session read of its running section jobs. */
export interface JobsView {
  summarizing: string[];
  retranscribing: string[];
  refining: string[];
  summarizeError: JobErrorView | null;
  retranscribeError: JobErrorView | null;
  refineError: JobErrorView | null;
  taskNotes: Record<string, string>;
}

export interface ShareRecord {
  room: string;
  /** Shared now: the sync server took the share and it was not stopped. */
  live: boolean;
  ended?: boolean;
  allowEdits: boolean;
  peers: number;
  /** Waiting for the sync server to take the share. */
  connecting?: boolean;
  /** The share did not start, or the server refused it later. */
  failure?: ShareFailure;
  /** The connection to the sync server is lost for now; the share reconnects. */
  lost?: boolean;
}

export interface ExportNotice {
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

export interface SomeoneElse {
  marked: MarkedWords;
  /** The person already chosen (from the line-name menu), else the dialog asks. */
  target: SomeoneElseTarget | null;
}

/**
 * The held session and how it is run: what is stored of it, what is picked, the listening
 * sources and the questions before listening. The controller itself is its only writer.
 */
export interface SessionSlice {
  phase: ControllerPhase;
  sessionId: string | null;
  createdAt: string;
  formatId: string;

  title: string;
  sections: Section[];
  speakers: Speaker[];
  segments: Segment[];
  /** The stored "attached" flag of the document. */
  attachedFlag: boolean;
  voicesNamed: boolean;
  refinement: Refinement | null;
  lang: string;
  mode: Mode;
  activity: Level[];
  recordingDeleted: string | null;
  /** What the player found missing: the session, and by section the recording's revision then. */
  audioGone: { session: string; revisions: Record<string, number> } | null;

  currentSection: string;
  /** The picked speaker; "" when nobody is picked (room lines). */
  currentSpeaker: string;
  tapped: boolean;
  srcTab: boolean;
  srcSystem: boolean;
  autoSummarize: boolean;
  listenAsk: ListenAsk | null;
  elapsed: number;
}

/** The program around the session: the engine, the session folder, the list and the save retry. */
export interface AppSlice {
  engine: EngineStatus | null;
  vaultDir: string;
  vaultProblem: string | null;
  listVersion: number;
  retrying: boolean;
}

/** A listening run: the capture, what the engine hears meanwhile and why it cannot. */
export interface LiveSlice {
  listening: boolean;
  micMuted: boolean;
  tabActive: boolean;
  micAec: boolean | null;
  echoFiltered: boolean;
  /** Since listening began or the last line came, speech was heard and gave no text. */
  heardNoText: boolean;
  micError: string | null;
  micStarting: boolean;
  micAsking: boolean;
  partials: { mic: string; sys: string };
  /** Lines the engine heard again and changed a moment ago (entry ids): the page marks them for that moment. */
  revisedLines: number[];
}

/** The note copied or exported a moment ago. */
export interface ExportSlice {
  copied: boolean;
  exportNote: ExportNotice | null;
}

/** The voice tools: the speaker being renamed, the voices panel and the "someone else" dialog. */
export interface VoiceSlice {
  renaming: string | null;
  voicePanel: boolean;
  /** A voice to split at once when the panel opens. */
  voicePanelSplit: string | null;
  someoneElse: SomeoneElse | null;
}

/** The live share of the held session. */
export interface ShareSlice {
  share: ShareRecord | null;
  shareCopied: boolean;
}

/** The last deletion, for the deletion notice. */
export interface DeletionSlice {
  /** Ids moved to the Trash by the last deletion, for the deletion notice. */
  deletion: DeletionResult | null;
}

/** The online meeting attached to, and the meeting of the service the user is in. */
export interface AttachSlice {
  attach: AttachState | null;
  tavelleMeeting: MeetingHint | null;
}

/** What is worked out again after every change, from the state and the controller's parts. */
export interface DerivedSlice {
  /** Phase "live", or an attach that connects, waits or is attached. */
  active: boolean;
  online: boolean;
  /** Sections with a stored recording (from the save queue). */
  audioSections: string[];
  /** The session ranges each stored recording holds. */
  audioRanges: Record<string, Range[]>;
  /** By section: changes whenever this page stored a new recording of it (what was loaded is out of date). */
  audioRevisions: Record<string, number>;
  /** Sections the session lists a recording of that the vault does not give (removed by hand, unreadable). */
  missingAudio: string[];
  saveFailures: SaveFailureView[];
  folderBlock: string | null;
  partialSpeakers: { mic: string | null; sys: string | null };
  textGoesTo: TextNotice[];
}

/**
 * Everything the views read: each slice has one owner that alone writes it; the running
 * section jobs of the held session come from the jobs.
 */
export type ControllerState = SessionSlice & AppSlice & LiveSlice & ExportSlice & VoiceSlice & ShareSlice & DeletionSlice & AttachSlice & DerivedSlice & JobsView;

export interface DeletionResult {
  what: 'session' | 'recording';
  deleted: string[];
  failures: string[];
  /** Until when (epoch ms) the deletion can be taken back from the Trash. */
  undoUntil?: number;
  /** The sessions whose deletion was taken back. */
  undone?: string[];
}
