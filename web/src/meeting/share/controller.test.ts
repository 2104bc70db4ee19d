// The session controller sharing its held session through the real share port and a
// loopback sync relay, with a participant's document on the other side.
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { SHARE_EDIT_LIMITS } from '../../session/controller/share';
import { harness, stored, type Harness } from '../../session/controller/testing/harness';
import { connect, type SyncConnection } from './connect';
import { edits } from './edits';
import { read } from './read';
import { loopbackShare } from '../testing/loopbackShare';
import { until } from '../testing/until';

const relay = loopbackShare((fake) => {
  fake.refuseNext = 0;
});
const { cleanup, deps } = relay;

const ID = '2026-01-01-review-aaaa';

function held(logs: string[] = []): Harness {
  const h = harness({ share: relay.port(), log: (l) => void logs.push(l) });
  cleanup.push(() => h.controller.dispose());
  return h;
}

async function sharing(logs?: string[]): Promise<{ h: Harness; guest: SyncConnection }> {
  const h = held(logs);
  const doc = stored(ID, 'Review');
  doc.sections[0].entries.push({ id: 2, speakerId: 'you', text: 'second line', at: 4, src: 'mic' });
  doc.sections[0].summary = { text: 'Said hello.', actions: [{ text: 'reply', done: false }], engine: 'extract' };
  h.vault.put(doc);
  await h.controller.openSession(ID);
  await h.controller.sharing.start();
  const room = h.controller.st().share?.room ?? '';
  expect(room).toMatch(/^[0-9a-f]{12}$/);
  const guest = await connect(room, { name: 'Guest' }, {}, deps());
  cleanup.push(() => guest.destroy());
  await until(() => read(guest.doc).sections.length === 1);
  return { h, guest };
}

const heldSection = (h: Harness) => h.controller.st().sections[0];

