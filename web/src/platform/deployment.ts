import { logFailure } from './log';
import type { PlatformBridge } from './bridge';
import { BUILT_IN } from './build-settings';
import { SHELL_HTTP_ORIGIN } from './shell';
import { Store } from './store';
import type { DeploymentRecord } from './types';

export interface ServiceAddresses {
  /** Meeting rooms. */
  meet: string;
  /** Account pages. */
  app: string;
  /** Meeting-service API. */
  service: string;
}

export interface DeploymentState {
  addresses: ServiceAddresses;
  record: DeploymentRecord | null;
}

const LOOPBACK = new Set(['localhost', '127.0.0.1', '::1', '[::1]']);

/** The page's own account origin, or the built-in account pages when the page is local or the shell's own. */
export function pageAccountOrigin(href: string, builtIn = BUILT_IN.accountPages): string {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    // Not an address: the built-in addresses hold.
    return builtIn;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return builtIn;
  if (url.origin === SHELL_HTTP_ORIGIN || LOOPBACK.has(url.hostname)) return builtIn;
  return url.origin;
}

export function baseAddresses(): ServiceAddresses {
  return { meet: BUILT_IN.rooms, app: BUILT_IN.accountPages, service: BUILT_IN.service };
}

/** Addresses from a deployment record: all three when announced, only the account pages otherwise. */
export function resolveAddresses(record: DeploymentRecord | null, base = baseAddresses()): ServiceAddresses {
  if (!record) return base;
  if (record.announced === true) return { meet: record.room, app: record.accountPages, service: record.service };
  return { ...base, app: record.accountPages };
}

/** A link into the account pages. */
export function accountLink(app: string, path: string): string {
  return app.replace(/\/+$/, '') + path;
}

/** Which service addresses the interface uses. */
export class DeploymentStore {
  readonly store = new Store<DeploymentState>({ addresses: baseAddresses(), record: null });
  private reads = 0;
  /** The number of the read whose record is in use. */
  private applied = 0;

  /**
   * Reads the deployment record; on failure the current addresses stay. Reads may answer out
   * of order (each can wait for the account server): an older answer never replaces a newer one.
   */
  async refresh(bridge: Pick<PlatformBridge, 'deploymentGet'>): Promise<DeploymentState> {
    const n = ++this.reads;
    try {
      const record = await bridge.deploymentGet();
      if (n > this.applied) {
        this.applied = n;
        this.store.set({ record, addresses: resolveAddresses(record) });
      }
    } catch (err) {
      logFailure('reading the deployment record; the current addresses stay', err);
      /* keep the current addresses */
    }
    return this.store.get();
  }

  current(): ServiceAddresses {
    return this.store.get().addresses;
  }

  subscribe = (l: () => void) => this.store.subscribe(l);
}

export const deploymentStore = new DeploymentStore();
