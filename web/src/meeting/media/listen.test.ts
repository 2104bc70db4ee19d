// The listen-only media against a fake room behind the room interface: the dial order,
// refusals, which tracks are heard, one pump per voice, and the media events.
import { DisconnectReason, RoomEvent } from 'livekit-client';
import { describe, expect, it } from 'vitest';
import type { MediaEvent } from './types';
import { LiveKitListenMedia, type ParticipantLike, type PublicationLike, type RoomLike, type TrackLike } from './listen';

type Listener = (...a: never[]) => void;

class FakeRoom implements RoomLike {
  remoteParticipants = new Map<string, ParticipantLike>();
  connects: Record<string, unknown>[] = [];
  disconnected = 0;
  private listeners = new Map<string, Listener[]>();
  /** How connect behaves: resolve, or reject with the error after running `during`. */
  constructor(
    private readonly outcome: { error?: unknown; during?: (room: FakeRoom) => void } = {},
  ) {}
  async connect(url: string, token: string, options: Record<string, unknown>): Promise<void> {
    this.connects.push({ url, token, ...options });
    this.outcome.during?.(this);
    if (this.outcome.error) throw this.outcome.error;
  }
  async disconnect(): Promise<void> {
    this.disconnected++;
  }
  on(event: string, listener: Listener): this {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
    return this;
  }
  removeAllListeners(): this {
    this.listeners.clear();
    return this;
  }
  fire(event: string, ...args: unknown[]): void {
    for (const l of this.listeners.get(event) ?? []) (l as (...a: unknown[]) => void)(...args);
  }
}

const track = (sid: string): TrackLike => ({ sid, mediaStreamTrack: {} as MediaStreamTrack, attach: () => ({}) as HTMLMediaElement, detach: () => undefined });
function publication(sid: string, source = 'microphone', kind = 'audio'): PublicationLike & { subscribed: boolean[] } {
  const subscribed: boolean[] = [];
  return { trackSid: sid, kind, source, subscribed, setSubscribed: (on: boolean) => void subscribed.push(on) };
}
const person = (identity: string, ...pubs: PublicationLike[]): ParticipantLike => ({ identity, trackPublications: new Map(pubs.map((p) => [p.trackSid, p])) });

function rig(rooms: FakeRoom[]) {
  const made: FakeRoom[] = [];
  const pumps: { track: TrackLike; block: (s: Float32Array, r: number) => void; stopped: boolean }[] = [];
  const logs: unknown[][] = [];
  const media = new LiveKitListenMedia(
    () => {
      const r = rooms.shift() ?? new FakeRoom();
      made.push(r);
      return r;
    },
    {
      start: (t, block) => {
        const p = { track: t, block, stopped: false };
        pumps.push(p);
        return () => void (p.stopped = true);
      },
      close: () => undefined,
    },
    (...a) => void logs.push(a),
    () => true,
  );
  const events: MediaEvent[] = [];
  const heard: [string, number][] = [];
  media.onMediaEvent((e) => void events.push(e));
  media.onAudio((id, s) => void heard.push([id, s.length]));
  return { media, made, pumps, events, heard, logs };
}

const CRED = { provider: 'livekit', url: 'wss://media.example', token: 't1' };
const leaveRequest = Object.assign(new Error('left'), { name: 'ConnectionError', reason: 4 });

