// The pairing state that views and the attach flow read: whether a token is
// held, the account it belongs to, a device authorization in progress and the
// last failure. Also hands the bridge record to the back end.

import { translate } from '../../../i18n/translate';
import { globalTimers } from '../../../kit/timers';
import { inTurn } from '../../../kit/turns';
import { webAddress } from '../../../platform/addresses';
import { BUILT_IN } from '../../../platform/build-settings';
import type { PlatformBridge } from '../../../platform/bridge';
import { pageAccountOrigin, type DeploymentStore } from '../../../platform/deployment';
import type { LaunchOverrides } from '../../../platform/launch';
import { AccountApi, type DeviceAuthorization, type Fetch } from '../../../service';
import { PairingFailed, PairingFlow, pollForToken, requestAuthorization, type PairingTimers } from './device';
import { AccountToken, MemoryEntries } from './token';

export interface Account {
  sub: string;
  /** The user's name, else the e-mail. */
  name: string;
  email: string;
  image?: string;
  paint?: number;
}

export interface PairingState {
  paired: boolean;
  account: Account | null;
  pending: DeviceAuthorization | null;
  error: string | null;
  /** Why the back end could not keep the pairing in the keychain (the views offer a retry), or null. */
  keepFailed: string | null;
}

export interface PairingDeps {
  bridge: Pick<PlatformBridge, 'mode' | 'inDesktopShell' | 'agentBridgeSet' | 'agentBridgeGet' | 'openUrl' | 'deploymentGet'>;
  launch: Pick<LaunchOverrides, 'current' | 'accountUrl' | 'serviceUrl'>;
  deployment: Pick<DeploymentStore, 'refresh'>;
  fetch?: Fetch;
  timers?: PairingTimers;
  now?: () => number;
  /** The page's address, for the page's own account origin. */
  href?: () => string;
  /** Opens an empty tab (browser mode) that the flow later points at the approval page. */
  openTab?: () => Window | null;
  token?: AccountToken;
  /** While anybody listens, the page follows the pairing the other pages make or end (see followOtherPages). */
  follow?: FollowWindow;
}

type FollowWindow = Pick<Window, 'addEventListener' | 'removeEventListener'> & { document: Pick<Document, 'visibilityState' | 'addEventListener' | 'removeEventListener'> };

/** An account record from a session reply's user; null without a user. */
export function accountOf(reply: Record<string, unknown>, accountAddress: string): Account | null {
  const u = reply.user;
  if (!u || typeof u !== 'object') return null;
  const r = u as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === 'string' ? v : '');
  const email = s(r.email);
  const out: Account = { sub: s(r.id), name: s(r.name).trim() || email, email };
  if (typeof r.image === 'string' && r.image) {
    try {
      out.image = new URL(r.image, `${accountAddress.replace(/\/+$/, '')}/`).href;
    } catch {
      /* an image address that does not resolve is left out */
    }
  }
  if (typeof r.paint === 'number' && Number.isInteger(r.paint) && r.paint >= 0 && r.paint <= 35) out.paint = r.paint;
  return out;
}

interface Watcher {
  token: string | null;
  fn: () => void;
}

export class PairingStore {
  private state: PairingState = { paired: false, account: null, pending: null, error: null, keepFailed: null };
  private readonly listeners = new Set<() => void>();
  private readonly watchers = new Set<Watcher>();
  private flow: PairingFlow | null = null;
  /** The start's read of the pairing the back end keeps, while it runs. */
  private adopting: Promise<void> | null = null;
  private readonly tokens: AccountToken;
  private readonly timers: PairingTimers;
  private readonly now: () => number;
  private refreshes = 0;
  private unfollow: (() => void) | null = null;

  constructor(private readonly deps: PairingDeps) {
    this.tokens = deps.token ?? new AccountToken(new MemoryEntries(), () => deps.launch.current().accountUrl);
    this.timers = deps.timers ?? globalTimers;
    this.now = deps.now ?? (() => Date.now());
  }