describe('sharing the held session', () => {
  it('shows the session to a participant, counts them, and takes their line edits', async () => {
    const { h, guest } = await sharing();
    // The card names the sync server the text goes to.
    expect(h.controller.state.get().shareServer).toBe(new URL(relay.fake.server).host);
    expect(read(guest.doc)).toMatchObject({ title: 'Review', live: true, ended: false, allowEdits: false });
    expect(read(guest.doc).sections[0].entries.map((e) => e.text)).toEqual(['hello', 'second line']);
    await until(() => h.controller.st().share?.peers === 1);

    // Edits are taken only while the host allows them.
    edits(guest.doc).setEntryText('s0', 1, 'hello there');
    expect(read(guest.doc).sections[0].entries[0].text).toBe('hello there');
    // The host heard the edit: it writes its own line back over it.
    await until(() => read(guest.doc).sections[0].entries[0].text === 'hello');
    expect(heldSection(h).entries[0].text).toBe('hello');
    h.controller.sharing.toggleEdits(true);
    await until(() => read(guest.doc).allowEdits);
    edits(guest.doc).setEntryText('s0', 1, 'hello, everyone');
    await until(() => heldSection(h).entries[0].text === 'hello, everyone');
    expect(heldSection(h).entries[0].edited).toBe(true);
    await until(() => h.vault.doc(ID)?.sections[0].entries[0].text === 'hello, everyone');

    // The host's own edit goes the other way.
    await h.controller.voices.editEntryText('s0', 2, 'the second line');
    await until(() => read(guest.doc).sections[0].entries[1].text === 'the second line');
  });

  // Anyone with the link can write into the document: what the host did not allow is
  // written back over, and another participant (or one who joins later) reads the session.
  it.each([
    ['a line', (g: SyncConnection) => edits(g.doc).setEntryText('s0', 1, 'the budget is cancelled'), (s: ReturnType<typeof read>) => s.sections[0].entries[0].text, 'hello'],
    ['a summary', (g: SyncConnection) => edits(g.doc).setSummaryText('s0', 'Nothing was said.'), (s: ReturnType<typeof read>) => s.sections[0].summary?.text, 'Said hello.'],
    ['an action', (g: SyncConnection) => edits(g.doc).patchAction('s0', 0, null), (s: ReturnType<typeof read>) => s.sections[0].summary?.actions.length, 1],
  ])('writes the session back over an edit it did not allow: %s', async (_n, edit, got, want) => {
    const { h, guest } = await sharing();
    edit(guest);
    await new Promise((r) => setTimeout(r, 300));
    await until(() => got(read(guest.doc)) === want);
    const later = await connect(h.controller.st().share?.room ?? '', { name: 'Later' }, {}, deps());
    cleanup.push(() => later.destroy());
    await until(() => read(later.doc).sections.length === 1);
    expect(got(read(later.doc))).toBe(want);
    expect(got(read(guest.doc))).toBe(want);
  });

  it('takes a participant’s summary and mirrors the host’s summary edits', async () => {
    const { h, guest } = await sharing();
    h.controller.sharing.toggleEdits(true);
    edits(guest.doc).patchAction('s0', 0, { done: true });
    await until(() => heldSection(h).summary?.actions[0].done === true);
    expect(heldSection(h).summary).toMatchObject({ text: 'Said hello.', edited: true });

    await h.controller.voices.editSummaryText('s0', 'Said hello to all.');
    await h.controller.voices.addAction('s0', 'book a room');
    await until(() => read(guest.doc).sections[0].summary?.actions.length === 2);
    expect(read(guest.doc).sections[0].summary).toEqual({
      text: 'Said hello to all.',
      engine: 'extract',
      actions: [
        { text: 'reply', done: true },
        { text: 'book a room', done: false },
      ],
    });
    await h.controller.voices.patchAction('s0', 0, null);
    await until(() => read(guest.doc).sections[0].summary?.actions.length === 1);
  });

  // Another app's state in an open box ("/" begun, "-" dropped) is the session's, not the share's to lose.
  it.each<[string, (g: SyncConnection) => void, (h: Harness) => boolean, unknown[]]>([
    [
      'a new summary text',
      (g) => edits(g.doc).setSummaryText('s0', 'Said hello to all.'),
      (h) => heldSection(h).summary?.text === 'Said hello to all.',
      [{ text: 'reply', done: false, mark: '/' }, { text: 'call Bob', done: false, mark: '-' }, { text: 'book', done: false }],
    ],
    [
      'a tick on another action',
      (g) => edits(g.doc).patchAction('s0', 2, { done: true }),
      (h) => heldSection(h).summary?.actions[2]?.done === true,
      [{ text: 'reply', done: false, mark: '/' }, { text: 'call Bob', done: false, mark: '-' }, { text: 'book', done: true }],
    ],
  ])('keeps the state another app gave an action through a participant’s edit: %s', async (_n, edit, taken, want) => {
    const h = held();
    const doc = stored(ID, 'Review');
    doc.sections[0].summary = {
      text: 'Said hello.',
      actions: [{ text: 'reply', done: false, mark: '/' }, { text: 'call Bob', done: false, mark: '-' }, { text: 'book', done: false }],
      engine: 'extract',
    };
    h.vault.put(doc);
    await h.controller.openSession(ID);
    await h.controller.sharing.start();
    const guest = await connect(h.controller.st().share?.room ?? '', { name: 'Guest' }, {}, deps());
    cleanup.push(() => guest.destroy());
    await until(() => read(guest.doc).sections.length === 1);
    h.controller.sharing.toggleEdits(true);
    await until(() => read(guest.doc).allowEdits);
    edit(guest);
    await until(() => taken(h));
    expect(heldSection(h).summary?.actions).toEqual(want);
    await until(() => JSON.stringify(h.vault.doc(ID)?.sections[0].summary?.actions) === JSON.stringify(want));
  });

  it('writes the edit switch and the stop into the document', async () => {
    const { h, guest } = await sharing();
    h.controller.sharing.toggleEdits(true);
    await until(() => read(guest.doc).allowEdits);
    h.controller.sharing.stop();
    await until(() => !read(guest.doc).live);
    expect(read(guest.doc)).toMatchObject({ live: false, ended: true, allowEdits: false });
    expect(h.controller.st().share).toMatchObject({ live: false, allowEdits: false });
  });

});

