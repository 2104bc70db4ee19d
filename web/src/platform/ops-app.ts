import { translate } from '../i18n/translate';
import { logFailure } from './log';
import type { BridgeCore } from './core';
import { bodyError, noAnswer } from './errors';
import { readJson } from './http';
import type {
  BridgeRecord,
  DeploymentRecord,
  LaunchRecord,
  LocalAddressKey,
  LocalAddresses,
  McpStatus,
  ServicesConfig,
  StoredPairing,
  UpdateStatus,
} from './types';

/** Offers text as a file download in an ordinary browser. */
export function downloadText(win: Window, filename: string, content: string, type: string): void {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const a = win.document.createElement('a');
  a.href = url;
  a.download = filename;
  a.rel = 'noopener';
  a.style.display = 'none';
  win.document.body.appendChild(a);
  a.click();
  a.remove();
  win.setTimeout(() => URL.revokeObjectURL(url), 0);
}

export const LOCAL_ADDRESS_KEYS: readonly LocalAddressKey[] = ['authUrl', 'serviceUrl', 'syncUrl', 'shareBase'];

function addressesOf(v: unknown): LocalAddresses | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  const out = {} as LocalAddresses;
  for (const k of LOCAL_ADDRESS_KEYS) out[k] = typeof r[k] === 'string' && r[k] ? (r[k] as string) : null;
  return out;
}

function launchOf(v: unknown): LaunchRecord | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const s = (x: unknown) => (typeof x === 'string' ? x : null);
  return { accountUrl: s(r.accountUrl), serviceUrl: s(r.serviceUrl), vaultDir: s(r.vaultDir), dataDir: s(r.dataDir) };
}

