import { webAddress } from './addresses';
import type { PlatformBridge } from './bridge';
import { Store } from './store';
import type { LaunchRecord } from './types';

export type LaunchField = keyof LaunchRecord;

/** Launch variable behind each field. */
export const LAUNCH_VARIABLES: Record<LaunchField, string> = {
  accountUrl: 'TAVELLE_OSSLER_ACCOUNT_URL',
  serviceUrl: 'TAVELLE_OSSLER_SERVICE_URL',
  vaultDir: 'TAVELLE_OSSLER_VAULT_DIR',
  dataDir: 'TAVELLE_OSSLER_DATA_DIR',
};

/** Web-storage keys of the local address overrides and the field that fixes each. */
export const STORAGE_KEY_FIELDS: Record<string, LaunchField> = {
  'tavelle-auth-url': 'accountUrl',
  'tavelle-service-url': 'serviceUrl',
};

const NONE: LaunchRecord = { accountUrl: null, serviceUrl: null, vaultDir: null, dataDir: null };

/** Trimmed, without a trailing "/", null when empty or not a string. */
export function cleanAddress(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const t = v.trim().replace(/\/+$/, '');
  return t ? t : null;
}

function readStorage(storage: Storage | null, key: string): string | null {
  try {
    return cleanAddress(storage?.getItem(key));
  } catch {
    // Storage the page may not use (private mode, blocked cookies): no stored address.
    return null;
  }
}

/** The launch overrides, read once at start from `launch_settings`. */
export class LaunchOverrides {
  readonly store = new Store<LaunchRecord>(NONE);

  constructor(private readonly storage: Storage | null = safeLocalStorage()) {}

  async load(bridge: Pick<PlatformBridge, 'launchSettings'>): Promise<LaunchRecord> {
    const r = await bridge.launchSettings();
    const rec: LaunchRecord = r
      ? { accountUrl: cleanAddress(r.accountUrl), serviceUrl: cleanAddress(r.serviceUrl), vaultDir: cleanAddress(r.vaultDir), dataDir: cleanAddress(r.dataDir) }
      : NONE;
    this.store.set(rec);
    return rec;
  }

  current(): LaunchRecord {
    return this.store.get();
  }

  /** The account address: the launch value, else the local override, in its one reading (null when not a plain web address). */
  accountUrl(): string | null {
    return webAddress(this.current().accountUrl ?? readStorage(this.storage, 'tavelle-auth-url'));
  }

  /** The meeting-service address: the launch value, else the local override, in its one reading as above. */
  serviceUrl(): string | null {
    return webAddress(this.current().serviceUrl ?? readStorage(this.storage, 'tavelle-service-url'));
  }

  /** When the launch fixes the field that a storage key stands for: its value and variable. */
  fixed(storageKey: string): { value: string; variable: string } | null {
    const field = STORAGE_KEY_FIELDS[storageKey];
    return field ? this.fixedField(field) : null;
  }

  fixedField(field: LaunchField): { value: string; variable: string } | null {
    const value = this.current()[field];
    return value ? { value, variable: LAUNCH_VARIABLES[field] } : null;
  }
}

export function safeLocalStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    // Storage the page may not use: nothing is stored.
    return null;
  }
}

export const launchOverrides = new LaunchOverrides();
