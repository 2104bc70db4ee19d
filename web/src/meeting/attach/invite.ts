// Invite links of the meeting service: an address whose path ends in "/room/" and the
// meeting's id (letters, digits, "_" and "-"), optionally with a final "/".

import { readAddress, webAddress } from '../../platform/addresses';
import { portAddress } from '../../service/meeting';
import type { Invite } from '../../session/controller/ports';

const ROOM_PATH = /\/room\/([A-Za-z0-9_-]+)\/?$/;

/**
 * The invite's parts, each from the link's one reading (platform/addresses);
 * the service is the override when set, else the room's host on the service port.
 */
export function parseInvite(link: string, override: string | null): (Invite & { serviceUrl: string; override: boolean }) | null {
  const url = readAddress(link.trim());
  if (!url) return null;
  const m = ROOM_PATH.exec(url.pathname);
  if (!m) return null;
  const own = webAddress(override);
  return {
    inviteUrl: url.href,
    roomOrigin: url.origin,
    sessionId: m[1],
    serviceUrl: own ?? portAddress(url.origin),
    override: !!own,
  };
}
