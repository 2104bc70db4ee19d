// One reading of every web address the interface takes from outside: launch
// values and local overrides, a room's discovery file, invite links, summons
// and the account server's replies. The address is parsed once with the
// standard URL reader, refused when another reader could take the same text
// for another host, and only its serialised form goes on, to a request of the
// page or to the back end (whose own reader then sees the same host).
//
// Refused: a backslash anywhere (the standard reads it as "/", libcurl as part
// of a user name), a control character or a blank inside (surrounding ones
// are trimmed, as the standard trims them), and any "@" before the host (a
// user name or password).

const WEB = ['http:', 'https:'];
const SOCKET = ['ws:', 'wss:'];

/** The one reading of an http or https address (ws or wss when `schemes` says so), or null when refused. */
export function readAddress(text: unknown, schemes: readonly string[] = WEB): URL | null {
  if (typeof text !== 'string') return null;
  const t = text.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');
  if (t.includes('\\') || /[\u0000-\u0020\u007f]/.test(t)) return null;
  let url: URL;
  try {
    url = new URL(t);
  } catch {
    // Not an address.
    return null;
  }
  if (!schemes.includes(url.protocol) || !url.hostname) return null;
  const rest = t.slice(t.indexOf(':') + 1).replace(/^\/+/, '');
  if (rest.split(/[/?#]/, 1)[0].includes('@')) return null;
  return url;
}

/**
 * The serialised address as a base to join paths to: without trailing "/" in
 * its path (kept as it is when it has a query or fragment); null when refused.
 */
export function webAddress(text: unknown): string | null {
  const url = readAddress(text);
  if (!url) return null;
  return url.search || url.hash ? url.href : url.href.replace(/\/+$/, '');
}

/** A sync server's address (ws or wss) in the same reading and form as webAddress; null when refused. */
export function socketAddress(text: unknown): string | null {
  const url = readAddress(text, SOCKET);
  if (!url) return null;
  return url.search || url.hash ? url.href : url.href.replace(/\/+$/, '');
}

/** The origin of the one reading, or null when refused. */
export function webOrigin(text: unknown): string | null {
  return readAddress(text)?.origin ?? null;
}

/**
 * Whether a secret may travel to this address: over an encrypted scheme (https, wss), or in
 * the clear only to this computer (localhost, 127.0.0.0/8, ::1). Not an address: false.
 */
export function mayCarrySecret(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    // Not an address: nothing goes to it.
    return false;
  }
  if (url.protocol === 'https:' || url.protocol === 'wss:') return true;
  if (url.protocol !== 'http:' && url.protocol !== 'ws:') return false;
  const host = url.hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host);
}
