// The session document: the whole state of one session, kept by the interface and stored
// by the vault beside the note as the sidecar JSON.

export type Phase = 'live' | 'done';
export type Mode = 'call' | 'room';
export type Channel = 'mic' | 'sys';
export type TurnChannel = 'mic' | 'sys' | 'mono';
export type EntrySrc = 'mic' | 'sys' | 'room' | 'seed' | 'refine' | 'redo';
export type AudioFormat = 'm4a' | 'wav';

export interface Speaker {
  id: string;
  name: string;
  seed: number;
  auto?: true;
  channel?: TurnChannel;
}

export interface Word {
  w: string;
  /** Start on the session clock, seconds. */
  t: number;
}

export interface Entry {
  id: number;
  speakerId: string;
  text: string;
  at: number;
  src?: EntrySrc;
  words?: Word[];
  ch?: Channel;
  diar?: string;
  edited?: true;
}

export interface Action {
  text: string;
  done: boolean;
  /**
   * The state another app wrote in the action's open box instead of a blank ("/" begun, "-"
   * dropped, ">" moved on …), written back while the action stays open.
   */
  mark?: string;
}

export interface Summary {
  text: string;
  actions: Action[];
  engine?: string;
  names?: string[];
  edited?: true;
}

export interface Section {
  id: string;
  title: string;
  kind?: string;
  prompt?: string;
  entries: Entry[];
  summary?: Summary;
}

export interface Segment {
  from: number;
  to: number | null;
  sectionId: string;
  speakerId: string;
  tapped: boolean;
}

export interface Level {
  t: number;
  v: number;
  src: Channel;
}

export interface Range {
  from: number;
  to: number;
}

export interface Turn {
  start: number;
  end: number;
  voice: string;
  channel: TurnChannel;
}

export interface Suggestion {
  speakerId: string;
  name: string;
}

export interface Refinement {
  results: string;
  turns: Turn[];
  turnsFrom: string;
  voices: Record<string, string[]>;
  suggestions?: Record<string, Suggestion>;
  oldSummaries?: string[];
}

export interface SessionDoc {
  id: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  phase: Phase;
  elapsed: number;
  mode: Mode;
  lang: string;
  speakers: Speaker[];
  sections: Section[];
  segments: Segment[];
  activity: Level[];
  /** Sections with a stored recording, in the order they were stored. */
  audio: string[];
  /** Format of the first stored recording. */
  audioFormat?: AudioFormat;
  /**
   * Format of each section's recording as the vault stored it last. The vault converts
   * each recording on its own and may fall back to WAV for one section only, so the note
   * links every section by its own format. Stored only for sections whose format differs
   * from `audioFormat`.
   */
  audioFormats?: Record<string, AudioFormat>;
  audioRanges?: Record<string, Range[]>;
  attached?: true;
  voicesNamed?: true;
  refinement?: Refinement;
  recordingDeleted?: string;
  /**
   * Properties of the note's front matter that the Ossler does not write itself (tags, links
   * a vault app or the user added), as YAML text; written back with every note.
   */
  properties?: string;
  /** The vault's revision counter; never written by the interface. */
  rev?: number;
}

export const ACTIVITY_STORED = 8000;
export const ACTIVITY_KEPT = 20000;
