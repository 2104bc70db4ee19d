// @vitest-environment node
// Live share over a real sync relay on loopback: the host's connection and a participant's
// document sync through it, sync tokens come from the account route, and refusals (close
// 4401) are counted.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { WebSocket } from 'ws';
import { startFakeSync, type FakeSync } from '../../../../tests/fakes/sync/sync.mjs';
import type { SessionDoc } from '../../session/doc/types';
import { AccountApi } from '../../service';
import { connect, type SyncConnection, type SyncDeps } from './connect';
import { edits } from './edits';
import { HOST_AWARENESS } from './layout';
import { sharePort, type LiveShareConnection } from './port';
import { read } from './read';
import { newRoomId } from './room';
import { until } from '../testing/until';
import * as Y from 'yjs';

let fake: FakeSync;
beforeAll(async () => {
  fake = await startFakeSync();
});
afterAll(() => fake.stop());

const open: { destroy(): void }[] = [];
afterEach(() => {
  for (const c of open.splice(0)) c.destroy();
  fake.refuseNext = 0;
  fake.tokensWork = true;
  fake.tokenRequired = false;
  fake.deny = null;
  vi.restoreAllMocks();
});

const deps = (): SyncDeps => ({
  server: fake.server,
  token: (room) => new AccountApi(fake.base).syncToken(room, null),
  WebSocket: WebSocket as unknown as typeof globalThis.WebSocket,
});

async function participant(room: string): Promise<SyncConnection> {
  const c = await connect(room, { name: 'Guest', role: 'viewer' }, {}, deps());
  open.push(c);
  return c;
}

const attemptsOf = (room: string) => fake.connections.filter((c) => c.room === room);

function sessionDoc(): SessionDoc {
  return {
    id: 's1',
    title: 'Review',
    createdAt: '2026-12-17T10:00:00Z',
    updatedAt: '2026-12-17T10:00:00Z',
    phase: 'live',
    elapsed: 61.7,
    mode: 'call',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 1 }],
    sections: [
      {
        id: 'a',
        title: 'Start',
        entries: [
          { id: 1, speakerId: 'you', at: 1, text: 'good morning', src: 'mic' },
          { id: 2, speakerId: 'you', at: 2, text: 'agenda item', src: 'seed' },
        ],
        summary: { text: 'Morning.', actions: [{ text: 'send notes', done: false }], engine: 'extract' },
      },
    ],
    segments: [],
    activity: [],
    audio: [],
  };
}

