// For tests: a stand-in for the back end's agent identity with a real Ed25519
// key (Node's crypto), answering agent_identity, agent_sign and
// agent_seed_forget as the program does, and a verifier of its signatures.

import { createPrivateKey, createPublicKey, randomBytes, sign, verify, type KeyObject } from 'node:crypto';
import { fromBase64Url, toBase64Url } from './base64url';
import type { AgentSigner } from './identity';

/** The PKCS#8 wrapping of an Ed25519 seed (RFC 8410): this prefix, then the 32 seed bytes. */
const PKCS8_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

export class TestSigner implements AgentSigner {
  private seed: Buffer | null;
  /** The bytes signed so far, base64url, in order. */
  readonly signed: string[] = [];

  constructor(seed?: Uint8Array) {
    this.seed = seed ? Buffer.from(seed) : null;
  }

  private key(): KeyObject {
    this.seed ??= randomBytes(32);
    return createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, this.seed]), format: 'der', type: 'pkcs8' });
  }

  async agentIdentity(): Promise<string> {
    return createPublicKey(this.key()).export({ format: 'jwk' }).x as string;
  }

  async agentSign(bytes: string): Promise<{ identity: string; signature: string }> {
    this.signed.push(bytes);
    const signature = toBase64Url(sign(null, fromBase64Url(bytes), this.key()));
    return { identity: await this.agentIdentity(), signature };
  }

  async agentSeedForget(): Promise<void> {
    this.seed = null;
  }

  /** As the program looks without asking anybody: nothing is drawn. */
  async agentIdentityPeek(): Promise<{ state: 'none' | 'ready'; identity: string | null; declined: boolean }> {
    return this.seed ? { state: 'ready', identity: await this.agentIdentity(), declined: false } : { state: 'none', identity: null, declined: false };
  }

  /** The three commands, for a scripted shell. */
  commands(): Record<string, (args: Record<string, unknown>) => Promise<unknown>> {
    return {
      agent_identity: (a) => (a.peek === true ? this.agentIdentityPeek() : this.agentIdentity()),
      agent_sign: (a) => this.agentSign(String(a.bytes)),
      agent_seed_forget: () => this.agentSeedForget(),
    };
  }
}

/** Whether a base64url signature of the bytes verifies against a base64url public key. */
export function verifySignature(signature: string, bytes: Uint8Array, identity: string): boolean {
  const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: identity }, format: 'jwk' });
  return verify(null, bytes, key, fromBase64Url(signature));
}