  get = (): PairingState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (this.listeners.size === 1) {
      void this.refresh();
      if (this.deps.follow && !this.unfollow) this.unfollow = this.followOtherPages(this.deps.follow);
    }
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) {
        this.unfollow?.();
        this.unfollow = null;
      }
    };
  };

  private set(patch: Partial<PairingState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** The account address: launch override, local override, the page's own origin, the built-in pages. */
  accountAddress(): string {
    const href = this.deps.href?.() ?? (typeof location !== 'undefined' ? location.href : '');
    return this.deps.launch.accountUrl() ?? pageAccountOrigin(href, BUILT_IN.accountPages);
  }

  private api(): AccountApi {
    return new AccountApi(this.accountAddress(), this.deps.fetch ?? ((i, init) => fetch(i, init)), this.now);
  }

  /** The token for the current account address, or null. */
  token(): string | null {
    return this.tokens.current(this.accountAddress());
  }

  /** A short-lived user token from the account server, or null. */
  async userToken(): Promise<string | null> {
    const t = this.token();
    return t ? this.api().userToken(t) : null;
  }

  /** Tells the account server the interface language; failures are ignored. */
  tellLocale(locale: string, token: string | null): Promise<void> {
    return this.api().updateLocale(locale, token);
  }

  /** Runs fn once when the current token differs from the one given (checked on every bridge push); the result unregisters it. */
  watch(token: string | null, fn: () => void): () => void {
    const w: Watcher = { token, fn };
    this.watchers.add(w);
    return () => this.watchers.delete(w);
  }

  /**
   * At start, a page that holds no token takes the one the back end keeps in
   * the keychain (with its issuer), so a pairing outlasts a restart and a
   * reload; then it checks the watchers, hands the bridge record to the back
   * end (the command inside the desktop shell, the view's route in a browser)
   * and reads the deployment again.
   */
  async pushBridgeConfig(opts: { start: boolean } = { start: false }): Promise<void> {
    if (opts.start && this.token() === null) {
      const adopting = this.adoptStoredPairing();
      this.adopting = adopting;
      try {
        await adopting;
      } finally {
        if (this.adopting === adopting) this.adopting = null;
      }
    } else if (this.adopting) {
      // The page runs while the keychain is read: a record handed over before the kept
      // token is in would tell the back end that there is no pairing.
      await this.adopting.catch(() => {});
    }
    this.runWatchers();
    const token = this.token();
    const { bridge } = this.deps;
    const record = {
      authUrl: this.accountAddress(),
      accountToken: token ?? '',
      serviceUrl: this.deps.launch.serviceUrl() ?? '',
      start: opts.start,
    };
    try {
      // One hand-over at a time: the program keeps the last one it finishes (an unpairing
      // must not be overtaken by the record before it).
      await inTurn(bridge, 'agent_bridge_set', () => bridge.agentBridgeSet(record));
      if (this.state.keepFailed !== null) this.set({ keepFailed: null });
    } catch (err) {
      // The back end keeps the token in the keychain; when it could not, the pairing does not last.
      this.set({ keepFailed: err instanceof Error ? err.message : String(err) });
    }
    await this.deps.deployment.refresh(bridge);
  }

  private runWatchers(): void {
    const token = this.token();
    for (const w of [...this.watchers]) {
      if (w.token !== token) {
        this.watchers.delete(w);
        w.fn();
      }
    }
  }

  /**
   * Takes in a pairing made or ended on another page of the program (the window, or a tab of
   * the browser view): the back end keeps one pairing for all of them. A failed read changes
   * nothing; a flow running here is left to finish.
   */
  async syncStored(): Promise<void> {
    if (this.flow) return;
    const stored = await this.deps.bridge.agentBridgeGet();
    if (stored === undefined || this.flow) return;
    const held = this.token();
    const issuer = stored ? (webAddress(stored.authUrl) ?? stored.authUrl) : null;
    if (stored && issuer === this.accountAddress() && stored.accountToken === held) return;
    if (!stored && held === null) return;
    if (stored) this.tokens.store(stored.accountToken, issuer!);
    else this.tokens.remove();
    this.refreshes++;
    this.runWatchers();
    await this.refresh();
  }

  /**
   * Follows the pairing of the other pages: when this page comes back into view or gets the
   * focus, and every `everyMs` while it is not paired (reading a pairing that is not there asks
   * the keyring nothing). The result stops it.
   */
  followOtherPages(win: FollowWindow, everyMs = 5000): () => void {
    const sync = () => void this.syncStored();
    const onVisible = () => {
      if (win.document.visibilityState === 'visible') sync();
    };
    win.addEventListener('focus', sync);
    win.document.addEventListener('visibilitychange', onVisible);
    let timer: unknown = null;
    const tick = () => {
      timer = this.timers.setTimeout(() => {
        if (!this.state.paired && win.document.visibilityState !== 'hidden') sync();
        tick();
      }, everyMs);
    };
    tick();
    return () => {
      win.removeEventListener('focus', sync);
      win.document.removeEventListener('visibilitychange', onVisible);
      if (timer !== null) this.timers.clearTimeout(timer);
    };
  }

  /** The back end's stored pairing becomes the page's token; a token of another issuer reads as absent as usual. */
  private async adoptStoredPairing(): Promise<void> {
    const stored = await this.deps.bridge.agentBridgeGet();
    if (!stored || this.token() !== null) return;
    // The issuer in the same one reading as accountAddress (a launch value is kept as typed).
    this.tokens.store(stored.accountToken, webAddress(stored.authUrl) ?? stored.authUrl);
    if (this.listeners.size > 0) void this.refresh();
  }

  /** Reads whether a token is held and, when it is, the account it belongs to. */
  async refresh(): Promise<void> {
    const n = ++this.refreshes;
    const token = this.token();
    if (!token) {
      this.set({ paired: false, account: null });
      return;
    }
    this.set({ paired: true });
    const account = await this.fetchAccount(token);
    if (n !== this.refreshes || this.token() !== token) return;
    this.set({ paired: true, account });
  }

  /** The account of a token; null when the server is silent. A session without a user drops the pairing. */
  private async fetchAccount(token: string): Promise<Account | null> {
    const address = this.accountAddress();
    const reply = await this.api().session(token);
    if (!reply) return null;
    const account = accountOf(reply, address);
    if (!account) {
      await this.unpair();
      return null;
    }
    return account;
  }

  /** Starts the device flow; does nothing while one runs. */
  async start(): Promise<void> {
    if (this.flow) return;
    const flow = new PairingFlow();
    this.flow = flow;
    this.set({ error: null });
    const tab = this.deps.bridge.mode === 'browser' ? (this.deps.openTab?.() ?? openBlankTab()) : null;
    const api = this.api();
    const account = this.accountAddress();
    try {
      const auth = await requestAuthorization(api);
      if (flow.cancelled) throw new PairingFailed(translate('ossler.pairing.canceled'), true);
      this.set({ pending: auth });
      const approval = auth.verificationUriComplete || auth.verificationUri;
      if (tab) {
        tab.location.href = approval;
      } else if (this.deps.bridge.inDesktopShell) {
        void this.deps.bridge.openUrl(approval);
      }
      const token = await pollForToken(api, auth, flow, { timers: this.timers, now: this.now, account });
      this.tokens.store(token, account);
      await this.pushBridgeConfig();
      if (this.flow === flow) {
        this.set({ pending: null, paired: true });
        void this.refresh();
      }
    } catch (err) {
      try {
        tab?.close();
      } catch {
        /* the tab is gone already */
      }
      const cancelled = flow.cancelled || (err instanceof PairingFailed && err.cancelled);
      if (this.flow === flow) this.set({ pending: null, error: cancelled ? null : err instanceof Error ? err.message : String(err) });
    } finally {
      if (this.flow === flow) this.flow = null;
    }
  }

  /** Ends the running flow. */
  cancel(): void {
    const flow = this.flow;
    if (!flow) return;
    this.flow = null;
    flow.cancel();
    this.set({ pending: null, error: null });
  }

  /** Forgets the token, tells the back end and the account server. */
  async unpair(): Promise<void> {
    const address = this.accountAddress();
    const token = this.token();
    this.tokens.remove();
    this.refreshes++;
    this.set({ paired: false, account: null, error: null });
    await this.pushBridgeConfig();
    if (token) await new AccountApi(address, this.deps.fetch ?? ((i, init) => fetch(i, init)), this.now).signOut(token);
  }

  /** The account address override changed: hand the record over again and read the pairing anew. */
  async addressChanged(): Promise<void> {
    await this.pushBridgeConfig();
    await this.refresh();
  }
}

function openBlankTab(): Window | null {
  try {
    const w = window.open('', '_blank');
    if (w) w.opener = null;
    return w;
  } catch {
    // A browser that refuses a new tab: none.
    return null;
  }
}

/** The confirmation before an unpair; only a confirmation unpairs. */
export async function confirmUnpair(store: PairingStore, confirm: (q: { title: string; lede: string; label: string; tone: 'danger' }) => Promise<boolean>): Promise<void> {
  const ok = await confirm({
    title: translate('ossler.pairingUi.unpairTitle'),
    lede: translate('ossler.pairingUi.unpairLede'),
    label: translate('ossler.pairingUi.unpair'),
    tone: 'danger',
  });
  if (ok) await store.unpair();
}
