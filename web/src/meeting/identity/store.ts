// Where the agent identity comes from: the seed stored in the keychain through the
// back end, a new one drawn and stored when none is, and forgetting it.

import { identityFromSeed, newSeed, seedBytes, type AgentIdentity } from './identity';

/** The back end's keychain commands for the seed. */
export interface SeedKeeper {
  agentSeedGet(): Promise<string | null>;
  agentSeedSet(seed: string): Promise<void>;
  agentSeedForget(): Promise<void>;
}

export class IdentityStore {
  private current: Promise<AgentIdentity> | null = null;
  private readonly listeners = new Set<() => void>();
  private known: string | null = null;

  constructor(
    private readonly keeper: SeedKeeper,
    private readonly make: (seed: Uint8Array) => Promise<AgentIdentity> = (s) => identityFromSeed(s),
    private readonly draw: () => string = () => newSeed(),
  ) {}

  /** The identity, made once per page (a failure is not kept: the next call tries again). */
  identity(): Promise<AgentIdentity> {
    if (!this.current) {
      const p = this.load();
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

  /** The public identity once made, else null. */
  publicIdentity(): string | null {
    return this.known;
  }

  private async load(): Promise<AgentIdentity> {
    let text = await this.keeper.agentSeedGet();
    if (text === null || text === '') {
      text = this.draw();
      await this.keeper.agentSeedSet(text);
    }
    const seed = seedBytes(text);
    try {
      return await this.make(seed);
    } finally {
      seed.fill(0);
    }
  }

  /** Deletes the stored seed; the next use makes a new identity. */
  async forget(): Promise<void> {
    await this.keeper.agentSeedForget();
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
