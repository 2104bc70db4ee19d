// Before the keyring is asked for the agent identity: does the meeting service answer, and
// does it know the meeting? A service that cannot be reached, or a room it answers 404 for,
// is the reason the attach fails, said at once, never a keyring that was slow meanwhile.

import { joinUrl, type Fetch } from '../../service';

/** How long the question to the service may take; a service that is slow to say is asked on. */
export const ROOM_CHECK_MS = 4000;

/** The service answered that it has no such meeting (it ended, or the link is wrong). */
export class RoomNotFound extends Error {
  constructor(readonly service: string) {
    super(`the meeting service at ${service} has no such meeting`);
    this.name = 'RoomNotFound';
  }
}

/**
 * Asks the meeting's door. Fails with RoomNotFound on 404 and with the unreachable text when
 * the request reached nobody; any other answer, and no answer in time, leave the attach to go on.
 */
export async function checkRoom(service: string, meetingId: string, fetchFn: Fetch, ms = ROOM_CHECK_MS): Promise<void> {
  const ctl = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Settled at the time limit also when the fetch itself ignores the abort.
  const late = new Promise<'late'>((resolve) => {
    timer = setTimeout(() => {
      ctl.abort();
      resolve('late');
    }, ms);
  });
  let answer: Response | 'late';
  try {
    answer = await Promise.race([fetchFn(joinUrl(service, `/api/session/${encodeURIComponent(meetingId)}/door`), { method: 'GET', credentials: 'omit', signal: ctl.signal }), late]);
  } catch {
    if (ctl.signal.aborted) return;
    throw new Error(`could not reach the meeting service at ${service}`);
  } finally {
    clearTimeout(timer);
  }
  if (answer === 'late') return;
  void answer.body?.cancel().catch(() => undefined);
  if (answer.status === 404) throw new RoomNotFound(service);
}
