// What the application root and its pages use of the session controller.
// The controller owns the session the user works on (prepared, live or
// ended); the root creates it once and hands it to every page.
import type { Readable } from '../../kit/use-store';
import type { MachineProfile, ModelStatus, UpdateStatus } from '../../platform/types';
import type { Section, SessionDoc } from '../doc/types';
import type { ControllerState } from './types';

export type { AttachPhase, AttachState, Hearing, MeetingHint, SaveFailureView, TextNotice } from './types';

/** The session part of the menubar snapshot, read every 500 ms. */
export interface MenubarNow {
  /** Waiting for an adjourned meeting to continue. */
  reopenWait: boolean;
  reopenTitle: string;
  /** The session the attach belongs to. */
  attachSession: string | null;
  heard: string[];
  /** Wall-clock time (ms) of the last transcript line. */
  lastLineAt: number | null;
  speaking: boolean;
}

/** What the root and its pages read of the controller's state. */
export type ControllerFacts = Pick<
  ControllerState,
  | 'phase'
  | 'active'
  | 'sessionId'
  | 'title'
  | 'sections'
  | 'currentSection'
  | 'speakers'
  | 'lang'
  | 'formatId'
  | 'attach'
  | 'listening'
  | 'summarizing'
  | 'saveFailures'
  | 'retrying'
  | 'textGoesTo'
  | 'engine'
  | 'recordingDeleted'
  | 'audioSections'
  | 'vaultDir'
  | 'vaultProblem'
  | 'folderBlock'
  | 'listVersion'
  | 'tavelleMeeting'
>;

export interface RestartGate {
  /** Why an update restart is refused now, or null. */
  readonly block: string | null;
  /** Settles what is pending; answers a block reason or null. */
  prepare(): Promise<string | null>;
}

export interface AppController {
  readonly facts: Readable<ControllerFacts>;
  readonly restartGate: RestartGate;

  /** A stored session for reading; the pending copy when a save waits. Does not hold it. */
  readSession(id: string): Promise<SessionDoc | null>;
  /** Loads and holds a stored session; `stillWanted` is checked after the load. */
  openSession(id: string, stillWanted?: () => boolean): Promise<boolean>;
  closeSession(): void;
  /** To preparation with a fresh document; false while a session is active. */
  newMeeting(): boolean;
  /** From preparation to live. */
  begin(): void;
  /** The confirmed end ("End meeting"). */
  endSession(): Promise<void>;
  /** The end itself. */
  endMeeting(): Promise<void>;
  /** The answer to the menubar's close act. */
  closeWindow(): Promise<void>;
  menubarNow(now: number): MenubarNow;
  retrySaves(): Promise<void>;
  /** The notices drawn on screen. */
  textShown(keys: string[]): void;
  setSessionPageShown(shown: boolean): void;
  refreshEngine(): Promise<void>;
  /** Reads again whether the session folder can be used. */
  checkVault(): Promise<void>;
  moveVault(dir: string): Promise<string>;

  setTitle(title: string): void;
  setFormatId(id: string): void;
  setSections(next: Section[] | ((prev: Section[]) => Section[])): void;
  addSpeaker(name: string): void;
  removeSpeaker(id: string): void;
  setLang(lang: string): void;

  /** Answers the error text shown for a refused or failed attach, or null. */
  attachToMeeting(link: string): Promise<string | null | void>;
  attachToTavelleMeeting(): Promise<string | null | void>;
  detachFromMeeting(opts: { leave: boolean }): Promise<void>;
  clearAttach(): void;
  /** The improve-transcript pipeline works on this session. */
  pipelineRunningFor(id: string): boolean;
  /** Saves the summary settings, then sends one small test summary. */
  testSummarizerSetting?(save: () => Promise<void>): Promise<SummarizerTestOutcome>;
}

/** How a test of the summary settings went. */
export interface SummarizerTestOutcome {
  outcome: string;
  engine?: string;
  error?: string;
}

/** Download state of the speech model as the model store keeps it. */
export interface SpeechModelState {
  status: ModelStatus | null;
  error: string | null;
}

export interface SpeechModelSource extends Readable<SpeechModelState> {
  download(): Promise<void>;
  refresh(): Promise<void>;
}

export interface MachineSource extends Readable<MachineProfile | null> {
  refresh(): Promise<void>;
}

/** A plugin download in progress, for the status chip. */
export interface PluginDownload {
  label: string;
  pct: number;
}

export interface UpdateSource extends Readable<UpdateStatus | null> {
  refresh(): Promise<void>;
  /** Runs the update restart behind the gate; answers the refusal or null. */
  restart(prepare: () => Promise<string | null>): Promise<string | null>;
}
