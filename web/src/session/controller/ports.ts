// The pieces the controller works with that live elsewhere: the question dialogs, the
// improve-transcript pipeline, the online-meeting attach, the summons poll and the live
// share. Each is an interface here so the controller runs (and is tested) without them;
// the application root hands in the real ones.

import type { ChooseQuestion, ConfirmQuestion } from '../../kit/ask';
import type { RefineJobStatus, RefineStartRequest, PluginListResponse, SummaryLine, SummaryOut } from '../../platform/types';
import type { TranscribeFn } from '../bridge';
import type { Cut } from '../save/queue';
import type { Section, SessionDoc, Summary } from '../doc/types';
import type { Windower } from '../live/segmenter';
import type { RefineRecord } from '../refine/record';
import type { MeetingHint } from './types';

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

export interface MidMeetingWordsRequest {
  session: string;
  section: string;
  ranges: Cut['ranges'];
  lang: string;
  attached: boolean;
  /** Settles when the cut was stored. */
  stored: Promise<unknown>;
  /** The cut's stored generation; null when it was not stored. */
  generation: () => number | null;
}

/** What the pipeline is given by the controller. */
export interface PipelineDeps {
  listPlugins(): Promise<PluginListResponse | null>;
  refineStart(req: RefineStartRequest): Promise<string>;
  refineStatus(jobId: string): Promise<RefineJobStatus>;
  refineCancel(jobId: string): Promise<void>;
  readSession(id: string): Promise<SessionDoc | null>;
  commitSession(id: string, transform: (doc: SessionDoc) => SessionDoc | null): Promise<SessionDoc | null>;
  loadRefine(id: string): Promise<string | null>;
  saveRefine(id: string, data: string): Promise<void>;
  summarizeSection(section: Section, doc: SessionDoc, plan: string, signal?: AbortSignal): Promise<Pick<Summary, 'text' | 'actions' | 'engine'> | null>;
  autoSummarize(): boolean;
  summaryPlan(): Promise<{ recipients: string[]; revision: string }>;
  disclose(session: string | null, recipients: string[], options?: { cancel?: () => void }): { shown: Promise<boolean>; close: () => void };
  sectionJobsDone(session: string): Promise<void>;
  midMeetingWordsEnabled(): boolean;
  audioGenerations(id: string): Record<string, number>;
  nextEntryId(): number;
  onPipelineFinished(id: string, unnamedVoicesLeft: boolean): void;
  onChange(): void;
}

/** The improve-transcript pipeline as the controller drives it. */
export interface PipelinePort {
  startPipeline(session: string, options?: PipelineOptions): Promise<unknown> | void;
  startMidMeetingWords(request: MidMeetingWordsRequest): void;
  cancel(session: string): void;
  /** Stops every job, saves what it can; true when every record is on disk. */
  saveAndCancelAll(): Promise<boolean>;
  discardUnsaved(): void;
  /** A run goes for this session. */
  isRunning(session: string): boolean;
  /** Any run or voice job goes. */
  isBusy(): boolean;
  /** The pipeline works on this session in any way (run, mid-meeting job, pending save). */
  worksOn(session: string): boolean;
  /** Records not on disk yet. */
  unsaved(): boolean;
  /** Work that a quit would lose. */
  holdsWork(): boolean;
  forget(session: string): void;
  sectionRevision(session: string, section: string): number;
  claimSection(session: string, section: string, revision: number): boolean;
  recordOf(session: string): RefineRecord | null;
  /** The session now on screen (null for none). */
  showSession(session: string | null): void;
  stateOf?(session: string): unknown;
  subscribe?(listener: () => void): () => void;
}

/** A pipeline that never runs; stands in until the real one is registered. */
export const idlePipeline: PipelinePort = {
  startPipeline: () => undefined,
  startMidMeetingWords: () => undefined,
  cancel: () => undefined,
  saveAndCancelAll: async () => true,
  discardUnsaved: () => undefined,
  isRunning: () => false,
  isBusy: () => false,
  worksOn: () => false,
  unsaved: () => false,
  holdsWork: () => false,
  forget: () => undefined,
  sectionRevision: () => 0,
  claimSection: () => true,
  recordOf: () => null,
  showSession: () => undefined,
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
  audio(identity: string, samples: Int16Array, rate: number): void;
  notice(text: string, kind?: string): void;
  voice(speakerId: string, identity: string): void;
  hearing(state: string): void;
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
  readyAgents(): Promise<string[]>;
  join(summon: Summon, service: string): Promise<void>;
  attach(summon: Summon): Promise<string | null>;
  /** The meeting the poll found the user in, or null. */
  meeting(hint: MeetingHint | null): void;
}

export interface SummonsPoll {
  start(): void;
  stop(): void;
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

export interface ShareConnection {
  writeMeta(meta: ShareMeta): void;
  writeDoc(doc: SessionDoc): void;
  writeEntryText(sectionId: string, entryId: number, text: string): void;
  peers(): number;
  onPeers(listener: () => void): () => void;
  onEdits(listener: (edits: ShareEdit[]) => void): () => void;
  destroy(): void;
}

export interface SharePort {
  newRoomId(): string;
  connect(room: string, who: { name: string; role: 'host' }): Promise<ShareConnection>;
  /** The share link of a room. */
  link(room: string): string;
}

// ---- other page pieces -----------------------------------------------------------------

export interface SummaryCall {
  (title: string, prompt: string | null, lines: SummaryLine[], opts: { plan: string; signal?: AbortSignal }): Promise<SummaryOut>;
}

export type { TranscribeFn };