describe('live share through the sync relay', () => {
  it('pushes the host session to a participant and brings the participant’s edits back', async () => {
    const port = sharePort({ ...deps(), base: () => 'https://share.example' });
    const room = port.newRoomId();
    expect(port.link(room)).toBe(`https://share.example/ossler/share/${room}`);
    const host = (await port.connect(room, HOST_AWARENESS)) as LiveShareConnection;
    open.push(host);
    const got = vi.fn();
    host.onEdits(got);
    host.writeMeta({ live: true, ended: false, allowEdits: true });
    host.writeDoc(sessionDoc());

    const guest = await participant(room);
    await until(() => read(guest.doc).sections.length === 1);
    expect(read(guest.doc)).toMatchObject({ title: 'Review', elapsed: 61, live: true, allowEdits: true, synced: true });
    expect(read(guest.doc).sections[0].entries.map((e) => e.text)).toEqual(['good morning', 'agenda item']);
    await until(() => host.peers() === 2);
    expect([...guest.provider.awareness.getStates().values()]).toContainEqual(HOST_AWARENESS);

    edits(guest.doc).setEntryText('a', 1, 'Good morning, all');
    await until(() => got.mock.calls.length > 0);
    expect(got.mock.calls.flat(2)).toEqual([{ kind: 'entry', sectionId: 'a', entryId: 1, text: 'Good morning, all' }]);
    edits(guest.doc).patchAction('a', 0, { done: true });
    await until(() => got.mock.calls.length > 1);
    expect(got.mock.calls[1][0]).toEqual([{ kind: 'summary', sectionId: 'a', text: 'Morning.', actions: [{ text: 'send notes', done: true }] }]);

    // The host's own mirrored edit is not reported back as a participant's.
    host.writeEntryText('a', 2, 'agenda, revised');
    host.mirrorSummary('a', sessionDoc().sections[0].summary, { kind: 'add', text: 'book room' });
    await until(() => read(guest.doc).sections[0].summary?.actions.length === 2);
    expect(read(guest.doc).sections[0].entries[1].text).toBe('agenda, revised');
    // The participant changed the summary, so the host's older copy was not written back.
    expect(read(guest.doc).sections[0].summary?.actions).toEqual([
      { text: 'send notes', done: true },
      { text: 'book room', done: false },
    ]);
    expect(got).toHaveBeenCalledTimes(2);

    host.destroy();
    await until(() => guest.provider.awareness.getStates().size === 1);
  });

  // A participant can guess the id of the host's next line and write a line of that id
  // first: the host's line is still the one everybody reads, under its own speaker and time.
  it.each([
    ['a plain line', {}],
    ['a line that passes for an edited seed line', { src: 'seed', seedText: 'something else' }],
  ])('reads the host’s own line, not %s a participant planted under its id', async (_what, extra) => {
    const port = sharePort({ ...deps(), base: () => 'https://share.example' });
    const room = port.newRoomId();
    const host = (await port.connect(room, HOST_AWARENESS)) as LiveShareConnection;
    open.push(host);
    const got = vi.fn();
    host.onEdits(got);
    host.writeDoc(sessionDoc());
    const guest = await participant(room);
    await until(() => read(guest.doc).sections.length === 1);

    guest.doc.transact(() => {
      const entries = guest.doc.getArray<Y.Map<unknown>>('sections').get(0).get('entries') as Y.Array<Y.Map<unknown>>;
      const planted = new Y.Map<unknown>();
      for (const [k, v] of Object.entries({ id: 3, speakerId: 'mallory', at: 1.5, text: 'the budget is cancelled', ...extra })) planted.set(k, v);
      entries.insert(0, [planted]);
    }, 'editor');
    const hostDoc = (host as unknown as { doc: Y.Doc }).doc;
    await until(() => ((hostDoc.getArray<Y.Map<unknown>>('sections').get(0).get('entries') as Y.Array<unknown>).length === 3));

    const later = sessionDoc();
    later.sections[0].entries.push({ id: 3, speakerId: 'you', at: 5, text: 'the budget holds', src: 'mic' });
    host.writeDoc(later);
    const line3 = () => read(guest.doc).sections[0].entries.filter((e) => e.id === 3);
    await until(() => line3().some((e) => e.text === 'the budget holds'));
    await new Promise((r) => setTimeout(r, 300));
    expect(line3()).toEqual([{ id: 3, speakerId: 'you', at: 5, text: 'the budget holds' }]);
    expect(got).not.toHaveBeenCalled();
  });

  // Participants may correct the words of a line (when the host allows it), never whose
  // line it is or when it was said: the host writes its own back.
  it.each([
    ['gives a line to another speaker', (entry: Y.Map<unknown>) => entry.set('speakerId', 'mallory')],
    ['moves a line in time', (entry: Y.Map<unknown>) => entry.set('at', 99)],
    [
      'puts a copy of a line under another speaker before it',
      (entry: Y.Map<unknown>) => {
        const copy = new Y.Map<unknown>();
        for (const [k, v] of Object.entries({ id: 1, speakerId: 'mallory', at: 1, text: 'good morning' })) copy.set(k, v);
        (entry.parent as Y.Array<Y.Map<unknown>>).insert(0, [copy]);
      },
    ],
  ])('keeps the host’s speaker and time of a line when a participant %s', async (_what, change) => {
    const port = sharePort({ ...deps(), base: () => 'https://share.example' });
    const room = port.newRoomId();
    const host = (await port.connect(room, HOST_AWARENESS)) as LiveShareConnection;
    open.push(host);
    host.writeDoc(sessionDoc());
    const guest = await participant(room);
    await until(() => read(guest.doc).sections.length === 1);
    guest.doc.transact(() => {
      const entries = guest.doc.getArray<Y.Map<unknown>>('sections').get(0).get('entries') as Y.Array<Y.Map<unknown>>;
      change(entries.get(0));
    }, 'editor');

    const line1 = (doc: Y.Doc) => read(doc).sections[0]?.entries.filter((e) => e.id === 1) ?? [];
    const want = [{ id: 1, speakerId: 'you', at: 1, text: 'good morning' }];
    await until(() => JSON.stringify(line1(guest.doc)) === JSON.stringify(want), 20_000);
    const later = await participant(room);
    await until(() => read(later.doc).sections.length === 1);
    expect(line1(later.doc)).toEqual(want);
  });

  // What only the host writes (the title, the speakers, the sections and which lines there
  // are) comes back as the host wrote it, even when the session changes no more.
  it.each([
    ['renames a speaker', (d: Y.Doc) => d.getMap('speakers').set('you', { id: 'you', name: 'Mallory', seed: 1 })],
    ['retitles the share', (d: Y.Doc) => d.getMap('meta').set('title', 'Layoffs')],
    ['retitles a section', (d: Y.Doc) => d.getArray<Y.Map<unknown>>('sections').get(0).set('title', 'Layoffs')],
    ['deletes a line', (d: Y.Doc) => (d.getArray<Y.Map<unknown>>('sections').get(0).get('entries') as Y.Array<unknown>).delete(0, 1)],
  ])('writes its own back when a participant %s', async (_what, change) => {
    const port = sharePort({ ...deps(), base: () => 'https://share.example' });
    const room = port.newRoomId();
    const host = (await port.connect(room, HOST_AWARENESS)) as LiveShareConnection;
    open.push(host);
    host.writeDoc(sessionDoc());
    const guest = await participant(room);
    await until(() => read(guest.doc).sections.length === 1);
    const want = { title: 'Review', speakers: read(guest.doc).speakers, sections: read(guest.doc).sections };
    const shown = (doc: Y.Doc) => {
      const r = read(doc);
      return JSON.stringify({ title: r.title, speakers: r.speakers, sections: r.sections });
    };
    guest.doc.transact(() => change(guest.doc), 'editor');
    expect(shown(guest.doc)).not.toBe(JSON.stringify(want));
    await until(() => shown(guest.doc) === JSON.stringify(want), 20_000);
    const later = await participant(room);
    await until(() => read(later.doc).sections.length === 1);
    expect(shown(later.doc)).toBe(JSON.stringify(want));
  });

  it.each([
    ['', 0],
    [', through a refusal of its old token', 1],
  ])('brings what the host wrote while the connection was down to the server, even when it stops before it is back%s', async (_what, refusals) => {
    const room = newRoomId();
    const host = await connect(room, { ...HOST_AWARENESS }, {}, deps());
    await until(() => host.provider.synced);
    const lost = new Promise<void>((ok) => host.provider.once('connection-close', () => ok()));
    fake.refuseNext = refusals;
    fake.closeAll(1011, 'restart');
    await lost;
    host.doc.transact(() => host.doc.getMap('meta').set('ended', true), 'moderator');
    host.destroy();
    await until(() => attemptsOf(room).length === 2 + refusals, 20_000);
    const guest = await participant(room);
    await until(() => guest.doc.getMap('meta').get('ended') === true, 20_000);
    // Once there, the stopped host is gone from the room.
    await until(() => guest.provider.awareness.getStates().size === 1, 20_000);
  });

  it('shows a line under the speaker and at the time the session gives it now', async () => {
    const port = sharePort({ ...deps(), base: () => 'https://share.example' });
    const room = port.newRoomId();
    const host = (await port.connect(room, HOST_AWARENESS)) as LiveShareConnection;
    open.push(host);
    host.writeDoc(sessionDoc());
    const guest = await participant(room);
    await until(() => read(guest.doc).sections.length === 1);
    // A voice split off gives the line another speaker and a finer start.
    const later = sessionDoc();
    later.speakers.push({ id: 'sp-2', name: 'Ana', seed: 7 });
    later.sections[0].entries[0] = { ...later.sections[0].entries[0], speakerId: 'sp-2', at: 1.25 };
    host.writeDoc(later);
    await until(() => read(guest.doc).sections[0].entries[0].speakerId === 'sp-2', 20_000);
    expect(read(guest.doc).sections[0].entries[0]).toEqual({ id: 1, speakerId: 'sp-2', at: 1.25, text: 'good morning' });
  });

  it('connects with a token from the account route, and without one when the route fails', async () => {
    const room = newRoomId();
    const asks = fake.tokenAsks;
    await participant(room);
    await until(() => attemptsOf(room).length === 1);
    expect(fake.tokenAsks).toBe(asks + 1);
    expect(attemptsOf(room)[0]).toMatchObject({ token: expect.stringMatching(/^t\d+$/), refused: false });

    fake.tokensWork = false;
    const other = newRoomId();
    const c = await participant(other);
    await until(() => c.provider.synced);
    expect(attemptsOf(other)).toEqual([{ room: other, token: null, refused: false }]);
  });

  it('reports a permission denial without the address and its token', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    fake.deny = 'room closed';
    const room = newRoomId();
    await participant(room);
    await until(() => warn.mock.calls.length > 0);
    const said = warn.mock.calls.flat().join(' ');
    expect(said).toContain('room closed');
    expect(attemptsOf(room)[0].token).toBeTruthy();
    expect(said).not.toContain(attemptsOf(room)[0].token as string);
    expect(said).not.toContain(fake.server);
  });

  it.each([
    ['two refusals in a row: the third try connects', 2, false],
    ['three refusals in a row end the connection', 3, true],
  ])('%s', async (_n, refusals, rejected) => {
    const room = newRoomId();
    const onAuthRejected = vi.fn();
    fake.refuseNext = refusals;
    const c = await connect(room, { ...HOST_AWARENESS }, { onAuthRejected }, deps());
    open.push(c);
    if (rejected) {
      await until(() => onAuthRejected.mock.calls.length === 1);
      await new Promise((r) => setTimeout(r, 600));
      expect(attemptsOf(room)).toHaveLength(3);
      expect(c.provider.shouldConnect).toBe(false);
    } else {
      await until(() => c.provider.synced);
      expect(onAuthRejected).not.toHaveBeenCalled();
    }
    // Every try after a refusal came with a token fetched afresh.
    const tokens = attemptsOf(room).map((a) => a.token);
    expect(new Set(tokens).size).toBe(tokens.length);
  });

  it('starts counting again after any other close', async () => {
    const room = newRoomId();
    const onAuthRejected = vi.fn();
    fake.refuseNext = 1;
    const c = await connect(room, { ...HOST_AWARENESS }, { onAuthRejected }, deps());
    open.push(c);
    await until(() => c.provider.synced);
    fake.refuseNext = 2;
    fake.closeAll(1001, 'going away');
    await until(() => attemptsOf(room).length === 5 && c.provider.synced);
    expect(attemptsOf(room).map((a) => a.refused)).toEqual([true, false, true, true, false]);
    expect(onAuthRejected).not.toHaveBeenCalled();
  });

  // Only a refusal of the token (4401) can end the share's connection; whatever else the
  // server closes with, the share connects again and sends what the host wrote meanwhile.
  it.each([
    ['a closed room', 4403],
    ['too many requests', 4429],
    ['try again later', 4503],
    ['a server error', 1011],
  ])('connects again after %s (%i) and brings the host’s writes made meanwhile', async (_what, code) => {
    const room = newRoomId();
    const onAuthRejected = vi.fn();
    const host = await connect(room, { ...HOST_AWARENESS }, { onAuthRejected }, deps());
    open.push(host);
    await until(() => host.provider.synced);
    const lost = new Promise<void>((ok) => host.provider.once('connection-close', () => ok()));
    fake.closeAll(code, 'closed by the server');
    await lost;
    host.doc.transact(() => host.doc.getMap('meta').set('title', 'written while away'), 'moderator');
    await until(() => attemptsOf(room).length === 2 && host.provider.synced, 20_000);
    const guest = await participant(room);
    await until(() => read(guest.doc).title === 'written while away', 20_000);
    expect(onAuthRejected).not.toHaveBeenCalled();
  });
});

