// Where pages and pieces built elsewhere mount inside the application root.
// Each module registers its part once at start (see wiring.ts); until it
// does, the root draws a small stand-in.
import type { ComponentType } from 'react';
import type { PlatformBridge } from '../platform/bridge';
import type { VaultMeta } from '../platform/types';
import type { SessionDoc } from '../session/doc/types';
import type { LiveMeetingPort } from '../session/controller/ports';
import type { MachineSource, PluginDownload, AppController, SpeechModelSource, UpdateSource } from './controller';
import type { Readable } from '../kit/use-store';
import type { SettingsSection } from './navigator';
import type { EngineStatus } from '../platform/types';

export interface SessionPageProps {
  controller: AppController;
  /** Opens the Transcripts pane of the settings. */
  onOpenTranscripts(): void;
}

export interface SettingsShellProps {
  section: SettingsSection;
  onSection(section: SettingsSection): void;
  controller: AppController;
  engine: EngineStatus | null;
  vaultDir: string;
  folderBlock: string | null;
}

/** The delete menu of a stored session (a list row or a page head). */
export interface DeleteMenuProps {
  id: string;
  title: string;
  controller: AppController;
  /** The session has a stored recording; the held session's own state answers when absent. */
  hasRecording?: boolean;
  /** What was moved to the Trash. */
  onDeleted(what: 'session' | 'recording'): void;
}

export interface RowMenuProps extends Omit<DeleteMenuProps, 'title'> {
  meta: VaultMeta;
  title: string;
}

export interface AppParts {
  /** The session controller; the root creates it once, with the page's claim on the program's one live meeting. */
  createController?: (bridge: PlatformBridge, live?: LiveMeetingPort) => AppController;
  speechModel?: (bridge: PlatformBridge) => SpeechModelSource;
  machine?: (bridge: PlatformBridge) => MachineSource;
  updates?: (bridge: PlatformBridge) => UpdateSource;
  /** A plugin download in progress, for the status chip. */
  pluginDownload?: (bridge: PlatformBridge) => Readable<PluginDownload | null>;
  /** Hands the pairing record to the back end at start. */
  pushBridge?: (opts: { start: boolean }) => Promise<void>;

  /** The body of a live or ended session. */
  sessionPage?: ComponentType<SessionPageProps>;
  /** The title control of a live or ended session's head. */
  sessionTitle?: ComponentType<{ controller: AppController }>;
  /** The End button of a live session's head. */
  endButton?: ComponentType<{ controller: AppController }>;
  /** The read-only view of a stored session. */
  readingDisplay?: ComponentType<{ doc: SessionDoc }>;
  /** The settings page below its head. */
  settingsShell?: ComponentType<SettingsShellProps>;
  /** The pairing card on home. */
  pairingCard?: ComponentType<{ onSettings(): void }>;
  /** The account link (or pair button) at the end of the top bar. */
  accountLink?: ComponentType<{ onSettings(): void; onHome: boolean }>;
  /** The delete menu of a session row and of the session and reading heads. */
  deleteMenu?: ComponentType<DeleteMenuProps>;
  /** The notice after a deletion; the "recording deleted" note. */
  deletionNotice?: ComponentType<{ controller: AppController }>;
  recordingDeletedNote?: ComponentType<{ controller: AppController }>;
  /** The offer of better transcripts (words model and speaker separator), on home and the session document. */
  pluginOffer?: ComponentType<{ onOpenSettings?: () => void }>;
  /** The update restart banner. */
  updateBanner?: ComponentType<{ controller: AppController }>;
}

let parts: AppParts = {};

/** Registers parts; later registrations of the same part win. */
export function registerParts(more: AppParts): void {
  parts = { ...parts, ...more };
}

export function appParts(): AppParts {
  return parts;
}

/** For tests: forget every registration. */
export function resetParts(): void {
  parts = {};
}
