// The pieces the controller works with that live elsewhere: the question dialogs, the
// improve-transcript pipeline, the online-meeting attach, the summons poll and the live
// share. Each is an interface here so the controller runs (and is tested) without them;
// the application root hands in the real ones.

import type { ChooseQuestion, ConfirmQuestion } from '../../kit/ask';
import type { LiveClaimRequest, LiveMeetingRecord, SummaryLine, SummaryOut } from '../../platform/types';
import type { TranscribeFn } from '../bridge';
import type { Section, SessionDoc, Summary } from '../doc/types';
import type { Windower } from '../live/segmenter';
import type { RefineRequest } from '../refine/job';
import type { MidMeetingWords, VoiceJob } from '../refine/pipeline';
import type { RefineRecord } from '../refine/record';
import type { PipelineView } from '../refine/view';
import type { Hearing, MeetingHint } from './types';

export type { MidMeetingWords };

// ---- dialogs ------------------------------------------------------------------------------

export interface Dialogs {
  confirm(q: ConfirmQuestion): Promise<boolean>;
  choose<C extends string>(q: ChooseQuestion<C>): Promise<C | null>;
}

// ---- improve-transcript pipeline ------------------------------------------------------------

export interface PipelineOptions {
  retryStep?: 'words' | 'speakers';
  forceWords?: boolean;
  forceSpeakers?: boolean;
}

/** The improve-transcript pipeline as the controller drives it (the page's `RefinePipeline`). */
export interface PipelinePort {
  startPipeline(session: string, options?: PipelineOptions): Promise<void>;
  startMidMeetingWords(request: MidMeetingWords): Promise<void>;
  startSplit?(session: string, req: RefineRequest): VoiceJob;
  cancel(session: string): void;
  /** Stops every job, saves what it can; true when every record is on disk. */
  saveAndCancelAll(): Promise<boolean>;
  discardUnsaved(): void;
  /** A run goes for this session. */
  isRunning(session: string): boolean;
  /** Anything of the pipeline is in flight. */
  isBusy(): boolean;
  worksOn(session: string): boolean;
  /** Records not on disk yet. */
  unsaved(): boolean;
  holdsWork(): boolean;
  forget(session: string): boolean;
  sectionRevision(session: string, section: string): number;
  claimSection(session: string, section: string, revision: number): boolean;
  recordOf(session: string): RefineRecord | null;
  stateOf(session: string): PipelineView | null;
  /** Restores the view state of the session now on screen from its record. */
  hydrateSession(session: string): Promise<unknown>;
}

/** A pipeline that never runs (tests, pages without the improve tools). */
export const idlePipeline: PipelinePort = {
  startPipeline: async () => undefined,
  startMidMeetingWords: async () => undefined,
  cancel: () => undefined,
  saveAndCancelAll: async () => true,
  discardUnsaved: () => undefined,
  isRunning: () => false,
  isBusy: () => false,
  worksOn: () => false,
  unsaved: () => false,
  holdsWork: () => false,
  forget: () => true,
  sectionRevision: () => 0,
  claimSection: () => true,
  recordOf: () => null,
  stateOf: () => null,
  hydrateSession: async () => null,
};

// ---- online-meeting attach ---------------------------------------------------------------

/** An invite link taken apart: the room origin and the meeting's session id. */
export interface Invite {
  inviteUrl: string;
  roomOrigin: string;
  sessionId: string;
  serviceUrl?: string | null;
}

export interface MeetingDescription {
  /** The meeting's start, epoch milliseconds. */
  start: number;
  title?: string | null;
  sections?: Pick<Section, 'id' | 'title' | 'kind' | 'prompt'>[];
}

export interface RoomWord {
  w: string;
  t0: number;
  t1: number;
}

/** What an attach session reports to the controller. */
export interface AttachSink {
  session(meeting: MeetingDescription): void;
  anchor(start: number): void;
  speaker(s: { id: string; name: string; cursor: number }): void;
  sections(list: Pick<Section, 'id' | 'title' | 'kind' | 'prompt'>[]): void;
  sectionChange(id: string): void;
  entry(e: { cursor: number; sectionId: string; speakerId: string; text: string; at: number; words?: RoomWord[] }): void;
  audio(identity: string, samples: Float32Array | Int16Array, rate: number): void;
  /** Whether the audio of someone in the meeting is kept now (told when it changes). */
  recording(on: boolean): void;
  notice(text: string, kind?: string): void;
  /** A voice is heard now, with the level of its last block. */
  voice(speakerId: string, identity: string, level?: number): void;
  hearing(state: Hearing): void;
  runtimePhase(phase: string): void;
  phase(phase: 'connecting' | 'pending' | 'attached' | 'detached', reason?: string | null, end?: 'adjourned' | 'ended' | 'aborted' | null): void;
}

export interface AttachSessionOptions {
  service: string;
  meetingId: string;
  identity: string;
  token: string | null;
  freshToken: (() => Promise<string | null>) | null;
  media: unknown;
  makeWindower: (o: { now: () => number; onFinal: (text: string, startAt: number, words?: RoomWord[]) => void; onError?: (m: string) => void }) => Windower;
  name: string;
  sink: AttachSink;
}

