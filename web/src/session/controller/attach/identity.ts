// The identity key of an attach: the agent identity and the account's user id, so that a
// meeting attached again by the same identity continues the same session.

/** The "sub" claim of a token's payload (its second dot-separated part, base64url JSON). */
export function tokenSubject(token: string): string | null {
  const part = token.split('.')[1];
  if (!part) return null;
  try {
    const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
    const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
    const json = JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(padded), (c) => c.charCodeAt(0)))) as unknown;
    const sub = json && typeof json === 'object' ? (json as { sub?: unknown }).sub : undefined;
    return typeof sub === 'string' && sub !== '' ? sub : null;
  } catch {
    // Not a token this app can read: no identity.
    return null;
  }
}

/** Agent identity, NUL, the token's subject ("" without a token); null when a token has no readable subject. */
export function identityKeyOf(agentIdentity: string, token: string | null): string | null {
  if (!token) return `${agentIdentity}\u0000`;
  const sub = tokenSubject(token);
  return sub === null ? null : `${agentIdentity}\u0000${sub}`;
}
