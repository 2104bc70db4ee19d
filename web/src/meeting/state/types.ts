// The meeting state as the attach keeps it: one immutable record folded from the
// meeting's events, the same way the service folds them.

import { record } from './util';

export type Phase = 'lobby' | 'live' | 'paused' | 'adjourned' | 'ended';
export type RecordingPolicy = 'transcribe' | 'record' | 'record-video';
export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Obj = { [k: string]: unknown };

export interface Actor {
  kind: 'human' | 'agent' | 'system';
  id: string;
}

export interface MeetingEvent {
  id: number;
  type: string;
  topic: string;
  actor: Actor;
  /** Milliseconds on the meeting's clock. */
  at: number;
  payload?: Obj | null;
  content?: { text?: string; words?: { w: string; t?: number; e?: number }[] } | null;
}

export interface Change {
  by: string;
  at: number;
  reason?: string;
}

export interface Pause {
  from: number;
  to: number | null;
}

export interface Capture {
  transcription: 'running' | 'paused';
  recording: 'idle' | 'running' | 'paused' | 'held';
  transcriptionChange: Change | null;
  recordingChange: Change | null;
  policyChange: Change | null;
  transcriptionPauses: Pause[];
  hold: { id: string; at: number; confirmed: boolean } | null;
  capturing: { by?: string; since: number } | null;
}

export interface Tool {
  kind: string;
  id?: string;
  seconds?: number;
  [k: string]: unknown;
}

export interface PathElement {
  id: string;
  sectionId: string;
  title: string;
  kind?: string;
  prompt?: string;
  plannedSeconds?: number;
  tools: Tool[];
  layout?: unknown;
  appearance?: unknown;
  rooms?: unknown;
  spacePlan?: unknown;
}

export interface Timer {
  startedAt: number | null;
  plannedSeconds: number;
  extendedBy: number;
  elapsedMs: number;
  paused?: boolean;
}

export interface Turn {
  seconds: number;
  startedAt: number | null;
  elapsedMs: number;
  count: number;
  paused?: boolean;
}

export interface Consent {
  transcribe?: boolean;
  record?: boolean;
  video?: boolean;
  [k: string]: unknown;
}

export interface Participant {
  id: string;
  kind: 'human' | 'agent';
  name: string;
  role: 'host' | 'moderator' | 'participant' | 'agent';
  connected: boolean;
  room: string;
  userSub?: string;
  avatarUrl?: string;
  tileUrl?: string;
  paint?: number;
  subline?: string;
  window?: unknown;
  contract?: unknown;
  coPresent?: unknown;
  voices?: Record<string, string>;
  audioMode?: 'original';
  removed?: { at: number; by: string; block?: boolean };
  ejected?: boolean;
  admissionEnded?: 'closed' | 'left';
  scopes?: string[];
  requestedScopes?: string[];
  admissionScopes?: string[];
  roleBeforeModerator?: Participant['role'];
  hearing?: string;
  moving?: { to: string; at: number };
  leftOnOwn?: { room: string; walk?: unknown };
  disclosure?: Obj;
  admission?: number;
  answeredUnder?: RecordingPolicy;
  cameraRecordingAccepted?: boolean;
}

export interface Spot {
  x: number;
  y: number;
  step?: number;
}

export interface Room {
  key: string;
  title: string;
  open: boolean;
  door: string;
  place?: { x: number; y: number; r: number; aspect?: number; size?: number };
  enteredAt?: number;
  emptySince: number | null;
  knocks: string[];
  closedBy?: string;
  policy?: string;
}

export interface StepUp {
  id: string;
  participantId: string;
  scopes: string[];
  status: 'pending' | 'granted' | 'refused' | 'expired';
  elementId?: string;
}

export interface MeetingClock {
  beganAt: number | null;
  bankedMs: number;
  runningSince: number | null;
  visit: { elementId: string; bankedMs: number; runningSince: number | null } | null;
  byElement: Record<string, number>;
}

export interface Recorded {
  retentionDays: number | null;
  defaultRetentionDays: number | null;
  segments: Record<string, Obj>;
  renders: Obj[];
  purgeSeq: number;
  purged: Obj | null;
  stale: { sound: boolean; video: boolean };
  kept: boolean | null;
  deletionWarnedFor: unknown;
}

