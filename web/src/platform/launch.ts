import { webAddress } from './addresses';
import type { PlatformBridge } from './bridge';
import { localAddresses, type LocalAddressStore } from './local-addresses';
import { Store } from './store';
import type { LaunchRecord, LocalAddressKey } from './types';

export type LaunchField = keyof LaunchRecord;

/** Launch variable behind each field. */
export const LAUNCH_VARIABLES: Record<LaunchField, string> = {
  accountUrl: 'TAVELLE_OSSLER_ACCOUNT_URL',
  serviceUrl: 'TAVELLE_OSSLER_SERVICE_URL',
  vaultDir: 'TAVELLE_OSSLER_VAULT_DIR',
  dataDir: 'TAVELLE_OSSLER_DATA_DIR',
};

/** The addresses the user may set that a launch variable can fix, and the field that fixes each. */
export const ADDRESS_FIELDS: Partial<Record<LocalAddressKey, LaunchField>> = {
  authUrl: 'accountUrl',
  serviceUrl: 'serviceUrl',
};

const NONE: LaunchRecord = { accountUrl: null, serviceUrl: null, vaultDir: null, dataDir: null };

/** Trimmed, without a trailing "/", null when empty or not a string. */
export function cleanAddress(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const t = v.trim().replace(/\/+$/, '');
  return t ? t : null;
}

/**
 * The launch overrides, read once at start from `launch_settings`, over the
 * addresses the user set (which the program keeps, see local-addresses.ts):
 * a launch value wins.
 */
export class LaunchOverrides {
  readonly store = new Store<LaunchRecord>(NONE);

  constructor(private readonly local: Pick<LocalAddressStore, 'read' | 'load'> = localAddresses) {}

  /** Reads the launch record and the addresses the user set. */
  async load(bridge: Pick<PlatformBridge, 'launchSettings' | 'mode' | 'localAddressesGet' | 'localAddressesSet'>): Promise<LaunchRecord> {
    const [r] = await Promise.all([bridge.launchSettings(), this.local.load(bridge)]);
    const rec: LaunchRecord = r
      ? { accountUrl: cleanAddress(r.accountUrl), serviceUrl: cleanAddress(r.serviceUrl), vaultDir: cleanAddress(r.vaultDir), dataDir: cleanAddress(r.dataDir) }
      : NONE;
    this.store.set(rec);
    return rec;
  }

  current(): LaunchRecord {
    return this.store.get();
  }

  /** The account address: the launch value, else the one the user set, in its one reading (null when not a plain web address). */
  accountUrl(): string | null {
    return webAddress(this.current().accountUrl ?? (this.local.read('authUrl') || null));
  }

  /** The meeting-service address: the launch value, else the one the user set, in its one reading as above. */
  serviceUrl(): string | null {
    return webAddress(this.current().serviceUrl ?? (this.local.read('serviceUrl') || null));
  }

  /** When the launch fixes an address the user could set: its value and variable. */
  fixed(key: LocalAddressKey): { value: string; variable: string } | null {
    const field = ADDRESS_FIELDS[key];
    return field ? this.fixedField(field) : null;
  }

  fixedField(field: LaunchField): { value: string; variable: string } | null {
    const value = this.current()[field];
    return value ? { value, variable: LAUNCH_VARIABLES[field] } : null;
  }
}

export const launchOverrides = new LaunchOverrides();
