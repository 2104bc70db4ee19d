import { createContext, useContext, type ComponentType } from 'react';
import type { Readable } from '../kit/use-store';
import type { PlatformBridge } from '../platform/bridge';
import type { EngineStatus, VaultMeta } from '../platform/types';
import type { SessionDoc } from '../session/doc/types';
import type { MachineSource, PluginDownload, AppController, SpeechModelSource, UpdateSource } from '../session/controller/app';
import type { LiveClaim } from './liveClaim';
import type { MenubarSync } from './menubar';
import type { AppNavigation } from './navigation';
import type { SettingsSection } from './navigator';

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

/** What the frame mounts from the pages; the root hands the real ones down, a test what it needs. */
export interface AppParts {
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

/** What every page of the root reaches: the bridge, the controller, the navigation, the shared stores and the parts drawn from the pages. */
export interface AppServices {
  bridge: PlatformBridge;
  controller: AppController;
  navigation: AppNavigation;
  speechModel: SpeechModelSource;
  machine: MachineSource;
  updates: UpdateSource;
  pluginDownload: Readable<PluginDownload | null>;
  /** Inside the desktop window: the menu-bar snapshots. */
  menubar?: MenubarSync | null;
  /** The program's one live meeting as this page takes part in it (absent in tests that need none). */
  live?: LiveClaim | null;
  parts: AppParts;
}

export const AppContext = createContext<AppServices | null>(null);

export function useApp(): AppServices {
  const s = useContext(AppContext);
  if (!s) throw new Error('useApp outside the application root');
  return s;
}
