import { createContext, useContext } from 'react';
import type { Readable } from '../kit/use-store';
import type { PlatformBridge } from '../platform/bridge';
import type { MachineSource, PluginDownload, AppController, SpeechModelSource, UpdateSource } from './controller';
import type { LiveClaim } from './liveClaim';
import type { MenubarSync } from './menubar';
import type { AppNavigation } from './navigation';
import type { AppParts } from './slots';

/** What every page of the root reaches: the bridge, the controller, the navigation, the shared stores and the registered parts. */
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
