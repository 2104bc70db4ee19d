// The agent identity: an Ed25519 key whose seed stays in the back end's
// keychain. The page, in the window and in a browser alike, knows only the
// public key (the "x" member of its JWK form, what hosts see) and asks the
// back end for every signature it sends: the manifest and the gateway's
// challenges.

import { toBase64Url } from './base64url';

export const IDENTITY_CHANGED = 'The agent identity changed while the Ossler signed. Attach again.';

export interface AgentIdentity {
  /** The public key, base64url. */
  readonly identity: string;
  /** The Ed25519 signature of the bytes, base64url. */
  sign(bytes: Uint8Array): Promise<string>;
}

/** The back end's identity commands (agent_identity, agent_sign, agent_seed_forget). */
export interface AgentSigner {
  /** The public key; the back end draws and keeps a seed when it has none. */
  agentIdentity(): Promise<string>;
  /** The signature of base64url bytes, with the key that made it. */
  agentSign(bytes: string): Promise<{ identity: string; signature: string }>;
  /** Deletes the seed: the next use makes a new identity. */
  agentSeedForget(): Promise<void>;
  /** The identity as the keyring tells it without asking anybody (a back end that cannot tell leaves it out). */
  agentIdentityPeek?(): Promise<{ state: 'none' | 'locked' | 'ready'; identity: string | null; declined: boolean }>;
}

/**
 * The identity `identity` as the back end signs for it. A signature made with
 * another key (the identity was forgotten meanwhile) is refused, so a manifest
 * never carries a signature that its identity does not verify.
 */
export function signingIdentity(signer: AgentSigner, identity: string): AgentIdentity {
  return {
    identity,
    async sign(bytes) {
      const r = await signer.agentSign(toBase64Url(bytes));
      if (r.identity !== identity) throw new Error(IDENTITY_CHANGED);
      return r.signature;
    },
  };
}
