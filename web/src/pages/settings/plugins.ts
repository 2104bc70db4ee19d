// Install state of the improvement plugins (words models and the speaker
// separator): the list, its polling while a download runs, the user's actions
// and the texts the panes and the offer card show for a plugin.

import { translate } from '../../i18n/translate';
import { errorText } from '../../platform/error-text';
import { PolledStore } from '../../kit/polled-store';
import { globalTimers, type StoreTimers } from '../../kit/timers';
import type { PluginAction } from '../../platform/ops-engine';
import type { PluginListResponse } from '../../platform/types';
import { percentage } from '../../stores/sizes';
import type { PluginDownload } from '../../session/controller/app';

export const PLUGIN_POLL_MS = 1000;

export type PluginState = 'not_installed' | 'downloading' | 'failed' | 'update_available' | 'ready' | 'unsupported';

export interface Plugin {
  id: string;
  kind: 'words' | 'diarizer';
  label: string;
  state: PluginState;
  phase: string | null;
  received: number;
  total: number;
  bytes: number;
  usable: boolean;
  error: string | null;
  unsupportedReason: string | null;
  /** The repository its files are published in, or null. */
  source: string | null;
  info: { languages: string[]; peakRamMb: number | null };
}

export interface PluginList {
  plugins: Plugin[];
  recommendedWordsPlugin: string | null;
}

export interface PluginsState {
  data: PluginList | null;
  error: string | null;
}

export interface PluginCalls {
  pluginList(): Promise<PluginListResponse | null>;
  pluginAction(action: PluginAction, id: string): Promise<PluginListResponse>;
}

const STATES: readonly PluginState[] = ['not_installed', 'downloading', 'failed', 'update_available', 'ready', 'unsupported'];
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

function pluginOf(v: unknown): Plugin | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== 'string' || !r.id) return null;
  const info = (r.info && typeof r.info === 'object' ? r.info : {}) as Record<string, unknown>;
  return {
    id: r.id,
    kind: r.kind === 'diarizer' ? 'diarizer' : 'words',
    label: typeof r.label === 'string' && r.label ? r.label : r.id,
    state: STATES.includes(r.state as PluginState) ? (r.state as PluginState) : 'not_installed',
    phase: text(r.phase),
    received: num(r.received),
    total: num(r.total),
    bytes: num(r.bytes),
    usable: r.usable === true,
    error: text(r.error),
    unsupportedReason: text(r.unsupportedReason),
    source: text(r.source),
    info: {
      languages: Array.isArray(info.languages) ? info.languages.filter((l): l is string => typeof l === 'string') : [],
      peakRamMb: typeof info.peakRamMb === 'number' ? info.peakRamMb : null,
    },
  };
}

/** The list as the views read it; null for an answer that holds no list. */
export function pluginListOf(v: unknown): PluginList | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (!Array.isArray(r.plugins)) return null;
  return {
    plugins: r.plugins.map(pluginOf).filter((p): p is Plugin => p !== null),
    recommendedWordsPlugin: text(r.recommendedWordsPlugin),
  };
}

/** Whole percent of a download: received over total (or the plugin's size when the total is 0). */
export function pluginPercent(p: Pick<Plugin, 'received' | 'total' | 'bytes'>): number {
  return percentage(p.received, p.total > 0 ? p.total : p.bytes);
}

/** The download the status chip names: the first that downloads bytes now. */
export function chipDownload(data: PluginList | null): PluginDownload | null {
  const p = data?.plugins.find((x) => x.state === 'downloading' && x.phase !== 'checking' && x.phase !== 'installing');
  return p ? { label: p.label, pct: pluginPercent(p) } : null;
}