describe('dialing', () => {
  it('a failed direct dial is retried once over relays only', async () => {
    const r = rig([new FakeRoom({ error: new Error('ice failed') }), new FakeRoom()]);
    await r.media.connect(CRED);
    expect(r.made.map((m) => m.connects)).toEqual([
      [{ url: 'wss://media.example', token: 't1', autoSubscribe: false, websocketTimeout: 10000, peerConnectionTimeout: 12000 }],
      [{ url: 'wss://media.example', token: 't1', autoSubscribe: false, websocketTimeout: 10000, peerConnectionTimeout: 12000, rtcConfig: { iceTransportPolicy: 'relay' } }],
    ]);
    expect(r.made[0].disconnected).toBe(1);
    expect(r.logs[0][0]).toBe('[attach-media] direct connect failed — retrying relay-only:');
  });

  it.each([
    ['a removal during the dial is terminal, with no relay attempt', new FakeRoom({ error: new Error('closed'), during: (room) => room.fire(RoomEvent.Disconnected, DisconnectReason.PARTICIPANT_REMOVED) }), 'The media room refused the Ossler (PARTICIPANT_REMOVED).', true],
    ['a leave request fails unchanged', new FakeRoom({ error: leaveRequest }), 'left', false],
    ['a drop right after connecting', new FakeRoom({ during: (room) => room.fire(RoomEvent.Disconnected, DisconnectReason.SIGNAL_CLOSE) }), 'The media connection closed right after it connected.', false],
  ])('%s', async (_n, room, message, terminal) => {
    const r = rig([room]);
    const err = await r.media.connect(CRED).then(() => null, (e: unknown) => e as Error & { terminal?: boolean });
    expect(err?.message).toBe(message);
    expect(err?.terminal === true).toBe(terminal);
    expect(r.made).toHaveLength(1);
    expect(room.disconnected).toBe(1);
    expect(r.events).toEqual([]);
  });

  // A room whose dial goes on until it is left, then fails as a dial cut short does.
  class DialingRoom extends FakeRoom {
    private cut: (() => void) | null = null;
    override async connect(url: string, token: string, options: Record<string, unknown>): Promise<void> {
      this.connects.push({ url, token, ...options });
      await new Promise<void>((_ok, fail) => (this.cut = () => fail(Object.assign(new Error('room connection has been cancelled'), { name: 'ConnectionError', reason: 3 }))));
    }
    override async disconnect(): Promise<void> {
      this.disconnected++;
      this.cut?.();
    }
  }

  it.each([
    ['a disconnect', (m: LiveKitListenMedia) => m.disconnect(), 1],
    ['a new dial', (m: LiveKitListenMedia) => m.connect({ ...CRED, token: 't2' }), 2],
  ])('a dial cut short by %s is not tried again over relays', async (_n, cut, rooms) => {
    const r = rig([new DialingRoom(), new FakeRoom(), new FakeRoom()]);
    const first = r.media.connect(CRED).then(() => null, (e: unknown) => e as Error);
    await new Promise((ok) => setTimeout(ok, 0));
    await cut(r.media);
    expect((await first)?.message).toBe('The media connection closed while it was dialing.');
    expect(r.made).toHaveLength(rooms);
    // Nothing but the room of the newer dial, if any, is still joined.
    expect(r.made.map((m) => m.connects.length - m.disconnected)).toEqual(rooms === 1 ? [0] : [0, 1]);
    expect(r.logs).toEqual([]);
  });

  it('a dial whose direct try failed stops when a newer dial comes while it leaves that room', async () => {
    let left!: () => void;
    const leaving = new Promise<void>((ok) => (left = ok));
    const slow = new (class extends FakeRoom {
      override disconnect(): Promise<void> {
        this.disconnected++;
        return leaving;
      }
    })({ error: new Error('ice failed') });
    const r = rig([slow, new FakeRoom(), new FakeRoom()]);
    const first = r.media.connect(CRED).then(() => null, (e: unknown) => e as Error);
    await new Promise((ok) => setTimeout(ok, 0));
    const second = r.media.connect({ ...CRED, token: 't2' });
    left();
    await second;
    expect((await first)?.message).toBe('The media connection closed while it was dialing.');
    expect(r.made).toHaveLength(2);
    expect(r.made[1].connects).toMatchObject([{ token: 't2' }]);
    expect(r.made[1].disconnected).toBe(0);
    // The newer dial's room is the one whose events count.
    r.made[1].fire(RoomEvent.Reconnecting);
    expect(r.events).toEqual([{ kind: 'connection', state: 'reconnecting', detail: 'restarting the media connection' }]);
  });

  it('refuses a credential of another provider', async () => {
    const r = rig([]);
    await expect(r.media.connect({ provider: 'jitsi', url: 'x', token: 'y' })).rejects.toThrow('This credential is for jitsi, not LiveKit.');
    expect(r.made).toEqual([]);
  });

  it('a second dial uses a fresh room and leaves the old one', async () => {
    const r = rig([new FakeRoom(), new FakeRoom()]);
    await r.media.connect(CRED);
    await r.media.connect({ ...CRED, token: 't2' });
    expect(r.made).toHaveLength(2);
    expect(r.made[0].disconnected).toBe(1);
    // Events of the old room no longer count.
    r.made[0].fire(RoomEvent.Reconnecting);
    expect(r.events).toEqual([]);
  });
});

