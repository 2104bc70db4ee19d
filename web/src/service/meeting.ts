import { webAddress } from '../platform/addresses';
import { joinUrl, serviceFetch, type Fetch } from './http';

/** The port the meeting service answers on beside a room origin when discovery says nothing. */
export const SERVICE_PORT = 4500;

/** The room origin's host on the service port. */
export function portAddress(roomOrigin: string): string {
  const u = new URL(roomOrigin);
  // URL keeps an IPv6 host in brackets already.
  return `${u.protocol}//${u.hostname}:${SERVICE_PORT}`;
}

/**
 * The meeting-service address of a room origin: the override when set, else
 * the `service` member of its discovery document (4 s), else the port address.
 * What the room announces goes on in its one reading (platform/addresses): an
 * announcement that another reader could take for another host is ignored.
 */
export async function discoverService(roomOrigin: string, override: string | null, fetchFn: Fetch = (i, init) => fetch(i, init)): Promise<string> {
  const own = webAddress(override);
  if (own) return own;
  try {
    const r = await serviceFetch(fetchFn, joinUrl(roomOrigin, '/.well-known/tavelle.json'), { timeoutMs: 4000 });
    const s = r.ok ? webAddress((r.body as { service?: unknown } | undefined)?.service) : null;
    if (s) return s;
  } catch {
    /* fall back to the port address */
  }
  return portAddress(roomOrigin);
}

/** The agent gateway of a meeting: the service address as WebSocket, "/api/agent/" and the id. */
export function agentGatewayUrl(service: string, meetingId: string): string {
  const base = webAddress(service);
  if (!base) throw new Error(`could not reach the meeting service at ${service}`);
  const ws = base.replace(/^http(s?):\/\//, (_m, s: string) => `ws${s}://`);
  return joinUrl(ws, `/api/agent/${encodeURIComponent(meetingId)}`);
}

/** The gateway address in the form a person reads it ("ws" back to "http"). */
export function httpFormOf(address: string): string {
  return address.replace(/^ws(s?):\/\//i, (_m, s: string) => `http${s}://`);
}

export type DoorState = 'ended' | 'adjourned' | 'open';

/** The door of an adjourned meeting: ended (404 or phase ended), still adjourned, open again; null when unknown. */
export async function readDoor(service: string, meetingId: string, fetchFn: Fetch = (i, init) => fetch(i, init)): Promise<DoorState | null> {
  try {
    const r = await serviceFetch(fetchFn, joinUrl(service, `/api/session/${encodeURIComponent(meetingId)}/door`), { timeoutMs: 4000 });
    if (r.status === 404) return 'ended';
    if (!r.ok) return null;
    const phase = (r.body as { phase?: unknown } | undefined)?.phase;
    if (phase === 'ended') return 'ended';
    if (phase === 'adjourned') return 'adjourned';
    return typeof phase === 'string' ? 'open' : null;
  } catch {
    // Unknown for now: the door is read again on the next check.
    return null;
  }
}
