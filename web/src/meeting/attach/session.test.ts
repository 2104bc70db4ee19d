// @vitest-environment node
// The attach session against the fake gateway on loopback (real WebSocket, real
// signatures) and the fake media: admission, the meeting's events, lines, consent,
// losing and regaining the gateway and the media.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { startFakeGateway, type FakeGateway, type FakeMeeting } from '../../../../tests/fakes/gateway/gateway.mjs';
import { FakeMedia } from '../../../../tests/fakes/gateway/media.mjs';
import type { AttachSink } from '../../session/controller/ports';
import type { Windower, WindowerOptions } from '../../session/live/segmenter';
import type { SocketLike } from '../gateway/client';
import { signingIdentity } from '../identity/identity';
import { TestSigner } from '../identity/testing';
import type { ListenMedia } from '../media/types';
import { attachErrorText } from './errors';
import { AttachSession } from './session';
import { until as waitUntil } from '../testing/until';

let gw: FakeGateway;
let serial = 0;

beforeAll(async () => {
  gw = await startFakeGateway();
});
afterAll(() => gw.stop());

const sessions: AttachSession[] = [];
afterEach(async () => {
  for (const s of sessions.splice(0)) await s.detach({ leave: false }).catch(() => undefined);
});

/** A windower whose lines the test hands in. */
class ScriptWindower implements Windower {
  fed = 0;
  startAt: number | null = null;
  discarded = false;
  stopped = false;
  constructor(readonly o: WindowerOptions) {}
  feed(s: Float32Array | Int16Array): void {
    if (this.startAt === null) this.startAt = this.o.now();
    this.fed += s.length;
  }
  /** The window's decode ends with this text. */
  final(text: string, words?: { w: string; t0: number; t1: number }[]): void {
    const at = this.startAt ?? 0;
    this.startAt = null;
    if (!this.discarded) this.o.onFinal(text, at, words);
  }
  async flush(): Promise<void> {
    if (this.startAt !== null) this.final('flushed line');
  }
  stop(): void {
    this.stopped = true;
  }
  discard(): void {
    this.discarded = true;
  }
}

type Call = [string, ...unknown[]];

function recordingSink(): { sink: AttachSink; calls: Call[]; of: (name: string) => unknown[][] } {
  const calls: Call[] = [];
  const rec =
    (name: string) =>
    (...a: unknown[]) =>
      calls.push([name, ...a]);
  const sink: AttachSink = {
    session: rec('session'),
    anchor: rec('anchor'),
    speaker: rec('speaker'),
    sections: rec('sections'),
    sectionChange: rec('sectionChange'),
    entry: rec('entry'),
    audio: rec('audio'),
    recording: rec('recording'),
    notice: rec('notice'),
    voice: rec('voice'),
    hearing: rec('hearing'),
    runtimePhase: rec('runtimePhase'),
    phase: rec('phase'),
  };
  return { sink, calls, of: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)) };
}

const socket = (url: string) => new WebSocket(url) as unknown as SocketLike;
const seed = new Uint8Array(32).fill(7);

const until = (check: () => boolean, ms = 4000) => waitUntil(check, ms, 10);

const START = Date.now() - 60_000;
const created = { type: 'session.created', payload: { title: 'Weekly sync', startedAtEpochMs: START, path: { elements: [{ id: 'e1', sectionId: 's1', title: 'Intro' }, { id: 'e2', sectionId: 's2', title: 'Plans' }] } } };
const joined = (id: string, name: string, transcribe = true) => ({ type: 'participant.joined', payload: { participant: { id, kind: 'human', name, consent: { transcribe } } } });
const live = { type: 'phase.changed', payload: { phase: 'live', startedAtEpochMs: START } };

interface Rig {
  meeting: FakeMeeting;
  session: AttachSession;
  media: FakeMedia;
  windowers: Map<string, ScriptWindower[]>;
  rec: ReturnType<typeof recordingSink>;
  identity: string;
  /** The gateway addresses the session opened a socket to, in order. */
  opened: string[];
}

