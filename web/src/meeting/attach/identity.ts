// The agent identity as an attach reads it: from the keyring through the back end, within
// a time limit, a failure turned into the reason the attach shows.

import type { AgentIdentity } from '../identity/identity';
import { IdentityUnavailable, STEP_WAIT_MS, StepTimedOut, within } from './deadline';

export function readIdentity(read: () => Promise<AgentIdentity>, waitMs: number = STEP_WAIT_MS.identity): Promise<AgentIdentity> {
  let reading: Promise<AgentIdentity>;
  try {
    reading = read();
  } catch (err) {
    reading = Promise.reject(err);
  }
  const failed = reading.catch((err: unknown) => {
    throw new IdentityUnavailable(err instanceof Error ? err.message : String(err));
  });
  return within(failed, waitMs, () => new StepTimedOut('identity', waitMs / 1000));
}