export function appOps(core: BridgeCore) {
  const { mode } = core;
  const desktop = mode === 'desktop';
  const hosted = mode === 'hosted';
  /** Runs a call nobody waits for; its failure goes to the log. */
  const quiet = async (what: string, p: () => Promise<unknown>) => {
    try {
      await p();
    } catch (err) {
      logFailure(what, err);
    }
  };
  /** A read whose failure goes to the log and answers `fallback`. */
  const logged = async <T>(what: string, fallback: T, read: () => Promise<T>): Promise<T> => {
    try {
      return await read();
    } catch (err) {
      logFailure(what, err);
      return fallback;
    }
  };

  return {
    /**
     * Saves a note as a Markdown file: the saved path, or null when the user
     * cancelled; in an ordinary browser the text is downloaded and the answer is "".
     */
    async exportNote(filename: string, content: string): Promise<string | null> {
      if (desktop) return core.invokeOrThrow<string | null>('export_markdown', { filename, content });
      if (hosted) {
        const r = await core.fetchJson<{ path?: unknown }>('/api/export-markdown', {
          method: 'POST',
          json: { filename, content },
        });
        return typeof r.path === 'string' ? r.path : null;
      }
      downloadText(core.win, filename, content, 'text/markdown');
      return '';
    },

    async openInBrowser(): Promise<void> {
      if (desktop) await core.invokeOrThrow('open_in_browser');
    },

    async twinPort(): Promise<number | null> {
      if (!desktop) return null;
      return logged("reading the twin's port", null, async () => {
        const p = await core.invokeOrThrow<unknown>('twin_port');
        return typeof p === 'number' ? p : null;
      });
    },

    /** The launch overrides; null when they cannot be read. */
    async launchSettings(): Promise<LaunchRecord | null> {
      return logged('reading the launch settings', null, async () =>
        launchOf(
          desktop
            ? await core.invokeOrThrow('launch_settings')
            : await core.fetchJson('/api/launch', { timeoutMs: 2000 }),
        ),
      );
    },

    /** The addresses the user set, as the program keeps them; null when they cannot be read. */
    async localAddressesGet(): Promise<LocalAddresses | null> {
      return logged('reading the addresses you set', null, async () => {
        const r = desktop ? await core.invokeOrThrow('local_addresses_get') : await core.fetchJson('/api/local-addresses', { timeoutMs: 5000 });
        const out = addressesOf(r);
        if (!out) throw new Error(noAnswer());
        return out;
      });
    },

    /** Stores one address (an empty value removes it); a refusal fails with the program's text. */
    async localAddressesSet(key: LocalAddressKey, value: string): Promise<void> {
      if (desktop) await core.invokeOrThrow('local_addresses_set', { key, value });
      // The page writes them one after the other: one that never ended would hold back the rest.
      else await core.fetchJson('/api/local-addresses', { method: 'PUT', json: { key, value }, timeoutMs: 5000 });
    },

    /**
     * The page's own values as the program keeps them for the browser view
     * (the window keeps its own: null there); null when they cannot be read.
     */
    async pageValuesGet(): Promise<Record<string, string> | null> {
      if (desktop) return null;
      return logged('reading the page settings', null, async () => {
        const r = await core.fetchJson<unknown>('/api/page-values', { timeoutMs: 5000 });
        if (!r || typeof r !== 'object' || Array.isArray(r)) throw new Error(noAnswer());
        const out: Record<string, string> = {};
        for (const [k, v] of Object.entries(r)) if (typeof v === 'string') out[k] = v;
        return out;
      });
    },

    /** Stores one of the page's values for the browser view (an empty value removes it); a refusal fails with the program's text. */
    async pageValueSet(key: string, value: string): Promise<void> {
      if (desktop) return;
      await core.fetchJson('/api/page-values', { method: 'PUT', json: { key, value }, timeoutMs: 5000 });
    },

    async openUrl(url: string): Promise<void> {
      if (desktop) return quiet('opening a link in the browser', () => core.invokeOrThrow('open_url', { url }));
      if (hosted) return quiet('opening a link in the browser', () => core.fetchJson('/api/open-url', { method: 'POST', json: { url } }));
      core.win.open(url, '_blank', 'noopener,noreferrer');
    },

    async servicesConfigGet(): Promise<ServicesConfig | null> {
      if (!desktop) return null;
      return logged('reading the services settings', null, () => core.invokeOrThrow<ServicesConfig>('services_config_get'));
    },

    async servicesConfigSet(cfg: ServicesConfig): Promise<void> {
      if (desktop) await core.invokeOrThrow('services_config_set', { cfg });
    },

    async mcpStatus(): Promise<McpStatus | null> {
      return logged("reading the agent server's state", null, async () => {
        const r = desktop ? await core.invokeOrThrow<McpStatus>('mcp_status') : await core.fetchJson<McpStatus>('/api/agent');
        return { running: !!r.running, port: r.port };
      });
    },

    async mcpStart(): Promise<McpStatus | null> {
      return logged('starting the agent server', null, async () => {
        if (desktop) return { running: true, port: await core.invokeOrThrow<number>('mcp_start') };
        const r = await core.fetchJson<McpStatus>('/api/agent', { method: 'POST' });
        return { running: true, port: r.port };
      });
    },

    deploymentGet(): Promise<DeploymentRecord> {
      return desktop ? core.invokeOrThrow('deployment_get') : core.fetchJson('/api/deployment');
    },

    /**
     * The pairing the back end keeps in the keychain across runs and reloads;
     * null when there is none, undefined when it could not be read. In a browser the view's
     * cookie guards the route.
     */
    async agentBridgeGet(): Promise<StoredPairing | null | undefined> {
      // A failed read answers unknown, which is not "not paired".
      return logged<StoredPairing | null | undefined>('reading the stored pairing', undefined, async () => {
        const r = desktop ? await core.invokeOrThrow<unknown>('agent_bridge_get') : await core.fetchJson<unknown>('/api/agent/bridge');
        if (!r || typeof r !== 'object') return null;
        const { authUrl, accountToken } = r as Record<string, unknown>;
        if (typeof authUrl !== 'string' || typeof accountToken !== 'string' || !accountToken) return null;
        return { authUrl, accountToken };
      });
    },

    /** Hands the pairing record to the back end; a refusal fails with the back end's text. */
    async agentBridgeSet(record: BridgeRecord): Promise<void> {
      const body = { ...record, start: record.start ?? false };
      if (desktop) await core.invokeOrThrow('agent_bridge_set', body);
      else await core.fetchJson('/api/agent', { method: 'PUT', json: body });
    },

    async updateStatus(): Promise<UpdateStatus> {
      if (desktop) return core.invokeOrThrow('update_status');
      const res = await core.send('/api/update');
      const body = await readJson(res);
      if (!res.ok || body === undefined) throw new Error(`update status: ${res.status}`);
      return body as UpdateStatus;
    },

    async updateCheck(): Promise<void> {
      if (desktop) await core.invokeOrThrow('update_check');
      else await core.fetchJson('/api/update/check', { method: 'POST' });
    },

    async updateRestart(): Promise<void> {
      if (desktop) await core.invokeOrThrow('update_restart');
      else await core.fetchJson('/api/update/restart', { method: 'POST' });
    },

    /** The stored interface locale; null outside the desktop window or on failure. */
    async uiLocaleGet(): Promise<string | null> {
      if (!desktop) return null;
      return logged('reading the interface language', null, async () => {
        const v = await core.invokeOrThrow<unknown>('ui_locale_get');
        return typeof v === 'string' ? v : null;
      });
    },

    async uiLocaleSet(locale: string): Promise<void> {
      if (desktop) await core.invokeOrThrow('ui_locale_set', { locale });
    },

    /** The owner's name; the empty string when absent or failing. */
    async ownerNameGet(): Promise<string> {
      return logged("reading the owner's name", '', async () => {
        const r = desktop
          ? await core.invokeOrThrow<unknown>('owner_name_get')
          : (await core.fetchJson<{ name?: unknown }>('/api/owner')).name;
        return typeof r === 'string' ? r : '';
      });
    },

    async ownerNameSet(name: string): Promise<void> {
      if (desktop) {
        await core.invokeOrThrow('owner_name_set', { name });
        return;
      }
      const res = await core.send('/api/owner', { method: 'PUT', json: { name } });
      if (!res.ok) throw new Error(bodyError(await readJson(res)) ?? translate('ossler.owner.saveFailed'));
    },

    /** Whether the window fills the screen; false on failure and outside the desktop window. */
    async isFullscreen(): Promise<boolean> {
      if (!desktop) return false;
      try {
        return (await core.invokeRaw('plugin:window|is_fullscreen', { label: 'main' })) === true;
      } catch {
        // Asked on every resize: a window that cannot say is taken as not full screen.
        return false;
      }
    },

    /** Listens to the window's resize event (desktop only); the result removes the listener. */
    onWindowResize(handler: (size: unknown) => void): () => void {
      if (!desktop || !core.shell) return () => {};
      return lateUnlisten(core.shell.listen('window-resized', handler));
    },
  };
}

/** An unsubscribe function for a listener that registers asynchronously. */
export function lateUnlisten(pending: Promise<() => void>): () => void {
  let off: (() => void) | null = null;
  let removed = false;
  pending.then(
    (fn) => {
      if (removed) fn();
      else off = fn;
    },
    () => {},
  );
  return () => {
    if (removed) return;
    removed = true;
    off?.();
  };
}