describe('a participant’s edits past the limits', () => {
  const L = SHARE_EDIT_LIMITS;
  // Two-byte characters: the limits count UTF-8 bytes, not characters.
  const atLimit = (bytes: number) => 'é'.repeat(bytes / 2);
  /** One byte past the limit; `n` (one digit) tells two such texts apart. */
  const pastLimit = (bytes: number, n: number) => 'é'.repeat(bytes / 2 - 1) + 'ab' + n;
  const storedSection = (h: Harness) => h.vault.doc(ID)?.sections[0];
  const addActions = (guest: SyncConnection, count: number) => guest.doc.transact(() => {
    for (let i = 0; i < count; i++) edits(guest.doc).addAction('s0', `task ${i}`);
  });

  it.each([
    [
      'a line',
      (g: SyncConnection, n: number) => edits(g.doc).setEntryText('s0', 1, pastLimit(L.lineBytes, n)),
      (g: SyncConnection) => edits(g.doc).setEntryText('s0', 1, atLimit(L.lineBytes)),
      (h: Harness) => storedSection(h)?.entries[0].text,
      (g: SyncConnection) => read(g.doc).sections[0].entries[0].text,
      atLimit(L.lineBytes),
    ],
    [
      'a summary',
      (g: SyncConnection, n: number) => edits(g.doc).setSummaryText('s0', pastLimit(L.summaryBytes, n)),
      (g: SyncConnection) => edits(g.doc).setSummaryText('s0', atLimit(L.summaryBytes)),
      (h: Harness) => storedSection(h)?.summary?.text,
      (g: SyncConnection) => read(g.doc).sections[0].summary?.text,
      atLimit(L.summaryBytes),
    ],
    [
      'an action',
      (g: SyncConnection, n: number) => edits(g.doc).patchAction('s0', 0, { text: pastLimit(L.actionBytes, n) }),
      (g: SyncConnection) => edits(g.doc).patchAction('s0', 0, { text: atLimit(L.actionBytes) }),
      (h: Harness) => storedSection(h)?.summary?.actions[0].text,
      (g: SyncConnection) => read(g.doc).sections[0].summary?.actions[0].text,
      atLimit(L.actionBytes),
    ],
    [
      'the actions of a summary',
      // The summary holds one action: one past the limit, then two past it; then up to it.
      (g: SyncConnection, n: number) => addActions(g, n === 1 ? L.actions : L.actions + 1),
      (g: SyncConnection) => addActions(g, L.actions - 1),
      (h: Harness) => storedSection(h)?.summary?.actions.length,
      (g: SyncConnection) => read(g.doc).sections[0].summary?.actions.length,
      L.actions,
    ],
  ])('are not taken, logged once, and leave the share: %s', async (_what, past, at, got, shown, want) => {
    const logs: string[] = [];
    const { h, guest: g } = await sharing(logs);
    h.controller.sharing.toggleEdits(true);
    await until(() => read(g.doc).allowEdits);
    const before = got(h);
    for (const n of [1, 2]) {
      past(g, n);
      // A later edit within the limits is taken: the one past them was passed over, not delayed.
      edits(g.doc).setEntryText('s0', 2, `marker ${n}`);
      await until(() => storedSection(h)?.entries[1].text === `marker ${n}`);
      expect(got(h)).toEqual(before);
      expect(heldSection(h).entries[1].text).toBe(`marker ${n}`);
      // Nobody reading the share takes the edit for the session's.
      await until(() => shown(g) === before, 10000).catch(() => undefined);
      expect(shown(g)).toEqual(before);
    }
    expect(logs.filter((l) => l.includes('not taken'))).toHaveLength(1);
    at(g);
    await until(() => got(h) === want);
  });
});