/** The one line that says where a plugin stands. */
export function pluginStatusLine(p: Plugin): string {
  switch (p.state) {
    case 'unsupported':
      return p.unsupportedReason ?? '';
    case 'downloading':
      if (p.phase === 'installing') return translate('ossler.plugins.lineInstalling');
      if (p.phase === 'checking') return translate('ossler.plugins.lineChecking');
      return translate('ossler.plugins.lineDownloading', { pct: pluginPercent(p) });
    case 'failed':
      return p.error ?? '';
    case 'update_available':
      return p.error ?? translate('ossler.plugins.lineUpdate');
    case 'ready':
      return translate('ossler.plugins.lineReady');
    default:
      return translate('ossler.plugins.lineNotInstalled', { mb: Math.round(p.bytes / 1e6) });
  }
}

/**
 * The plugin list shared by the transcripts pane, the offer cards and the
 * status chip. Read when the first view subscribes; read again a second after
 * each answer while a view listens and a plugin downloads.
 */
export class PluginsStore extends PolledStore<PluginsState> {
  private requests = 0;
  private applied = 0;

  constructor(
    private readonly calls: PluginCalls,
    /** Asks the user before a removal; true to go on. */
    private readonly confirm: (q: { title: string; lede: string; label: string; tone: 'danger' }) => Promise<boolean>,
    timers: StoreTimers = globalTimers,
  ) {
    super({ data: null, error: null }, timers);
  }

  refresh(): Promise<void> {
    return this.request(() => this.calls.pluginList(), false);
  }

  install(id: string): Promise<void> {
    return this.request(() => this.calls.pluginAction('install', id), true);
  }

  /**
   * Installs one after the other, as one action: the failure of one stays shown while the
   * next one runs (each failure is shown once).
   */
  async installEach(ids: readonly string[]): Promise<void> {
    for (const [i, id] of ids.entries()) await this.request(() => this.calls.pluginAction('install', id), true, i > 0);
  }

  cancel(id: string): Promise<void> {
    return this.request(() => this.calls.pluginAction('cancel', id), true);
  }

  /** Asks first; answers whether the removal was sent. */
  async remove(plugin: Pick<Plugin, 'id' | 'kind' | 'label'>): Promise<boolean> {
    const ok = await this.confirm({
      title: translate('ossler.plugins.removeTitle', { label: plugin.label }),
      lede: translate(plugin.kind === 'diarizer' ? 'ossler.plugins.removeDiarizerLede' : 'ossler.plugins.removeWordsLede'),
      label: translate('ossler.plugins.remove'),
      tone: 'danger',
    });
    if (!ok) return false;
    await this.request(() => this.calls.pluginAction('remove', plugin.id), true);
    return true;
  }

  /** `more`: the request goes on an action of the user's whose failures stay shown. */
  private async request(call: () => Promise<PluginListResponse | null>, user: boolean, more = false): Promise<void> {
    const n = ++this.requests;
    if (user && !more && this.state.error !== null) this.set({ ...this.state, error: null });
    let answer: PluginListResponse | null;
    try {
      answer = await call();
    } catch (err) {
      const text = errorText(err);
      const before = more ? this.state.error : null;
      if (user) this.set({ ...this.state, error: before && before !== text ? `${before} ${text}` : text });
      this.schedule();
      return;
    }
    const data = pluginListOf(answer);
    // An empty answer, or one older than the list shown, changes nothing.
    if (data && n > this.applied) {
      this.applied = n;
      this.set({ ...this.state, data });
    }
    this.schedule();
  }

  private schedule(): void {
    this.stopPoll();
    const downloading = this.state.data?.plugins.some((p) => p.state === 'downloading');
    if (this.listeners.size === 0 || !downloading) return;
    this.pollIn(PLUGIN_POLL_MS, () => {
      if (this.listeners.size > 0) void this.refresh();
    });
  }
}

/** The status chip's view of the store: the download in progress, or null. */
export class PluginChipSource {
  private last: PluginDownload | null = null;
  constructor(private readonly store: PluginsStore) {}

  get = (): PluginDownload | null => {
    const next = chipDownload(this.store.get().data);
    if (next?.label !== this.last?.label || next?.pct !== this.last?.pct) this.last = next;
    return this.last;
  };

  subscribe = (listener: () => void): (() => void) => this.store.subscribe(listener);
}