async function rig(
  setup: (m: FakeMeeting) => void = (m) => m.push(created, joined('p1', 'Ada'), live),
  extra: { token?: string | null; freshToken?: () => Promise<string | null>; identityRead?: Promise<void> } = {},
): Promise<Rig> {
  const id = `m${++serial}`;
  const meeting = gw.meeting(id);
  setup(meeting);
  const media = new FakeMedia();
  const rec = recordingSink();
  const windowers = new Map<string, ScriptWindower[]>();
  const opened: string[] = [];
  const signer = new TestSigner(seed);
  const key = signingIdentity(signer, await signer.agentIdentity());
  let voice = '';
  const session = new AttachSession({
    service: gw.base,
    meetingId: id,
    key: async () => {
      await extra.identityRead;
      return key;
    },
    token: extra.token ?? null,
    freshToken: extra.freshToken ?? null,
    media: media as unknown as ListenMedia,
    makeWindower: (o) => {
      const w = new ScriptWindower(o);
      windowers.set(voice, [...(windowers.get(voice) ?? []), w]);
      return w;
    },
    name: 'Ossler',
    sink: rec.sink,
    socket: (url) => {
      opened.push(url);
      return socket(url);
    },
  });
  // The windower is made on a voice's first block: remember whose block it was.
  const speak = media.speak.bind(media);
  media.speak = (identity, samples, rate) => {
    voice = identity;
    speak(identity, samples, rate);
  };
  sessions.push(session);
  return { meeting, session, media, windowers, rec, identity: key.identity, opened };
}

const block = () => new Float32Array(480).fill(0.1);
const phases = (r: Rig) => r.rec.of('phase').map((c) => c[0]);
const notices = (r: Rig) => r.rec.of('notice').map((c) => c[0] as string);

describe('admission', () => {
  it('proposes a signed manifest, proves the identity and hears the room', async () => {
    const r = await rig(undefined, { token: 'user-token' });
    await r.session.start();
    expect(r.meeting.manifests).toHaveLength(1);
    expect(r.meeting.manifests[0]).toMatchObject({ signed: true, manifest: { v: 1, identity: r.identity, name: 'Ossler', records: true, locality: 'local' } });
    expect(r.meeting.proofs).toEqual([true]);
    expect(r.meeting.connections[0].user).toBe('user-token');
    expect(phases(r)).toEqual(['connecting', 'attached']);
    expect(r.media.dials).toHaveLength(1);
    expect(r.session.hearing).toBe('listening');
    await until(() => r.meeting.hearings.length > 0);
    expect(r.meeting.hearings[0]).toEqual({ state: 'listening', detail: null });
  });

  it('waits for the host, then attaches', async () => {
    const r = await rig((m) => {
      m.admission = 'hold';
      m.push(created);
    });
    const started = r.session.start();
    await until(() => phases(r).includes('pending'));
    expect(r.rec.of('phase').find((c) => c[0] === 'pending')?.[1]).toBe('waiting for the host');
    r.meeting.admit();
    await started;
    expect(phases(r)).toEqual(['connecting', 'pending', 'attached']);
  });

  it.each([
    ['host', 'not today', 'The host or a moderator declined the Ossler.'],
    ['gateway', 'this agent already awaits a decision', 'This Ossler already waits for the host or a moderator to admit it.'],
  ])('a refusal by the %s fails the start with its message', async (by, reason, shown) => {
    const r = await rig((m) => (m.admission = 'hold'));
    const started = r.session.start();
    await until(() => phases(r).includes('pending'));
    r.meeting.reject(by, reason);
    const err = await started.then(
      () => null,
      (e: unknown) => e,
    );
    expect(attachErrorText(err)).toBe(shown);
    expect(r.media.dials).toHaveLength(0);
  });

  // The account's user token travels in the socket's query: it names the account and never
  // shows in the message (which is also reported to the account server for a summons).
  it.each([
    ['without a pairing', null],
    ['with the account\'s user token', 'user-token-7f3a9c'],
  ])('an unreachable service names its address, %s', async (_case, token) => {
    const r = await rig();
    const s = new AttachSession({ ...(r.session as unknown as { c: ConstructorParameters<typeof AttachSession>[0] }).c, service: 'http://127.0.0.1:9', token });
    const err = await s.start().then(
      () => null,
      (e: unknown) => e,
    );
    expect(attachErrorText(err)).toBe('The Ossler could not reach the meeting service at http://127.0.0.1:9/api/agent/' + r.meeting.id + '. Check the address and your connection, then attach again.');
    expect(String(err)).not.toContain('user-token-7f3a9c');
  });
});