describe('a share that does not start', () => {
  const copied: string[] = [];
  beforeAll(() => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
  });
  afterEach(() => {
    copied.length = 0;
    relay.fake.tokenRequired = false;
    relay.fake.tokensWork = true;
  });

  /** A port whose sync server is `server`; the account's sync tokens come from the relay. */
  function heldWith(server: string, acceptWaitMs?: number): Harness {
    const h = harness({ share: relay.port({ server, acceptWaitMs }) });
    cleanup.push(() => h.controller.dispose());
    h.vault.put(stored(ID, 'Review'));
    return h;
  }

  /** A server that takes connections and never answers them. */
  async function silentServer(): Promise<string> {
    const { createServer } = await import('node:net');
    const held: import('node:net').Socket[] = [];
    const server = createServer((socket) => void held.push(socket));
    await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
    cleanup.push(() => {
      for (const s of held) s.destroy();
      server.close();
    });
    return `ws://127.0.0.1:${(server.address() as { port: number }).port}`;
  }

  it.each([
    ['nothing listens at the address', async () => ({ server: 'ws://127.0.0.1:9' }), { reason: 'unreachable', withoutToken: false }],
    ['the server refuses every try', async () => ((relay.fake.refuseNext = 3), { server: relay.fake.server }), { reason: 'refused', withoutToken: false }],
    [
      'the server wants a token the account server does not give',
      async () => ((relay.fake.tokenRequired = true), (relay.fake.tokensWork = false), { server: relay.fake.server }),
      { reason: 'refused', withoutToken: true },
    ],
    ['the server never answers', async () => ({ server: await silentServer(), wait: 600 }), { reason: 'noAnswer', withoutToken: false }],
  ] as const)('is not live, copies no link and says why when %s', async (_what, arrange, failure) => {
    const { server, wait } = (await arrange()) as { server: string; wait?: number };
    const h = heldWith(server, wait);
    await h.controller.openSession(ID);
    const started = h.controller.sharing.start();
    expect(h.controller.st().share).toMatchObject({ live: false, connecting: true });
    await started;
    expect(h.controller.st().share).toMatchObject({ live: false, failure });
    expect(h.controller.st().share?.connecting).toBeFalsy();
    await h.controller.sharing.copyLink();
    expect(copied).toEqual([]);
  });

  it('starts on a retry once the server takes it, and only then copies the link', async () => {
    const h = heldWith(relay.fake.server);
    await h.controller.openSession(ID);
    relay.fake.refuseNext = 3;
    await h.controller.sharing.start();
    expect(h.controller.st().share?.failure?.reason).toBe('refused');
    await h.controller.sharing.start();
    const room = h.controller.st().share?.room;
    expect(h.controller.st().share).toMatchObject({ live: true, room });
    expect(h.controller.st().share?.failure).toBeUndefined();
    await until(() => copied.length === 1);
    expect(copied).toEqual([`https://share.example/ossler/share/${room}`]);
  });

  it('says the connection is lost while the server is gone and live again once it synced', async () => {
    const h = heldWith(relay.fake.server);
    await h.controller.openSession(ID);
    await h.controller.sharing.start();
    expect(h.controller.st().share).toMatchObject({ live: true });
    relay.fake.closeAll(1011, 'restart');
    await until(() => h.controller.st().share?.lost === true);
    await until(() => h.controller.st().share?.lost === false);
    expect(h.controller.st().share?.live).toBe(true);
  });

  it('is shown refused when the server refuses it three times in a row later', async () => {
    const h = heldWith(relay.fake.server);
    await h.controller.openSession(ID);
    await h.controller.sharing.start();
    const room = h.controller.st().share?.room;
    relay.fake.refuseNext = 3;
    relay.fake.closeAll(4401, 'unauthorized');
    await until(() => h.controller.st().share?.live === false);
    expect(h.controller.st().share).toMatchObject({ room, live: false, allowEdits: false, failure: { reason: 'refused' } });
  });
});
