// The agent identity: an Ed25519 key made from a 32-byte seed. The public key (the
// "x" member of its JWK form) is what hosts see; the seed is a secret kept in the
// keychain through the back end and held here in memory only.
//
// Signing uses the page's Web Crypto where it knows Ed25519, else the audited
// @noble/ed25519 implementation; both give the same signatures (RFC 8032).

import * as noble from '@noble/ed25519';
import { fromBase64Url, toBase64Url } from './base64url';

export const SEED_BYTES = 32;
export const SEED_REFUSED = 'agent seed must be 32 bytes, base64url';
export const NO_PUBLIC_KEY = 'Ed25519 import yielded no public key';

/** The PKCS#8 wrapping of an Ed25519 seed (RFC 8410): this prefix, then the 32 seed bytes. */
const PKCS8_PREFIX = Uint8Array.from([0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20]);

export interface AgentIdentity {
  /** The public key, base64url. */
  readonly identity: string;
  /** The Ed25519 signature of the bytes, base64url. */
  sign(bytes: Uint8Array): Promise<string>;
}

/** The seed bytes of stored seed text; refuses anything but 32 bytes of base64url. */
export function seedBytes(text: string): Uint8Array {
  let bytes: Uint8Array;
  try {
    bytes = fromBase64Url(text);
  } catch {
    throw new Error(SEED_REFUSED);
  }
  if (bytes.length !== SEED_BYTES) throw new Error(SEED_REFUSED);
  return bytes;
}

export function newSeed(random: (b: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  return toBase64Url(random(new Uint8Array(SEED_BYTES)));
}

async function viaWebCrypto(seed: Uint8Array, subtle: SubtleCrypto): Promise<AgentIdentity> {
  const pkcs8 = new Uint8Array(PKCS8_PREFIX.length + SEED_BYTES);
  pkcs8.set(PKCS8_PREFIX);
  pkcs8.set(seed, PKCS8_PREFIX.length);
  const key = await subtle.importKey('pkcs8', pkcs8, { name: 'Ed25519' }, true, ['sign']);
  const jwk = await subtle.exportKey('jwk', key);
  pkcs8.fill(0);
  if (typeof jwk.x !== 'string' || !jwk.x) throw new Error(NO_PUBLIC_KEY);
  return {
    identity: jwk.x.replace(/=+$/, ''),
    sign: async (bytes) => toBase64Url(new Uint8Array(await subtle.sign({ name: 'Ed25519' }, key, Uint8Array.from(bytes)))),
  };
}

async function viaLibrary(seed: Uint8Array): Promise<AgentIdentity> {
  const secret = Uint8Array.from(seed);
  const pub = await noble.getPublicKeyAsync(secret);
  return { identity: toBase64Url(pub), sign: async (bytes) => toBase64Url(await noble.signAsync(bytes, secret)) };
}

/** The identity of a seed; `subtle` null forces the library path. */
export async function identityFromSeed(seed: Uint8Array, subtle: SubtleCrypto | null = globalThis.crypto?.subtle ?? null): Promise<AgentIdentity> {
  if (seed.length !== SEED_BYTES) throw new Error(SEED_REFUSED);
  if (subtle) {
    try {
      return await viaWebCrypto(seed, subtle);
    } catch (err) {
      if (err instanceof Error && err.message === NO_PUBLIC_KEY) throw err;
      /* this web view knows no Ed25519: the library signs */
    }
  }
  return viaLibrary(seed);
}

/** Whether a base64url signature of the bytes verifies against a base64url public key. */
export function verifySignature(signature: string, bytes: Uint8Array, identity: string): Promise<boolean> {
  return noble.verifyAsync(fromBase64Url(signature), bytes, fromBase64Url(identity));
}
