// Listen-only media: the attach hears a meeting through its media room. It subscribes to
// the voice tracks only (never screen-share audio), runs one audio pump per participant,
// and never publishes anything. Dialing tries a direct connection first, then relayed
// transport only. Loaded as its own module when an attach starts.

import { logged } from '../../platform/log';
import { ConnectionErrorReason, DisconnectReason, Room, RoomEvent, Track } from 'livekit-client';
import type { MediaCredential } from '../gateway/frames';
import type { ListenMedia, MediaEvent } from './types';

const SIGNAL_TIMEOUT_MS = 10_000;
const PEER_TIMEOUT_MS = 12_000;
const DIAL_BOUND_MS = 20_000;
const BLOCK_FRAMES = 4096;

/** Disconnect reasons after which dialing again cannot help. */
const TERMINAL_REASONS = new Set<number>([DisconnectReason.PARTICIPANT_REMOVED, DisconnectReason.ROOM_DELETED, DisconnectReason.ROOM_CLOSED, DisconnectReason.DUPLICATE_IDENTITY]);

// ---- what the media uses of a room, its tracks and the audio graph ---------------------------

export interface TrackLike {
  sid?: string;
  mediaStreamTrack: MediaStreamTrack;
  attach(): HTMLMediaElement;
  detach(element: HTMLMediaElement): void;
}

export interface PublicationLike {
  trackSid: string;
  kind: string;
  source: string;
  track?: TrackLike;
  setSubscribed(on: boolean): void;
}

export interface ParticipantLike {
  identity: string;
  trackPublications: Map<string, PublicationLike>;
}

export interface RoomLike {
  remoteParticipants: Map<string, ParticipantLike>;
  connect(url: string, token: string, options: Record<string, unknown>): Promise<void>;
  disconnect(): Promise<void>;
  on(event: string, listener: (...args: never[]) => void): unknown;
  removeAllListeners(): unknown;
}

/** Starts delivering a track's audio in blocks; the answer stops it. */
export type PumpStarter = (track: TrackLike, onBlock: (samples: Float32Array, rate: number) => void) => () => void;

class MediaRefused extends Error {
  readonly terminal = true;
}

const reasonName = (reason: number | undefined) => (reason === undefined ? '' : (DisconnectReason[reason] ?? String(reason)));
const refusal = (reason: number) => new MediaRefused(`The media room refused the Ossler (${reasonName(reason)}).`);

/** A voice: audio that is not screen-share sound. */
export const isVoice = (p: Pick<PublicationLike, 'kind' | 'source'>) =>
  p.kind === Track.Kind.Audio && p.source !== Track.Source.ScreenShare && p.source !== Track.Source.ScreenShareAudio;

function bounded<T>(p: Promise<T>, attempt: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout>;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`media connection (${attempt}) timed out after ${DIAL_BOUND_MS / 1000}s`)), DIAL_BOUND_MS);
  });
  return Promise.race([p, limit]).finally(() => clearTimeout(timer));
}

const isLeaveRequest = (err: unknown) => !!err && typeof err === 'object' && (err as { reason?: unknown }).reason === ConnectionErrorReason.LeaveRequest && (err as { name?: unknown }).name === 'ConnectionError';

/** Pumps over one shared audio context: a muted, playing element makes the browser deliver the track. */
export function audioContextPumps(): { start: PumpStarter; close(): void } {
  let context: AudioContext | null = null;
  return {
    start(track, onBlock) {
      context ??= new AudioContext();
      if (context.state === 'suspended') void context.resume().catch(logged('resuming the audio context'));
      const ctx = context;
      const element = track.attach();
      element.muted = true;
      // The muted element only keeps the track flowing; the audio is taken through the context.
      void element.play?.().catch(() => undefined);
      const source = ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack]));
      const node = ctx.createScriptProcessor(BLOCK_FRAMES, 1, 1);
      node.onaudioprocess = (e) => onBlock(Float32Array.from(e.inputBuffer.getChannelData(0)), ctx.sampleRate);
      source.connect(node);
      node.connect(ctx.destination);
      return () => {
        node.onaudioprocess = null;
        source.disconnect();
        node.disconnect();
        track.detach(element);
      };
    },
    close() {
      // Cleanup only: the listening has ended.
      void context?.close().catch(() => undefined);
      context = null;
    },
  };
}