export interface MeetingState {
  sessionId: string;
  revision: number;
  movedAt: number;
  title: string;
  phase: Phase;
  media: 'box' | 'cloud';
  closure: { reason: string; outcome?: string; announcedAt: number; closesAt?: number; by?: string } | null;
  closed: { phase: Phase; reason?: string; by?: string } | null;
  closedAtEpochMs: number | null;
  hostAbsentSince: number | null;
  emptySince: number | null;
  template: unknown;
  createdBy?: Actor;
  openedBy?: unknown;
  reopenedAt?: number;
  startedAtEpochMs: number | null;
  consentPolicy: string;
  recordingPolicy: RecordingPolicy;
  capture: Capture;
  recordingRetention: unknown;
  refiner: unknown;
  recorded: Recorded;
  path: { elements: PathElement[]; activeIndex: number };
  maxParticipants: number | null;
  liveMeetings: unknown;
  timers: Record<string, Timer>;
  ranElements: string[];
  turns: Record<string, Turn>;
  heldPause: { at: number } | null;
  meetingClock: MeetingClock;
  votes: Record<string, { id: string; question?: string; options: string[]; open: boolean; ballots: Record<string, string> }>;
  participants: Record<string, Participant>;
  agentPending: Record<string, Obj>;
  stepUps: StepUp[];
  consent: Record<string, Consent>;
  micRequests: string[];
  offRecord: string[];
  whispers: { id: string; text: string; count: number; dismissed?: boolean; [k: string]: unknown }[];
  prompts: Obj[];
  proposals: Record<string, Obj>;
  suggestions: Record<string, Obj>;
  suggestionSerial: number;
  recording: string[];
  floorRequests: { participantId: string; kind: 'hand' | 'invite'; at: number }[];
  hands: string[];
  chime: { at: number; by: string } | null;
  reactions: { by: string; kind: string; at: number }[];
  screenShareOwnerId: string | null;
  screenShareClaim: unknown;
  screenShareConnection: unknown;
  screenShareRecord: boolean;
  stage: { speakerId: string | null; onStage: string[]; invited: string[]; frontRow: string[] };
  playback: Record<string, Obj>;
  slideshows: Record<string, Obj>;
  language: string;
  roomPolicy: string;
  roomPolicySetBy: string;
  rooms: Record<string, Room>;
  recall: { at: number; by: string; objections: string[] } | null;
  broadcasts: { text: string; at: number; by: string }[];
  pastPartners: Record<string, string[]>;
  chatPolicy: 'everyone' | 'facilitators' | 'off';
  chatPersonal: boolean;
  space: Record<string, Spot>;
  spaceRound: number;
  lastDrawingAt?: number;
  turnedAway?: { people: { key: string; name: string; at: number }[]; more: number };
}

/** The state of a meeting before its first event. */
export function initialState(sessionId: string): MeetingState {
  return {
    sessionId,
    revision: 0,
    movedAt: 0,
    title: '',
    phase: 'lobby',
    media: 'box',
    closure: null,
    closed: null,
    closedAtEpochMs: null,
    hostAbsentSince: null,
    emptySince: null,
    template: null,
    startedAtEpochMs: null,
    consentPolicy: 'open',
    recordingPolicy: 'transcribe',
    capture: {
      transcription: 'running',
      recording: 'idle',
      transcriptionChange: null,
      recordingChange: null,
      policyChange: null,
      transcriptionPauses: [],
      hold: null,
      capturing: null,
    },
    recordingRetention: null,
    refiner: null,
    recorded: {
      retentionDays: null,
      defaultRetentionDays: null,
      segments: record(),
      renders: [],
      purgeSeq: 0,
      purged: null,
      stale: { sound: false, video: false },
      kept: null,
      deletionWarnedFor: null,
    },
    path: { elements: [], activeIndex: -1 },
    maxParticipants: null,
    liveMeetings: null,
    timers: record(),
    ranElements: [],
    turns: record(),
    heldPause: null,
    meetingClock: { beganAt: null, bankedMs: 0, runningSince: null, visit: null, byElement: record() },
    votes: record(),
    participants: record(),
    agentPending: record(),
    stepUps: [],
    consent: record(),
    micRequests: [],
    offRecord: [],
    whispers: [],
    prompts: [],
    proposals: record(),
    suggestions: record(),
    suggestionSerial: 0,
    recording: [],
    floorRequests: [],
    hands: [],
    chime: null,
    reactions: [],
    screenShareOwnerId: null,
    screenShareClaim: null,
    screenShareConnection: null,
    screenShareRecord: false,
    stage: { speakerId: null, onStage: [], invited: [], frontRow: [] },
    playback: record(),
    slideshows: record(),
    language: 'en',
    roomPolicy: 'closed',
    roomPolicySetBy: 'element',
    rooms: record(),
    recall: null,
    broadcasts: [],
    pastPartners: record(),
    chatPolicy: 'everyone',
    chatPersonal: false,
    space: record(),
    spaceRound: 0,
  };
}