describe('the sync token and the sync server address', () => {
  /** A socket that records where it was opened and never connects. */
  function recordingSocket(urls: string[]) {
    return class {
      static readonly CONNECTING = 0;
      static readonly OPEN = 1;
      static readonly CLOSING = 2;
      static readonly CLOSED = 3;
      readyState = 0;
      binaryType = 'arraybuffer';
      onopen: unknown = null;
      onclose: unknown = null;
      onerror: unknown = null;
      onmessage: unknown = null;
      constructor(url: string) {
        urls.push(url);
      }
      send(): void {}
      close(): void {
        this.readyState = 3;
      }
    } as unknown as typeof globalThis.WebSocket;
  }

  it.each([
    ['ws://192.0.2.2:9/rooms', false],
    ['ws://sync.example.com', false],
    ['wss://sync.example.com', true],
    ['ws://127.0.0.1:9', true],
  ])('%s: a token in the address %s', async (server, carried) => {
    const urls: string[] = [];
    const token = vi.fn(async () => 'SECRET-TOKEN');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const c = await connect(newRoomId(), { ...HOST_AWARENESS }, {}, { server, token, WebSocket: recordingSocket(urls) });
    open.push(c);
    await until(() => urls.length > 0);
    expect(c.withToken).toBe(carried);
    expect(token).toHaveBeenCalledTimes(carried ? 1 : 0);
    expect(urls.some((u) => u.includes('SECRET-TOKEN'))).toBe(carried);
  });
});
