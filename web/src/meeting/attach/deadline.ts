// Time limits of the steps before the meeting admits the Ossler: reading the agent
// identity, loading the meeting audio and getting the gateway's first answer. A step
// that stays silent ends the attach with its reason, so "Connecting" never stays up.

/** The longest wait for each step before the admission. */
export const STEP_WAIT_MS = { identity: 12_000, media: 12_000, gateway: 15_000 } as const;

export type Step = keyof typeof STEP_WAIT_MS;

/** A step gave no answer in time; `address` names the meeting service for the gateway. */
export class StepTimedOut extends Error {
  constructor(
    readonly step: Step,
    readonly seconds: number,
    readonly address = '',
  ) {
    super(`no answer from the ${step === 'identity' ? 'keyring' : step === 'media' ? 'meeting audio' : 'meeting service'} within ${seconds} seconds`);
    this.name = 'StepTimedOut';
  }
}

/** The agent identity could not be read or made (the keyring refused or failed). */
export class IdentityUnavailable extends Error {
  constructor(readonly reason: string) {
    super(`the agent identity is not available: ${reason}`);
    this.name = 'IdentityUnavailable';
  }
}

/**
 * `work`, or StepTimedOut after `ms`; `onLate` gets a result that comes after the time
 * ran out (to close what it opened).
 */
export function within<T>(work: Promise<T>, ms: number, timedOut: () => Error, onLate?: (value: T) => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let over = false;
    const timer = setTimeout(() => {
      over = true;
      reject(timedOut());
    }, ms);
    work.then(
      (v) => {
        if (over) onLate?.(v);
        clearTimeout(timer);
        resolve(v);
      },
      (err: unknown) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}
