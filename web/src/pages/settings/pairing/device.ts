// The device authorization grant (RFC 8628) against the account server: the
// code request, then token polls until the account holder approves, denies or
// the code expires. A flow can be cancelled at any point.

import { translate } from '../../../i18n/translate';
import { readAddress } from '../../../platform/addresses';
import { AccountApi, ServiceUnreachable, type DeviceAuthorization } from '../../../service';

export const SLOW_DOWN_MS = 5000;

export interface PairingTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** One running flow: its cancel flag and a way to wake its wait. */
export class PairingFlow {
  cancelled = false;
  private wake: (() => void) | null = null;

  cancel(): void {
    this.cancelled = true;
    this.wake?.();
  }

  /** Waits ms, or less when cancelled meanwhile. */
  wait(ms: number, timers: PairingTimers): Promise<void> {
    return new Promise((resolve) => {
      const h = timers.setTimeout(() => {
        this.wake = null;
        resolve();
      }, ms);
      this.wake = () => {
        timers.clearTimeout(h);
        this.wake = null;
        resolve();
      };
    });
  }
}

export class PairingFailed extends Error {
  constructor(message: string, readonly cancelled = false) {
    super(message);
    this.name = 'PairingFailed';
  }
}

function canceled(): PairingFailed {
  return new PairingFailed(translate('ossler.pairing.canceled'), true);
}

/**
 * Asks the account server for a device code. The approval addresses are opened
 * in a browser tab or by the system opener, so only web addresses are kept, in
 * their one reading (platform/addresses): a complete address of another kind
 * is dropped, and a reply without a web approval address fails.
 */
export async function requestAuthorization(api: AccountApi): Promise<DeviceAuthorization> {
  let auth: DeviceAuthorization;
  try {
    auth = await api.deviceCode();
  } catch (err) {
    throw new PairingFailed(err instanceof Error ? err.message : String(err));
  }
  const complete = readAddress(auth.verificationUriComplete)?.href ?? null;
  const plain = readAddress(auth.verificationUri)?.href ?? null;
  if (!complete && !plain) throw new PairingFailed(translate('ossler.pairing.badApproval'));
  return { ...auth, verificationUri: plain ?? auth.verificationUri, verificationUriComplete: complete };
}

/** The longest wait between polls that do not reach the account server. */
const UNREACHABLE_WAIT_MAX_MS = 60_000;

/**
 * Polls for the token until it comes; fails with the reason otherwise. Each
 * "slow_down" raises the interval of every later poll by five seconds.
 */
export async function pollForToken(
  api: AccountApi,
  auth: DeviceAuthorization,
  flow: PairingFlow,
  deps: { timers: PairingTimers; now(): number; account: string },
): Promise<string> {
  let interval = auth.intervalMs;
  // The last poll that did not reach the server: the reason shown if the code runs out meanwhile.
  let unreachable: string | null = null;
  for (;;) {
    if (flow.cancelled) throw canceled();
    if (deps.now() > auth.expiresAt) throw new PairingFailed(unreachable ?? translate('ossler.pairing.expired'));
    await flow.wait(interval, deps.timers);
    if (flow.cancelled) throw canceled();
    let answer;
    try {
      answer = await api.deviceToken(auth.deviceCode);
      unreachable = null;
    } catch (err) {
      const message = err instanceof ServiceUnreachable ? err.message : String(err);
      const failure = translate('ossler.pairing.unreachable', { base: deps.account, message });
      if (!(err instanceof ServiceUnreachable)) throw new PairingFailed(failure);
      // A poll that gets no answer ends nothing: the holder may be approving right now. The
      // next poll waits twice as long (RFC 8628, section 3.5), at most a minute, until the
      // code expires.
      unreachable = failure;
      interval = Math.max(interval, Math.min(interval * 2, UNREACHABLE_WAIT_MAX_MS));
      continue;
    }
    if (flow.cancelled) throw canceled();
    switch (answer.kind) {
      case 'token':
        return answer.token;
      case 'pending':
        continue;
      case 'slowDown':
        interval += SLOW_DOWN_MS;
        continue;
      case 'failed':
        throw new PairingFailed(answer.message);
    }
  }
}