interface Dial {
  cancelled: boolean;
  dropped: boolean;
  refused: number | null;
}

export class LiveKitListenMedia implements ListenMedia {
  private room: RoomLike | null = null;
  private readonly audio = new Set<(identity: string, samples: Float32Array, rate: number) => void>();
  private readonly events = new Set<(e: MediaEvent) => void>();
  private readonly pumps = new Map<string, { trackId: string; stop: () => void }>();
  private dialed = false;
  private dial: Dial | null = null;
  private leaving = new WeakSet<RoomLike>();

  constructor(
    private readonly makeRoom: () => RoomLike = () => new Room({ adaptiveStream: false, dynacast: false }) as unknown as RoomLike,
    private readonly pumpsOf: { start: PumpStarter; close(): void } = audioContextPumps(),
    private readonly log: (...a: unknown[]) => void = (...a) => console.warn(...a),
    private readonly rtc: () => boolean = () => typeof RTCPeerConnection !== 'undefined',
  ) {}

  onAudio(cb: (identity: string, samples: Float32Array, rate: number) => void): () => void {
    this.audio.add(cb);
    return () => this.audio.delete(cb);
  }

  onMediaEvent(cb: (e: MediaEvent) => void): () => void {
    this.events.add(cb);
    return () => this.events.delete(cb);
  }

  private emit(e: MediaEvent): void {
    for (const cb of [...this.events]) cb(e);
  }

  // ---- dialing ----------------------------------------------------------------------------

  private fresh(): RoomLike {
    const room = this.makeRoom();
    this.bind(room);
    this.room = room;
    return room;
  }

  private async leave(room: RoomLike | null): Promise<void> {
    if (!room) return;
    this.leaving.add(room);
    // Leaving is best effort: the room is dropped either way.
    await room.disconnect().catch(() => undefined);
  }

  async connect(credential: MediaCredential): Promise<void> {
    if (credential.provider !== 'livekit') throw new Error(`This credential is for ${credential.provider}, not LiveKit.`);
    if (!this.rtc()) throw new MediaRefused('This window cannot hear meeting rooms: its web view has no real-time media connections.');
    if (this.dial) this.dial.cancelled = true;
    const dial: Dial = { cancelled: false, dropped: false, refused: null };
    this.dial = dial;
    if (this.dialed || !this.room) {
      const old = this.room;
      this.fresh();
      if (old) await this.leave(old);
    }
    this.dialed = true;
    const options = { autoSubscribe: false, websocketTimeout: SIGNAL_TIMEOUT_MS, peerConnectionTimeout: PEER_TIMEOUT_MS };
    try {
      try {
        await bounded(this.room!.connect(credential.url, credential.token, options), 'direct');
      } catch (err) {
        if (dial.refused !== null) throw refusal(dial.refused);
        if (isLeaveRequest(err)) throw err;
        // Cut short by a disconnect or a newer dial: the room that is current now is not ours.
        const cut = () => new Error('The media connection closed while it was dialing.');
        if (dial.cancelled) throw cut();
        this.log('[attach-media] direct connect failed — retrying relay-only:', err);
        await this.leave(this.room);
        if (dial.cancelled) throw cut();
        this.fresh();
        try {
          await bounded(this.room!.connect(credential.url, credential.token, { ...options, rtcConfig: { iceTransportPolicy: 'relay' } }), 'TURN relay');
        } catch (relayErr) {
          throw dial.refused !== null ? refusal(dial.refused) : relayErr;
        }
      }
      if (dial.cancelled) throw new Error('The media connection closed while it was dialing.');
      if (dial.refused !== null) throw refusal(dial.refused);
      if (dial.dropped) throw new Error('The media connection closed right after it connected.');
    } catch (err) {
      if (this.dial === dial) this.dial = null;
      const room = this.room;
      if (!dial.cancelled) await this.leave(room);
      throw err;
    }
    this.dial = null;
    this.subscribeVoices();
  }

  disconnect(): Promise<void> {
    if (this.dial) this.dial.cancelled = true;
    this.dial = null;
    for (const id of [...this.pumps.keys()]) this.stopPump(id);
    const room = this.room;
    this.room = null;
    this.pumpsOf.close();
    return this.leave(room);
  }

  // ---- room events --------------------------------------------------------------------------

