// Room ids, share links and the sync server's address.

const ROOM_ID = /^[0-9a-f]{12}$/;

/** A new room id: 6 random bytes as 12 lower-case hexadecimal digits. */
export function newRoomId(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  return [...random(new Uint8Array(6))].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function isRoomId(room: string): boolean {
  return ROOM_ID.test(room);
}

/** The share base: the configured share page address without a trailing "/", else the account pages. */
export function shareBase(configured: string, accountPages: string): string {
  const own = configured.trim().replace(/\/+$/, '');
  return own || accountPages.trim().replace(/\/+$/, '');
}

/** The link participants open for a room. */
export function shareLink(base: string, room: string): string {
  return `${base.replace(/\/+$/, '')}/ossler/share/${room}`;
}

/** The sync server: the configured address when set, else the build's. */
export function syncServer(configured: string, builtIn: string): string {
  return configured.trim() || builtIn;
}

/** The host part of a sync server address, which labels the share in the views ('' when it has none). */
export function syncHost(address: string): string {
  try {
    return new URL(address).host;
  } catch {
    // Not an address: no host to name.
    return '';
  }
}
