import { logFailure } from '../platform/log';
import { translate } from '../i18n/translate';
import { joinUrl, serviceFetch, ServiceUnreachable, type Fetch } from './http';

/** The public client identifier of this program at the account service. */
export const CLIENT_ID = 'tavelle-ossler';
export const DEVICE_CODE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';

export interface DeviceAuthorization {
  deviceCode: string;
  userCode: string;
  verificationUri: string;
  verificationUriComplete: string | null;
  intervalMs: number;
  expiresAt: number;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** The longest wait for an answer of the account server; a poll asks again on its next turn. */
export const ACCOUNT_WAIT_MS = 10_000;

/** Calls of the account server: device pairing, the session, summons, sync tokens and the locale. */
export class AccountApi {
  constructor(
    private readonly account: string,
    private readonly fetchFn: Fetch = (i, init) => fetch(i, init),
    private readonly now: () => number = () => Date.now(),
  ) {}

  private url(path: string) {
    return joinUrl(this.account, path);
  }

  /** Asks for a device code (RFC 8628, section 3.1). */
  async deviceCode(): Promise<DeviceAuthorization> {
    let r;
    try {
      r = await serviceFetch(this.fetchFn, this.url('/api/auth/device/code'), { method: 'POST', json: { client_id: CLIENT_ID }, timeoutMs: ACCOUNT_WAIT_MS });
    } catch (err) {
      throw new Error(translate('ossler.pairing.unreachable', { base: this.account, message: (err as ServiceUnreachable).message }));
    }
    if (!r.ok) throw new Error(translate('ossler.pairing.codeFailed', { status: r.status }));
    const b = (r.body ?? {}) as Record<string, unknown>;
    const interval = typeof b.interval === 'number' && b.interval > 0 ? Math.max(1, b.interval) : 5;
    const expiresIn = typeof b.expires_in === 'number' ? b.expires_in : 0;
    return {
      deviceCode: str(b.device_code),
      userCode: str(b.user_code),
      verificationUri: str(b.verification_uri),
      verificationUriComplete: typeof b.verification_uri_complete === 'string' ? b.verification_uri_complete : null,
      intervalMs: interval * 1000,
      expiresAt: this.now() + expiresIn * 1000,
    };
  }

  /**
   * One token poll (RFC 8628, section 3.4): a token, wait (pending), slow down,
   * or a failure with its text.
   */
  async deviceToken(deviceCode: string): Promise<{ kind: 'token'; token: string } | { kind: 'pending' } | { kind: 'slowDown' } | { kind: 'failed'; message: string }> {
    const r = await serviceFetch(this.fetchFn, this.url('/api/auth/device/token'), {
      method: 'POST',
      json: { grant_type: DEVICE_CODE_GRANT, device_code: deviceCode, client_id: CLIENT_ID },
      timeoutMs: ACCOUNT_WAIT_MS,
    });
    const b = (r.body && typeof r.body === 'object' ? r.body : {}) as Record<string, unknown>;
    if (r.ok && typeof b.access_token === 'string' && b.access_token) return { kind: 'token', token: b.access_token };
    switch (b.error) {
      case 'authorization_pending':
        return { kind: 'pending' };
      case 'slow_down':
        return { kind: 'slowDown' };
      case 'access_denied':
        return { kind: 'failed', message: translate('ossler.pairing.denied') };
      case 'expired_token':
        return { kind: 'failed', message: translate('ossler.pairing.expired') };
    }
    if (typeof b.error === 'string' && b.error) return { kind: 'failed', message: b.error };
    return { kind: 'failed', message: translate('ossler.pairing.statusFailed', { status: r.status }) };
  }

  /** The session of a token: the reply, or null on any failure. */
  async session(token: string): Promise<Record<string, unknown> | null> {
    try {
      const r = await serviceFetch(this.fetchFn, this.url('/api/auth/get-session'), { token, timeoutMs: ACCOUNT_WAIT_MS });
      return r.ok && r.body && typeof r.body === 'object' ? (r.body as Record<string, unknown>) : null;
    } catch (err) {
      logFailure("reading the account's session", err);
      return null;
    }
  }

  /** A short-lived user token, or null on any failure. */
  async userToken(token: string): Promise<string | null> {
    try {
      const r = await serviceFetch(this.fetchFn, this.url('/api/auth/token'), { token, timeoutMs: ACCOUNT_WAIT_MS });
      const t = r.ok ? (r.body as { token?: unknown } | undefined)?.token : null;
      return typeof t === 'string' && t ? t : null;
    } catch (err) {
      logFailure('renewing the account token', err);
      return null;
    }
  }

  /** Ends the token's session; failures are ignored. */
  async signOut(token: string): Promise<void> {
    try {
      await serviceFetch(this.fetchFn, this.url('/api/auth/sign-out'), { method: 'POST', token, json: {}, timeoutMs: ACCOUNT_WAIT_MS });
    } catch {
      /* the token is forgotten here either way */
    }
  }

  /** Tells the account the interface language (4 s time-out, survives a reload); failures are ignored. */
  async updateLocale(locale: string, token: string | null): Promise<void> {
    try {
      await serviceFetch(this.fetchFn, this.url('/api/auth/update-user'), {
        method: 'POST',
        json: { locale },
        token,
        withCredentials: !token,
        timeoutMs: 4000,
        keepalive: true,
      });
    } catch {
      /* best effort */
    }
  }

  /** Pending summons for this program and the ready agents; null on any failure. */
  async summon(token: string, agents: string[], onlyAgents = false): Promise<{ meeting?: unknown; summon?: unknown } | null> {
    const q = new URLSearchParams();
    if (agents.length) q.set('agents', agents.join(','));
    if (onlyAgents) q.set('only', 'agents');
    const qs = q.toString();
    try {
      const r = await serviceFetch(this.fetchFn, this.url(`/api/ossler/summon${qs ? `?${qs}` : ''}`), { token, timeoutMs: ACCOUNT_WAIT_MS });
      return r.ok && r.body && typeof r.body === 'object' ? (r.body as { meeting?: unknown; summon?: unknown }) : null;
    } catch {
      // Polled again within seconds: failing while offline is expected, not worth a log line each time.
      return null;
    }
  }

  /** Reports a summons that could not be followed; failures are ignored. */
  async summonFailed(token: string, report: { sessionId: string; agent?: string; detail: string }): Promise<void> {
    const body: Record<string, string> = { sessionId: report.sessionId, detail: report.detail };
    if (report.agent) body.agent = report.agent;
    try {
      await serviceFetch(this.fetchFn, this.url('/api/ossler/summon/failed'), { method: 'POST', token, json: body, timeoutMs: ACCOUNT_WAIT_MS });
    } catch {
      /* best effort */
    }
  }

  /** A token for the live-share sync server, or null. */
  async syncToken(room: string, token: string | null): Promise<string | null> {
    try {
      const r = await serviceFetch(this.fetchFn, this.url(`/api/sync-token?room=${encodeURIComponent(room)}`), { token, withCredentials: !token, timeoutMs: ACCOUNT_WAIT_MS });
      const t = r.ok ? (r.body as { token?: unknown } | undefined)?.token : null;
      return typeof t === 'string' && t ? t : null;
    } catch (err) {
      logFailure('renewing the pairing token', err);
      return null;
    }
  }
}