  private subscribeVoices(): void {
    for (const p of this.room?.remoteParticipants.values() ?? []) for (const pub of p.trackPublications.values()) if (isVoice(pub) && !pub.track) pub.setSubscribed(true);
  }

  private bind(room: RoomLike): void {
    const current = <A extends unknown[]>(fn: (...a: A) => void) =>
      ((...a: A) => {
        if (this.room === room) fn(...a);
      }) as unknown as (...args: never[]) => void;
    room.on(RoomEvent.SignalReconnecting, current(() => this.emit({ kind: 'connection', state: 'reconnecting', detail: 'resuming the signal connection' })));
    room.on(RoomEvent.Reconnecting, current(() => this.emit({ kind: 'connection', state: 'reconnecting', detail: 'restarting the media connection' })));
    room.on(
      RoomEvent.Reconnected,
      current(() => {
        this.subscribeVoices();
        this.emit({ kind: 'connection', state: 'connected' });
      }),
    );
    room.on(
      RoomEvent.Disconnected,
      current((reason?: number) => {
        if (this.leaving.has(room)) return;
        const terminal = reason !== undefined && TERMINAL_REASONS.has(reason);
        if (this.dial) {
          this.dial.dropped = true;
          if (terminal) this.dial.refused = reason!;
          return;
        }
        for (const id of [...this.pumps.keys()]) this.endVoice(id, 'dropped');
        this.emit({ kind: 'connection', state: 'lost', rejoin: !terminal, detail: reason === undefined || reason === DisconnectReason.UNKNOWN_REASON ? 'the media connection gave up reconnecting' : reasonName(reason) });
      }),
    );
    room.on(
      RoomEvent.TrackPublished,
      current((pub: PublicationLike) => {
        if (isVoice(pub)) pub.setSubscribed(true);
      }),
    );
    room.on(
      RoomEvent.TrackSubscribed,
      current((track: TrackLike, pub: PublicationLike, p: ParticipantLike) => {
        if (isVoice(pub)) this.startPump(p.identity, track, pub.trackSid);
      }),
    );
    room.on(
      RoomEvent.TrackUnsubscribed,
      current((_t: TrackLike, pub: PublicationLike, p: ParticipantLike) => this.endVoice(p.identity, 'unsubscribed', pub.trackSid)),
    );
    room.on(
      RoomEvent.TrackUnpublished,
      current((pub: PublicationLike, p: ParticipantLike) => this.endVoice(p.identity, 'unpublished', pub.trackSid)),
    );
    room.on(
      RoomEvent.TrackMuted,
      current((pub: PublicationLike, p: ParticipantLike) => {
        if (this.pumps.get(p.identity)?.trackId === pub.trackSid) this.emit({ kind: 'voice-ended', identity: p.identity, why: 'muted' });
      }),
    );
    room.on(
      RoomEvent.ParticipantDisconnected,
      current((p: ParticipantLike) => this.endVoice(p.identity, 'left')),
    );
    room.on(
      RoomEvent.TrackSubscriptionPermissionChanged,
      current((pub: PublicationLike, status: string) => {
        if (status === 'allowed' && isVoice(pub)) pub.setSubscribed(true);
      }),
    );
  }

  // ---- pumps ----------------------------------------------------------------------------------

  private startPump(identity: string, track: TrackLike, trackId: string): void {
    if (this.pumps.has(identity)) this.endVoice(identity, 'replaced');
    const stop = this.pumpsOf.start(track, (samples, rate) => {
      for (const cb of [...this.audio]) cb(identity, samples, rate);
    });
    this.pumps.set(identity, { trackId, stop });
  }

  private stopPump(identity: string): void {
    const pump = this.pumps.get(identity);
    if (!pump) return;
    this.pumps.delete(identity);
    pump.stop();
  }

  /** Ends a voice; with a track id, only when it is the pump's track. */
  private endVoice(identity: string, why: 'dropped' | 'unsubscribed' | 'unpublished' | 'left' | 'replaced', trackId?: string): void {
    const pump = this.pumps.get(identity);
    if (!pump || (trackId !== undefined && pump.trackId !== trackId)) return;
    this.stopPump(identity);
    this.emit({ kind: 'voice-ended', identity, why });
  }
}

/** The listen-only media of an attach. */
export function createListenMedia(): ListenMedia {
  return new LiveKitListenMedia();
}