describe('tracks and voices', () => {
  it('hears voices only: screen-share sound and video are never subscribed', async () => {
    const room = new FakeRoom();
    const mic = publication('m1');
    const screen = publication('s1', 'screen_share_audio');
    room.remoteParticipants.set('ada', person('ada', mic, screen, publication('v1', 'camera', 'video')));
    const r = rig([room]);
    await r.media.connect(CRED);
    expect(mic.subscribed).toEqual([true]);
    expect(screen.subscribed).toEqual([]);
    const late = publication('s2', 'screen_share');
    room.fire(RoomEvent.TrackPublished, late, person('bob'));
    room.fire(RoomEvent.TrackPublished, publication('s3', 'screen_share_audio'), person('bob'));
    expect(late.subscribed).toEqual([]);
    const bobMic = publication('m2');
    room.fire(RoomEvent.TrackPublished, bobMic, person('bob'));
    expect(bobMic.subscribed).toEqual([true]);
  });

  it('one pump per identity: a republished voice replaces the old pump', async () => {
    const room = new FakeRoom();
    const r = rig([room]);
    await r.media.connect(CRED);
    const ada = person('ada');
    room.fire(RoomEvent.TrackSubscribed, track('m1'), publication('m1'), ada);
    r.pumps[0].block(new Float32Array(4096), 48000);
    expect(r.heard).toEqual([['ada', 4096]]);
    room.fire(RoomEvent.TrackSubscribed, track('m2'), publication('m2'), ada);
    expect(r.pumps.map((p) => p.stopped)).toEqual([true, false]);
    expect(r.events).toEqual([{ kind: 'voice-ended', identity: 'ada', why: 'replaced' }]);
    // The old track going away does not end the new voice.
    room.fire(RoomEvent.TrackUnsubscribed, track('m1'), publication('m1'), ada);
    room.fire(RoomEvent.TrackUnpublished, publication('m1'), ada);
    expect(r.pumps[1].stopped).toBe(false);
    room.fire(RoomEvent.TrackMuted, publication('m2'), ada);
    expect(r.pumps[1].stopped).toBe(false);
    room.fire(RoomEvent.ParticipantDisconnected, ada);
    expect(r.pumps[1].stopped).toBe(true);
    expect(r.events.slice(1)).toEqual([
      { kind: 'voice-ended', identity: 'ada', why: 'muted' },
      { kind: 'voice-ended', identity: 'ada', why: 'left' },
    ]);
  });

  it('a subscription allowed later is taken', async () => {
    const room = new FakeRoom();
    const r = rig([room]);
    await r.media.connect(CRED);
    const mic = publication('m1');
    room.fire(RoomEvent.TrackSubscriptionPermissionChanged, mic, 'disallowed', person('ada'));
    room.fire(RoomEvent.TrackSubscriptionPermissionChanged, mic, 'allowed', person('ada'));
    expect(mic.subscribed).toEqual([true]);
    expect(r.events).toEqual([]);
  });
});

describe('connection events', () => {
  it.each([
    [RoomEvent.SignalReconnecting, [], { kind: 'connection', state: 'reconnecting', detail: 'resuming the signal connection' }],
    [RoomEvent.Reconnecting, [], { kind: 'connection', state: 'reconnecting', detail: 'restarting the media connection' }],
    [RoomEvent.Reconnected, [], { kind: 'connection', state: 'connected' }],
    [RoomEvent.Disconnected, [undefined], { kind: 'connection', state: 'lost', rejoin: true, detail: 'the media connection gave up reconnecting' }],
    [RoomEvent.Disconnected, [DisconnectReason.SERVER_SHUTDOWN], { kind: 'connection', state: 'lost', rejoin: true, detail: 'SERVER_SHUTDOWN' }],
    [RoomEvent.Disconnected, [DisconnectReason.ROOM_DELETED], { kind: 'connection', state: 'lost', rejoin: false, detail: 'ROOM_DELETED' }],
    [RoomEvent.Disconnected, [DisconnectReason.DUPLICATE_IDENTITY], { kind: 'connection', state: 'lost', rejoin: false, detail: 'DUPLICATE_IDENTITY' }],
  ])('%s %j', async (event, args, want) => {
    const room = new FakeRoom();
    const r = rig([room]);
    await r.media.connect(CRED);
    room.fire(event, ...args);
    expect(r.events).toEqual([want]);
  });

  it('a lost connection ends every voice as dropped; leaving is not reported', async () => {
    const room = new FakeRoom();
    const r = rig([room]);
    await r.media.connect(CRED);
    room.fire(RoomEvent.TrackSubscribed, track('m1'), publication('m1'), person('ada'));
    room.fire(RoomEvent.Disconnected, DisconnectReason.SERVER_SHUTDOWN);
    expect(r.events.map((e) => (e.kind === 'voice-ended' ? e.why : e.state))).toEqual(['dropped', 'lost']);
    const second = new FakeRoom();
    const r2 = rig([second]);
    await r2.media.connect(CRED);
    await r2.media.disconnect();
    second.fire(RoomEvent.Disconnected, DisconnectReason.CLIENT_INITIATED);
    expect(r2.events).toEqual([]);
    expect(second.disconnected).toBe(1);
  });
});
