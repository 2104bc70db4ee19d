// A loopback sync relay for a file of share tests, and the real share port reaching it.
import { afterAll, afterEach, beforeAll } from 'vitest';
import { WebSocket } from 'ws';
import { startFakeSync, type FakeSync } from '../../../../tests/fakes/sync/sync.mjs';
import { AccountApi } from '../../service';
import type { Harness } from '../../session/controller/testing/harness';
import { connect, type SyncConnection } from '../share/connect';
import { sharePort, type SharePortDeps } from '../share/port';

export interface LoopbackShare {
  /** The relay, started before the file's tests and stopped after them. */
  readonly fake: FakeSync;
  /** What each test leaves to undo: run in order after it, then emptied. */
  readonly cleanup: (() => void)[];
  /** What a connection needs to reach the relay, with the account's sync tokens from it. */
  deps(): { server: string; token: (room: string) => Promise<string | null>; WebSocket: typeof globalThis.WebSocket };
  /** The share port on the relay with links under https://share.example; `more` adds or replaces dependencies. */
  port(more?: Partial<SharePortDeps>): ReturnType<typeof sharePort>;
  /** Opens the stored session `id` in `h`, shares it, and connects a participant named Guest to its room. */
  guestOf(h: Harness, id: string): Promise<SyncConnection>;
}

/** Starts the relay for the calling file; `afterEachTest` runs after each test's clean-ups. */
export function loopbackShare(afterEachTest?: (fake: FakeSync) => void): LoopbackShare {
  let fake: FakeSync | undefined;
  beforeAll(async () => {
    fake = await startFakeSync();
  });
  afterAll(() => fake?.stop());
  const cleanup: (() => void)[] = [];
  afterEach(() => {
    for (const f of cleanup.splice(0)) f();
    if (afterEachTest && fake) afterEachTest(fake);
  });
  const relay = (): FakeSync => {
    if (!fake) throw new Error('the sync relay has not started');
    return fake;
  };
  const deps = () => ({
    server: relay().server,
    token: (room: string) => new AccountApi(relay().base).syncToken(room, null),
    WebSocket: WebSocket as unknown as typeof globalThis.WebSocket,
  });
  return {
    get fake() {
      return relay();
    },
    cleanup,
    deps,
    port: (more = {}) => sharePort({ ...deps(), base: () => 'https://share.example', ...more }),
    async guestOf(h, id) {
      await h.controller.openSession(id);
      await h.controller.sharing.start();
      const guest = await connect(h.controller.st().share?.room ?? '', { name: 'Guest' }, {}, deps());
      cleanup.push(() => guest.destroy());
      return guest;
    },
  };
}