export interface AttachSessionLike {
  start(): Promise<void>;
  /** Ends the attach; `leave` also leaves the meeting. Settles when detached. */
  detach(options: { leave: boolean }): Promise<void>;
}

/** A change of pairing during an attach aborts it. */
export interface PairingWatch {
  /** A value that changes whenever the pairing changes. */
  current(): unknown;
  subscribe(listener: () => void): () => void;
  /** The account's user token, or null. */
  token(): string | null;
  freshToken?(): Promise<string | null>;
}

export type DoorState = 'ended' | 'adjourned' | 'open';

export interface AttachPort {
  parseInvite(link: string): Invite | null;
  pairing: PairingWatch;
  agentIdentity(): Promise<string>;
  resolveService(invite: Invite): Promise<string>;
  /** Resolves when the service is trusted; rejects (with the shown text) when not. */
  trust(service: string): Promise<void>;
  loadMedia(): Promise<unknown>;
  createSession(options: AttachSessionOptions): AttachSessionLike;
  /** The text shown for a failed attach. */
  errorText(error: unknown): string;
  readDoor(service: string, meetingId: string): Promise<DoorState | null>;
}

// ---- summons ---------------------------------------------------------------------------

export interface Summon {
  sessionId: string;
  roomOrigin: string;
  harness?: string;
  desk?: boolean;
  [k: string]: unknown;
}

/** What the controller gives the summons poll. */
export interface SummonHooks {
  busy(): boolean;
  /** Why this page may not attach now (another page runs the program's meeting), or null. */
  refusal(): string | null;
  readyAgents(): Promise<string[]>;
  join(summon: Summon, service: string): Promise<void>;
  /** Claims the program's meeting and attaches; answers the text of a refusal or failure, or null. */
  attach(summon: Summon): Promise<string | null>;
  /** The meeting the poll found the user in, or null. */
  meeting(hint: MeetingHint | null): void;
}

export interface SummonsPoll {
  start(): void;
  stop(): void;
}

// ---- the program's one live meeting --------------------------------------------------------

/**
 * The window and every browser tab share one microphone and one engine, so the program runs
 * one meeting at a time; the application root hands in its claim on that meeting.
 */
export interface LiveMeetingPort {
  /** The meeting another page runs now, as last read; null for none (or this page's own). */
  elsewhere(): LiveMeetingRecord | null;
  /** Reads again who runs the meeting. */
  refresh(): Promise<unknown>;
  /** Claims the meeting before this page begins one: null when it may, else the meeting another page runs. */
  take(meeting: LiveClaimRequest): Promise<LiveMeetingRecord | null>;
}

// ---- live share ------------------------------------------------------------------------

export interface ShareMeta {
  live: boolean;
  ended: boolean;
  allowEdits: boolean;
  elapsed?: number;
}

/** A participant's change seen in the shared document. */
export type ShareEdit =
  | { kind: 'entry'; sectionId: string; entryId: number; text: string }
  | { kind: 'summary'; sectionId: string; text: string; actions: Summary['actions'] };

/** A host edit of a summary as the share mirrors it. */
export type ShareSummaryEdit =
  | { kind: 'text'; text: string }
  | { kind: 'patch'; index: number; patch: Partial<Summary['actions'][number]> | null }
  | { kind: 'add'; text: string };

export interface ShareConnection {
  writeMeta(meta: ShareMeta): void;
  writeDoc(doc: SessionDoc): void;
  writeEntryText(sectionId: string, entryId: number, text: string): void;
  /** Mirrors a host edit of a summary; `before` is the summary before the edit. */
  mirrorSummary?(sectionId: string, before: Summary | undefined, edit: ShareSummaryEdit): void;
  /** Writes the host's summary of a section (none: no summary) over a participant's change. */
  restoreSummary?(sectionId: string, summary: Summary | undefined): void;
  peers(): number;
  onPeers(listener: () => void): () => void;
  onEdits(listener: (edits: ShareEdit[]) => void): () => void;
  /** The sync server refused the share for good: the connection has stopped. */
  onRejected?(listener: () => void): () => void;
  /** The connection to the sync server was lost (false) or is back (true). */
  onConnection?(listener: (connected: boolean) => void): () => void;
  destroy(): void;
}

/** Why a share did not start: a rejection of `SharePort.connect` carries these fields. */
export interface ShareFailure {
  reason: 'unreachable' | 'refused' | 'noAnswer';
  /** The share asked without a sync token. */
  withoutToken: boolean;
}

export interface SharePort {
  newRoomId(): string;
  /** Resolves once the sync server took the share; rejects (with ShareFailure's fields) when it did not. */
  connect(room: string, who: { name: string; role: 'host' }): Promise<ShareConnection>;
  /** The share link of a room. */
  link(room: string): string;
  /** The host part of the sync server's address, which the share card names. */
  server?(): string;
}

// ---- other page pieces -----------------------------------------------------------------

export interface SummaryCall {
  (title: string, prompt: string | null, lines: SummaryLine[], opts: { plan: string; signal?: AbortSignal }): Promise<SummaryOut>;
}

export type { TranscribeFn };
