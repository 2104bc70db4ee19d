// What the controller's parts (section jobs, attach, share, deletion) reach of its core.

import type { PlatformBridge } from '../../platform/bridge';
import type { IdCounter } from '../ids';
import type { Cut, SaveQueue } from '../save/queue';
import type { SessionDoc, Word, EntrySrc } from '../doc/types';
import type { HearingTracker } from '../live/hearing';
import type { SectionAudio } from '../recorder/cuts';
import type { RefineSettings } from '../transcript/refineSettings';
import type { OwnerIdentity } from '../voices/owner';
import type { SessionAccess, Transform } from './access';
import type { SessionClock } from './clock';
import type { Disclose } from '../summary/disclosure';
import type { SessionJobs } from './jobs';
import type { LinePlace } from './live';
import type { Dialogs, PipelinePort } from './ports';
import type { ShareSlot } from './share';
import type { ControllerState, MeetingHint } from './types';

/** A patch of slice `S` that names no field outside it (checked for variables too, not just literals). */
export type SlicePatch<S, P> = P & { [K in Exclude<keyof P, keyof S>]: never };

/** How the one owner of a slice of the controller's state writes it; no other part gets it. */
export interface SliceWriter<S> {
  set<P extends Partial<S>>(patch: SlicePatch<S, P>): void;
}

export interface Core {
  readonly bridge: PlatformBridge;
  readonly queue: SaveQueue;
  readonly access: SessionAccess;
  readonly jobs: SessionJobs;
  readonly disclose: Disclose;
  summaryPlan(): Promise<{ recipients: string[]; revision: string }>;
  readonly clock: SessionClock;
  readonly hearing: HearingTracker;
  readonly dialogs: Dialogs;
  readonly inDesktopShell: boolean;
  pipeline(): PipelinePort;
  st(): ControllerState;
  /** Something the views work out of a part (not of the state) changed: they read it again. */
  changed(): void;
  /** The held session's id: phase "live" or "done" and not being deleted. */
  heldId(): string | null;
  buildDoc(): SessionDoc | null;
  /** Hands the held document to the queue and saves it (failures are the queue's). */
  saveHeld(): Promise<void>;
  /** Applies a transform to the held session through the session access. */
  commitHeld(transform: Transform): Promise<SessionDoc | null>;
  wall(): number;
  log(line: string): void;
  wait(ms: number): Promise<void>;
  nextId(): number;
  owner(): OwnerIdentity;
  locale(): string;
  refineSettings(): RefineSettings;
  midMeetingWords(): boolean;
  /** The recorder of the held session when one is kept. */
  keptRecorder(): SectionAudio | null;
  /** The cut of a section remembered at the meeting's end for its refine (taken once). */
  takeEndCut(section: string): Cut | null;
  decode(bytes: Uint8Array): Promise<Float32Array[]>;
  appendEntry(section: string, speaker: string, text: string, at: number, src?: EntrySrc, words?: Word[], lineAt?: number): LinePlace | null;
  raiseList(): void;
  readonly ids: IdCounter;
  isAttachedMeeting(): boolean;
  /** After a voice change: the picked and remembered speakers follow those that moved (merged or renamed) and forget one that is gone. */
  followSpeakers(moved?: Map<string, string>): void;
  /** Closes the voices panel and the "someone else" dialog. */
  closePanels(): void;
  /** The live share, which the edits and the section work tell what changed. */
  readonly sharing: Pick<ShareSlot, 'mirrorEntryText' | 'mirrorSummary' | 'changed' | 'push'>;
  /** The summons poll found the user in a meeting of the service (or no longer). */
  meetingDetected(hint: MeetingHint | null): void;
}
