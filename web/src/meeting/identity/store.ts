// Where the agent identity comes from: the back end, which keeps the seed in
// the keychain, makes one when none is stored, signs with it and forgets it.

import { IDENTITY_CHANGED, signingIdentity, type AgentIdentity, type AgentSigner } from './identity';

export class IdentityStore {
  private current: Promise<AgentIdentity> | null = null;
  private readonly listeners = new Set<() => void>();
  private known: string | null = null;

  constructor(private readonly signer: AgentSigner) {}

  /** The identity, asked for once per page (a failure is not kept: the next call tries again). */
  identity(): Promise<AgentIdentity> {
    if (!this.current) {
      const p: Promise<AgentIdentity> = this.signer.agentIdentity().then((id) => {
        const key = signingIdentity(this.signer, id);
        return {
          identity: id,
          sign: async (bytes: Uint8Array) => {
            try {
              return await key.sign(bytes);
            } catch (err) {
              // The back end signs with another key now (another page forgot this one): the
              // next use asks for the identity again instead of failing the same way.
              if (err instanceof Error && err.message === IDENTITY_CHANGED && this.current === p) {
                this.current = null;
                this.known = null;
                this.emit();
              }
              throw err;
            }
          },
        };
      });
      this.current = p;
      p.then(
        (id) => {
          if (this.current !== p) return;
          this.known = id.identity;
          this.emit();
        },
        () => {
          if (this.current === p) this.current = null;
        },
      );
    }
    return this.current;
  }

  /**
   * What the keyring tells without asking anybody; null when the back end cannot tell. A
   * ready identity becomes the known one, so showing it never brings up a keyring question.
   */
  async peek(): Promise<{ state: 'none' | 'locked' | 'ready'; identity: string | null; declined: boolean } | null> {
    if (!this.signer.agentIdentityPeek) return null;
    const seen = await this.signer.agentIdentityPeek();
    if (seen.state === 'ready' && seen.identity && this.known !== seen.identity) {
      this.known = seen.identity;
      this.emit();
    }
    return seen;
  }

  /** The public identity once known, else null. */
  publicIdentity(): string | null {
    return this.known;
  }

  /** Deletes the stored seed; the next use makes a new identity. */
  async forget(): Promise<void> {
    await this.signer.agentSeedForget();
    this.current = null;
    this.known = null;
    this.emit();
  }

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private emit(): void {
    for (const l of [...this.listeners]) l();
  }
}
