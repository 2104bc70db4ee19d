// What the settings panes reach: the bridge, the session controller, the page
// stores and the settings' own stores. The shell provides it; tests give fakes.

import { createContext, useContext, useEffect, useRef, useState } from 'react';
import type { MachineSource, AppController, SpeechModelSource } from '../../session/controller/app';
import type { PlatformBridge } from '../../platform/bridge';
import type { DeploymentStore } from '../../platform/deployment';
import type { LaunchOverrides } from '../../platform/launch';
import type { OwnerNameStore } from '../../stores';
import type { SettingsServices } from './services';

/** The agent identity that meetings see: its public part, made on first use, and forgetting it. */
export interface AgentIdentitySource {
  publicIdentity(): string | null;
  identity(): Promise<{ identity: string }>;
  forget(): Promise<void>;
  subscribe(listener: () => void): () => void;
  /** What the keyring tells without asking anybody; null when the back end cannot tell. */
  peek(): Promise<{ state: 'none' | 'locked' | 'ready'; identity: string | null; declined: boolean } | null>;
}

export interface SettingsEnv extends SettingsServices {
  bridge: PlatformBridge;
  controller: AppController;
  speechModel: SpeechModelSource & { remove?(): Promise<void> };
  machine: MachineSource;
  owner: Pick<OwnerNameStore, 'storedName' | 'setName' | 'subscribe'>;
  launch: Pick<LaunchOverrides, 'current' | 'fixed' | 'fixedField' | 'serviceUrl'>;
  deployment: Pick<DeploymentStore, 'current' | 'subscribe' | 'store'>;
  confirm(q: { title: string; lede?: string; label: string; tone?: 'danger' | 'primary' }): Promise<boolean>;
  /** Opens another settings section. */
  openSection(section: string): void;
  identity?: AgentIdentitySource;
}

export const SettingsEnvContext = createContext<SettingsEnv | null>(null);

export function useSettings(): SettingsEnv {
  const env = useContext(SettingsEnvContext);
  if (!env) throw new Error('useSettings outside the settings shell');
  return env;
}

export const SAVED_MS = 1800;

/** A "Saved" mark that shows for 1,800 ms after each mark(). */
export function useSavedMark(): [boolean, () => void] {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const mark = () => {
    if (timer.current) clearTimeout(timer.current);
    setShown(true);
    timer.current = setTimeout(() => setShown(false), SAVED_MS);
  };
  return [shown, mark];
}

export { errorText } from '../../platform/error-text';
