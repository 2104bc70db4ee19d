// Base64url without trailing equals signs, the form identities, seeds, nonces and
// signatures take on the wire.

import { base64ToBytes, bytesToBase64 } from '../../platform/base64';

export function toBase64Url(bytes: Uint8Array): string {
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** Bytes of base64url (or plain base64) text; throws on anything else. */
export function fromBase64Url(text: string): Uint8Array {
  if (!/^[A-Za-z0-9_+/-]*={0,2}$/.test(text)) throw new Error('not base64url');
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
  if (b64.length % 4 === 1) throw new Error('not base64url');
  return base64ToBytes(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
}
