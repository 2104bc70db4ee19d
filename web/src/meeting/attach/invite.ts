// Invite links of the meeting service: an address whose path ends in "/room/" and the
// meeting's id (letters, digits, "_" and "-"), optionally with a final "/".

import { portAddress } from '../../service/meeting';
import type { Invite } from '../../session/controller/ports';

const ROOM_PATH = /\/room\/([A-Za-z0-9_-]+)\/?$/;

/** The invite's parts; the service is the override when set, else the room's host on the service port. */
export function parseInvite(link: string, override: string | null): (Invite & { serviceUrl: string; override: boolean }) | null {
  const text = link.trim();
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    // Not an address, so not an invite link.
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const m = ROOM_PATH.exec(url.pathname);
  if (!m) return null;
  return {
    inviteUrl: text,
    roomOrigin: url.origin,
    sessionId: m[1],
    serviceUrl: override ? override.replace(/\/+$/, '') : portAddress(url.origin),
    override: !!override,
  };
}