describe('time limits before the admission', () => {
  /** A service that takes the WebSocket and never says a word. */
  async function silentService(): Promise<string> {
    const { WebSocketServer } = await import('ws');
    const server = new WebSocketServer({ port: 0, host: '127.0.0.1' });
    await new Promise<void>((ok) => server.once('listening', () => ok()));
    after.push(() => new Promise<void>((ok) => server.close(() => ok())));
    return `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  }
  const after: (() => Promise<void>)[] = [];
  afterEach(async () => {
    for (const f of after.splice(0)) await f();
  });
  const configOf = (r: Rig) => (r.session as unknown as { c: ConstructorParameters<typeof AttachSession>[0] }).c;
  const failure = (p: Promise<unknown>) =>
    p.then(
      () => null,
      (e: unknown) => attachErrorText(e),
    );

  it.each([
    [
      'a service that never answers ends the attach with its address',
      async (r: Rig) => {
        const service = await silentService();
        return { c: { ...configOf(r), service, waits: { gateway: 300 } }, want: `The meeting service at ${service} did not answer within 0.3 seconds. Check the address and your connection, then attach again.` };
      },
    ],
    [
      'a keyring that never answers ends the attach',
      async (r: Rig) => ({
        c: { ...configOf(r), key: () => new Promise<never>(() => undefined), waits: { identity: 300 } },
        want: 'The keyring did not give the Ossler its agent identity within 0.3 seconds. If the system asks to unlock or create a keyring, answer it, then attach again.',
      }),
    ],
    [
      'a keyring that refuses gives its reason',
      async (r: Rig) => ({ c: { ...configOf(r), key: () => Promise.reject(new Error('The keyring request was cancelled.')) }, want: 'The Ossler could not read its agent identity from the keyring. The keyring request was cancelled.' }),
    ],
  ] as const)('%s', async (_n, arrange) => {
    const r = await rig();
    const { c, want } = await arrange(r);
    const s = new AttachSession(c);
    sessions.push(s);
    expect(await failure(s.start())).toBe(want);
    expect(r.meeting.manifests).toHaveLength(0);
  });

  it('has no limit once the host decides', async () => {
    const r = await rig((m) => {
      m.admission = 'hold';
      m.push(created);
    });
    const s = new AttachSession({ ...configOf(r), waits: { gateway: 200 } });
    sessions.push(s);
    const started = s.start();
    await new Promise((ok) => setTimeout(ok, 600));
    expect(r.meeting.manifests).toHaveLength(1);
    r.meeting.admit();
    await started;
    expect(s.phase).toBe('attached');
  });
});

describe('the meeting as it runs', () => {
  it('describes the meeting, its people and its sections; a section change waits for the replay to end', async () => {
    const r = await rig((m) => m.push(created, joined('p1', 'Ada'), live, { type: 'element.started', payload: { elementId: 'e2' } }));
    await r.session.start();
    await until(() => r.rec.of('sectionChange').length > 0);
    expect(r.rec.of('session')[0][0]).toMatchObject({ start: START, title: 'Weekly sync', sections: [{ id: 's1', title: 'Intro' }, { id: 's2', title: 'Plans' }] });
    expect(r.rec.of('speaker')).toEqual([[{ id: 'p1', name: 'Ada', cursor: 2 }]]);
    expect(r.rec.of('runtimePhase')).toEqual([['live']]);
    // Delivered at "live", after every replayed event.
    const order = r.rec.calls.map((c) => c[0]);
    expect(order.indexOf('sectionChange')).toBeGreaterThan(order.indexOf('runtimePhase'));
    expect(r.rec.of('sectionChange')).toEqual([['s2']]);
  });

  it("posts a consenting voice's line and takes the meeting's copy back as the transcript", async () => {
    const r = await rig();
    await r.session.start();
    r.media.speak('p1', block(), 48000);
    expect(r.rec.of('voice')[0]).toEqual(['p1', 'p1', expect.closeTo(0.1, 5)]);
    r.windowers.get('p1')![0].final('hello there', [{ w: 'hello', t0: 10.4, t1: 400.2 }, { w: 'there', t0: 410, t1: Infinity }]);
    await until(() => r.rec.of('entry').length > 0);
    expect(r.meeting.appended[0]).toMatchObject({ speakerId: 'p1', text: 'hello there', words: [{ w: 'hello', t: 10, e: 401 }, { w: 'there', t: 410 }] });
    const at = r.meeting.appended[0].at as number;
    expect(at).toBeGreaterThanOrEqual(59_000);
    expect(r.rec.of('entry')[0][0]).toMatchObject({ speakerId: 'p1', sectionId: 's1', text: 'hello there', at: at / 1000, words: [{ w: 'hello', t0: 10 }, { w: 'there', t0: 410 }] });
  });

  it('drops a window whose consent was withdrawn, even when its decode ends later', async () => {
    const r = await rig();
    await r.session.start();
    r.media.speak('p1', block());
    const first = r.windowers.get('p1')![0];
    r.meeting.push({ type: 'consent.changed', payload: { participantId: 'p1', consent: { transcribe: false } } });
    await until(() => first.discarded);
    first.o.onFinal('late words', 1); // a decode that was already running
    r.media.speak('p1', block());
    await new Promise((res) => setTimeout(res, 100));
    expect(r.meeting.appended).toEqual([]);
    expect(notices(r)).toContain('dropped audio from Ada — no transcription consent (the media plane should not have delivered it)');
    // Consent given again: a new window of a new epoch goes through.
    r.meeting.push({ type: 'consent.changed', payload: { participantId: 'p1', consent: { transcribe: true } } });
    await until(() => r.session.state().consent.p1?.transcribe === true);
    r.media.speak('p1', block());
    r.windowers.get('p1')![1].final('back again');
    await until(() => r.meeting.appended.length === 1);
    expect(r.meeting.appended[0].text).toBe('back again');
  });

  it('keeps speech off the record in the lobby and says when the meeting begins', async () => {
    const r = await rig((m) => m.push(created, joined('p1', 'Ada')));
    await r.session.start();
    r.media.speak('p1', block());
    r.windowers.get('p1')![0].final('too early');
    r.media.speak('p1', block());
    r.windowers.get('p1')![0].final('still early');
    await new Promise((res) => setTimeout(res, 50));
    expect(notices(r).filter((n) => n.startsWith('still arriving'))).toHaveLength(1);
    r.meeting.push(live);
    await until(() => notices(r).includes('the meeting began — speech goes on the record'));
    expect(r.meeting.appended).toEqual([]);
  });

  it('a transcription pause ends every voice (its window is sent) and stops feeding', async () => {
    const r = await rig();
    await r.session.start();
    r.media.speak('p1', block());
    r.meeting.push({ type: 'transcription.paused', topic: 'runtime', at: 70_000, payload: { by: 'host' } });
    await until(() => r.meeting.appended.length === 1);
    expect(r.meeting.appended[0].text).toBe('flushed line');
    expect(r.windowers.get('p1')![0].stopped).toBe(true);
    r.media.speak('p1', block());
    expect(r.windowers.get('p1')).toHaveLength(1);
  });
});

describe('what the Ossler keeps of the meeting', () => {
  // Only the audio of the owner's own account is kept, under the consent the meeting asks for:
  // the session says when some is kept and when none is, so that nothing claims a recording.
  it('tells when the owner’s voice is kept and when nothing is', async () => {
    const owner = { type: 'participant.joined', payload: { participant: { id: 'p1', kind: 'human', name: 'Ada', userSub: 'u1', consent: { transcribe: true } } } };
    const r = await rig((m) => m.push(created, owner, joined('p2', 'Bo'), live));
    await r.session.start();
    await new Promise((res) => setTimeout(res, 50));
    expect(r.rec.of('recording')).toEqual([]);
    r.meeting.push({ type: 'agent.admitted', payload: { identity: r.identity, userSub: 'u1', manifest: { name: 'Ossler' } } });
    await until(() => r.rec.of('recording').length === 1);
    r.meeting.push({ type: 'transcription.paused', payload: {} });
    await until(() => r.rec.of('recording').length === 2);
    r.meeting.push({ type: 'transcription.resumed', payload: {} });
    await until(() => r.rec.of('recording').length === 3);
    await r.session.detach({ leave: true });
    expect(r.rec.of('recording')).toEqual([[true], [false], [true], [false]]);
  });
});

describe('losing and regaining', () => {
  it('after close 4000 it connects again from the cursor; a line decoded meanwhile waits for the new gateway', async () => {
    const r = await rig(undefined, { token: 'user-1', freshToken: async () => 'user-2' });
    await r.session.start();
    await until(() => r.rec.of('runtimePhase').length > 0);
    const cursor = r.session.eventCursor;
    r.media.speak('p1', block());
    r.meeting.close(4000, 'restart');
    await until(() => r.session.hearing === 'reconnecting');
    expect(r.rec.of('notice')).toContainEqual(["lost the room's audio (the connection to the meeting closed with 4000) — connecting again", 'hearing']);
    // The open window was ended when the connection closed; its line waits for the new gateway.
    expect(r.meeting.appended).toEqual([]);
    await until(() => notices(r).includes('connected to the meeting again'));
    expect(r.meeting.connections.map((c) => c.user)).toEqual(['user-1', 'user-2']);
    expect(r.meeting.manifests[1].since).toBe(cursor);
    await until(() => r.meeting.appended.length === 1);
    expect(r.meeting.appended[0]).toMatchObject({ text: 'flushed line', speakerId: 'p1' });
    expect(r.session.hearing).toBe('listening');
    expect(phases(r)).toEqual(['connecting', 'attached', 'attached']);
  });

  // A meeting service may replay from the cursor it was asked for, or from further back,
  // after a lost connection: an event it already delivered counts once.
  const planned = { ...created, payload: { ...created.payload, path: { elements: [{ id: 'e1', sectionId: 's1', title: 'Intro', plannedSeconds: 600 }] } } };
  it.each([
    ['its own line comes back as one transcript line', (r: Rig) => r.rec.of('entry').length, 1],
    ['a repeated whisper counts once', (r: Rig) => r.session.state().whispers.map((w) => w.count), [2]],
    ['a timer extension adds its seconds once', (r: Rig) => r.session.state().timers.e1?.extendedBy, 120],
  ] as const)('events sent again after a lost connection are taken once: %s', async (_name, outcome, once) => {
    const r = await rig(
      (m) =>
        m.push(
          planned,
          joined('p1', 'Ada'),
          live,
          { type: 'element.started', payload: { elementId: 'e1' } },
          { type: 'whisper.posted', payload: { text: 'slow down' } },
          { type: 'whisper.posted', payload: { text: 'slow down' } },
          { type: 'timer.extended', payload: { elementId: 'e1', seconds: 120 } },
        ),
      { token: 'user-1', freshToken: async () => 'user-2' },
    );
    await r.session.start();
    r.media.speak('p1', block());
    r.windowers.get('p1')![0].final('hello there');
    await until(() => r.rec.of('entry').length === 1);
    const seen = r.meeting.events.map((e: object) => ({ ...e }) as { id: number; type: string });
    const last = seen[seen.length - 1].id;
    expect(r.session.eventCursor).toBe(last);
    r.meeting.close(4000, 'restart');
    await until(() => notices(r).includes('connected to the meeting again'), 15_000);
    // The service sends again what followed the section's start, each event under its own id.
    r.meeting.push(...seen.slice(seen.findIndex((e) => e.type === 'element.started') + 1));
    r.meeting.push({ type: 'chime.rung' });
    await until(() => r.session.eventCursor === last + 1, 15_000);
    expect(outcome(r)).toEqual(once);
  }, 40_000);

  it('detaching while a fresh token for the lost connection is fetched does not connect again', async () => {
    let asked = false;
    let give: (t: string) => void = () => undefined;
    const fresh = new Promise<string>((ok) => (give = ok));
    const r = await rig(undefined, {
      token: 'user-1',
      freshToken: () => {
        asked = true;
        return fresh;
      },
    });
    await r.session.start();
    r.meeting.close(4000, 'restart');
    await until(() => asked);
    await r.session.detach({ leave: true });
    give('user-2');
    await fresh;
    // The regain opens its gateway in the turn the token arrives in.
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(r.opened).toHaveLength(1);
    expect(r.rec.of('phase').at(-1)).toEqual(['detached', 'detached locally', null]);
  });

  it('a meeting that asks to wait again after a lost connection is not rejoined', async () => {
    const r = await rig();
    await r.session.start();
    r.meeting.admission = 'hold';
    r.meeting.close(4000, 'restart');
    await until(() => r.session.phase === 'detached');
    expect(r.rec.of('phase').at(-1)).toEqual([
      'detached',
      'the meeting did not take the Ossler back: its admission ended while the connection was lost. Attach again to ask the host or a moderator.',
      null,
    ]);
    expect(r.meeting.connections).toHaveLength(2);
  });

  it.each([
    [4403, 'spam', 'ejected by the host or a moderator (spam)', null],
    [4413, '', 'left the meeting', null],
    [4412, 'ended', 'the meeting ended', 'ended'],
    [4412, 'adjourned', 'the meeting was adjourned; the Ossler asks to join again when it reopens', 'adjourned'],
  ])('close %i ends the attach for good', async (code, reason, text, end) => {
    const r = await rig();
    await r.session.start();
    r.meeting.close(code, reason);
    await until(() => r.session.phase === 'detached');
    expect(r.rec.of('phase').at(-1)).toEqual(['detached', text, end]);
    await new Promise((res) => setTimeout(res, 700));
    expect(r.meeting.connections).toHaveLength(1);
  });

  it('a meeting that adjourns during the replay ends attached without media, not hearing', async () => {
    const r = await rig((m) => m.push(created, joined('p1', 'Ada'), live, { type: 'phase.changed', payload: { phase: 'adjourned' } }));
    await r.session.start();
    expect(r.session.phase).toBe('attached');
    expect(r.session.hearing).toBe('not_hearing');
    expect(r.media.dials).toHaveLength(0);
  });

  it('a lost media connection is dialed again with a fresh credential', async () => {
    const r = await rig();
    await r.session.start();
    r.media.emit({ kind: 'connection', state: 'lost', rejoin: true, detail: 'network' });
    expect(r.session.hearing).toBe('reconnecting');
    await until(() => r.media.dials.length === 2);
    await until(() => r.session.hearing === 'listening');
    expect(r.meeting.credentialAsks).toBe(1);
    expect(notices(r)).toContain('hearing the room again');
  });

  it('a terminal credential refusal stops connecting again; a final loss does not rejoin', async () => {
    const r = await rig();
    await r.session.start();
    r.meeting.credentialMode = 'refuse-terminal';
    r.media.emit({ kind: 'connection', state: 'lost', rejoin: true, detail: 'network' });
    await until(() => notices(r).includes('stopped connecting again: no media for you'));
    expect(r.session.hearing).toBe('not_hearing');
    r.media.emit({ kind: 'connection', state: 'lost', rejoin: false, detail: 'ParticipantRemoved' });
    await new Promise((res) => setTimeout(res, 700));
    expect(r.media.dials).toHaveLength(1);
  });

  it('detaching sends the open windows, leaves and closes', async () => {
    const r = await rig();
    await r.session.start();
    r.media.speak('p1', block());
    await r.session.detach({ leave: true });
    expect(r.meeting.appended.map((a) => a.text)).toEqual(['flushed line']);
    expect(r.meeting.leaves).toBe(1);
    expect(r.rec.of('phase').at(-1)).toEqual(['detached', 'detached locally', null]);
    expect(r.media.listening).toBe(false);
  });

  it('detaching while the identity is still read never joins the meeting', async () => {
    let read: () => void = () => undefined;
    const r = await rig(undefined, { identityRead: new Promise<void>((ok) => (read = ok)) });
    const started = r.session.start().then(
      () => 'started',
      (err: unknown) => String(err),
    );
    await r.session.detach({ leave: true });
    read();
    // The start has ended: a join it still made would have reached the gateway by now.
    await started;
    expect(r.meeting.connections).toHaveLength(0);
    expect(r.media.dials).toHaveLength(0);
    expect(r.rec.of('phase').at(-1)).toEqual(['detached', 'detached locally', null]);
  });

  it('detaching while the media still dials leaves the meeting', async () => {
    const r = await rig();
    // A dial that the media's disconnect cuts short, as the real one is.
    let cut: (err: Error) => void = () => undefined;
    r.media.connect = (credential) => {
      r.media.dials.push(credential);
      return new Promise<void>((_ok, fail) => (cut = fail));
    };
    const disconnect = r.media.disconnect.bind(r.media);
    r.media.disconnect = () => {
      disconnect();
      cut(new Error('The media connection closed while it was dialing.'));
    };
    const started = r.session.start().then(
      () => 'started',
      (err: unknown) => String(err),
    );
    await until(() => r.media.dials.length === 1);
    await r.session.detach({ leave: true });
    await started;
    expect(r.meeting.leaves).toBe(1);
    expect(r.rec.of('phase').at(-1)).toEqual(['detached', 'detached locally', null]);
  });

  it('a gateway that stays silent while it is regained is given up after the time limit, and the next one is taken', async () => {
    const { WebSocketServer } = await import('ws');
    const silent = new WebSocketServer({ port: 0, host: '127.0.0.1' });
    await new Promise<void>((ok) => silent.once('listening', () => ok()));
    try {
      const r = await rig();
      const c = (r.session as unknown as { c: ConstructorParameters<typeof AttachSession>[0] }).c;
      // Only the first connection after the loss reaches a service that never answers.
      let opened = 0;
      const session = new AttachSession({
        ...c,
        waits: { gateway: 2000 },
        socket: (url) => (++opened === 2 ? socket(`ws://127.0.0.1:${(silent.address() as { port: number }).port}/`) : socket(url)),
      });
      sessions.push(session);
      await session.start();
      r.media.speak('p1', block());
      r.meeting.close(4000, 'restart');
      await until(() => r.meeting.appended.length === 1, 20_000);
      expect(r.meeting.appended[0]).toMatchObject({ text: 'flushed line', speakerId: 'p1' });
      expect(opened).toBeGreaterThanOrEqual(3);
      expect(session.phase).toBe('attached');
    } finally {
      for (const ws of silent.clients) ws.terminate();
      await new Promise<void>((ok) => silent.close(() => ok()));
    }
  }, 40_000);

  it('detaching ends when the meeting never answers the last line, and says the line may be missing', async () => {
    const r = await rig();
    const c = (r.session as unknown as { c: ConstructorParameters<typeof AttachSession>[0] }).c;
    // A connection that went quiet on the way to the service: the lines it takes never arrive.
    const deaf = (url: string) => {
      const ws = socket(url);
      const send = ws.send.bind(ws);
      ws.send = (data: string) => {
        if ((JSON.parse(data) as { kind?: string }).kind !== 'command') send(data);
      };
      return ws;
    };
    const session = new AttachSession({ ...c, socket: deaf, waits: { answers: 1000 } });
    sessions.push(session);
    await session.start();
    r.media.speak('p1', block());
    const ended = await Promise.race([session.detach({ leave: true }).then(() => 'detached'), new Promise((ok) => setTimeout(() => ok('still waiting'), 20_000))]);
    expect(ended).toBe('detached');
    expect(session.phase).toBe('detached');
    expect(r.meeting.leaves).toBe(1);
    expect(r.rec.of('notice').map((n) => n[0])).toContain('a line of Ada may be missing: the connection to the meeting closed as it was sent');
  }, 40_000);

  it('detaching while the gateway it regains stays silent ends the attach and drops the waiting line', async () => {
    const { WebSocketServer } = await import('ws');
    const silent = new WebSocketServer({ port: 0, host: '127.0.0.1' });
    await new Promise<void>((ok) => silent.once('listening', () => ok()));
    try {
      const r = await rig();
      const c = (r.session as unknown as { c: ConstructorParameters<typeof AttachSession>[0] }).c;
      // The first connection reaches the meeting; the one after the loss reaches a service that never answers.
      let opened = 0;
      const session = new AttachSession({
        ...c,
        socket: (url) => (++opened === 1 ? socket(url) : socket(`ws://127.0.0.1:${(silent.address() as { port: number }).port}/`)),
      });
      sessions.push(session);
      await session.start();
      r.media.speak('p1', block());
      r.meeting.close(4000, 'restart');
      await until(() => opened === 2, 10_000);
      const ended = await Promise.race([session.detach({ leave: true }).then(() => 'detached'), new Promise((ok) => setTimeout(() => ok('still waiting'), 20_000))]);
      expect(ended).toBe('detached');
      expect(session.phase).toBe('detached');
      expect(r.meeting.appended).toEqual([]);
    } finally {
      for (const ws of silent.clients) ws.terminate();
      await new Promise<void>((ok) => silent.close(() => ok()));
    }
  }, 40_000);

  // What the card shows of the meeting is in the page's language.
  it.each([
    ['de', 'Ton von Ada verworfen — keine Zustimmung zur Transkription (die Medienebene hätte ihn nicht liefern sollen)', 'lokal getrennt'],
    ['de-x-sie', 'Ton von Ada verworfen — keine Zustimmung zur Transkription (die Medienebene hätte ihn nicht liefern sollen)', 'lokal getrennt'],
  ])('says what it notices in the page language: %s', async (lang, dropped, detached) => {
    const was = (globalThis as { document?: unknown }).document;
    (globalThis as { document?: unknown }).document = { documentElement: { getAttribute: () => lang } };
    try {
      const r = await rig((m) => m.push(created, joined('p1', 'Ada', false), live));
      await r.session.start();
      r.media.speak('p1', block());
      await r.session.detach({ leave: true });
      expect(notices(r)).toContain(dropped);
      expect(r.rec.of('phase').at(-1)).toEqual(['detached', detached, null]);
    } finally {
      (globalThis as { document?: unknown }).document = was;
    }
  });
});
