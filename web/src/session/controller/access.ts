// Reads and commits of sessions for work that may outlive the held session: one promise
// chain per session id keeps them in order, and a part counter per session voids results of
// jobs that started before the session was reopened into a live meeting.

import { loggedAs } from '../../platform/log';
import type { SessionDoc } from '../doc/types';

export type Transform = (doc: SessionDoc) => SessionDoc | null;

export interface AccessHooks {
  /** The held session's id, or null. */
  heldId(): string | null;
  /** The held session's document built from the latest state. */
  heldDoc(): SessionDoc | null;
  /** Applies a transform to the held state and saves it; the resulting document or null. */
  applyToHeld(transform: Transform): Promise<SessionDoc | null>;
  /** Waits until the save queue has no write of this session running or waiting. */
  idle(id: string): Promise<void>;
  /** The save queue's copy of a session that still has pending or failed writes. */
  pendingCopy(id: string): SessionDoc | null;
  /** The stored session from the vault. */
  load(id: string): Promise<SessionDoc | null>;
  /** Applies the owner's name to the "you" speaker. */
  withOwner(doc: SessionDoc): SessionDoc;
  /** Stores a document of a session that is not held. */
  commit(doc: SessionDoc): void;
  /** Keeps the page-wide entry counter above the document's entries. */
  sawEntries(doc: SessionDoc): void;
}

export class SessionAccess {
  private readonly chains = new Map<string, Promise<unknown>>();
  private readonly parts = new Map<string, number>();

  constructor(private readonly hooks: AccessHooks) {}

  part(id: string): number {
    return this.parts.get(id) ?? 0;
  }

  /** The session was reopened into a live meeting: jobs started before store nothing. */
  reopen(id: string): void {
    this.parts.set(id, this.part(id) + 1);
  }

  /** The held session's current document, else the queue's pending copy, else the vault's. */
  read(id: string): Promise<SessionDoc | null> {
    return this.inChain(id, () => this.readNow(id));
  }

  /**
   * Runs `transform` on the session's latest document and stores the result. With a part
   * that is no longer the session's, nothing runs and the answer is null.
   */
  commit(id: string, transform: Transform, part?: number): Promise<SessionDoc | null> {
    return this.inChain(id, async () => {
      if (part !== undefined && part !== this.part(id)) return null;
      if (this.hooks.heldId() === id) return this.hooks.applyToHeld(transform);
      const doc = await this.loadFresh(id);
      if (this.hooks.heldId() === id) return this.hooks.applyToHeld(transform);
      if (!doc) return null;
      if (part !== undefined && part !== this.part(id)) return null;
      const next = transform(doc);
      if (!next) return null;
      this.hooks.sawEntries(next);
      this.hooks.commit(next);
      return next;
    });
  }

  /** The stored session as a fresh load (the queue's copy first); not chained. */
  async loadFresh(id: string): Promise<SessionDoc | null> {
    await this.hooks.idle(id);
    const doc = this.hooks.pendingCopy(id) ?? (await this.hooks.load(id).catch(loggedAs('reading a stored session', null)));
    if (!doc) return null;
    this.hooks.sawEntries(doc);
    return this.hooks.withOwner(doc);
  }

  /** Resolves when every read and commit queued for the session has run. */
  async drained(id: string): Promise<void> {
    for (;;) {
      const tail = this.chains.get(id);
      if (!tail) return;
      await tail;
    }
  }

  private async readNow(id: string): Promise<SessionDoc | null> {
    if (this.hooks.heldId() === id) return this.hooks.heldDoc();
    return this.loadFresh(id);
  }

  private inChain<T>(id: string, job: () => Promise<T>): Promise<T> {
    const previous = this.chains.get(id) ?? Promise.resolve();
    const run = previous.then(job, job);
    const tail = run.then(
      () => undefined,
      () => undefined,
    );
    this.chains.set(id, tail);
    void tail.then(() => {
      if (this.chains.get(id) === tail) this.chains.delete(id);
    });
    return run;
  }
}
