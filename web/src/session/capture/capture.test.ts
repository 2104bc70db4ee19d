import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../testing/fakeVault';
import { MicrophoneArbiter, constraintKey } from './arbiter';
import { CaptureError, CaptureStopped, SystemAudioUnavailable, captureErrorOf, captureFailureMessage } from './errors';
import { openMicrophone } from './microphone';
import type { PermissionStateOrUnknown } from './permission';
import type { BlockHandler, CapturePlatform, StreamLike } from './platform';
import { type CaptureDeps, CaptureLauncher, CaptureSession, type Transcriber } from './session';

class FakeTrack {
  enabled = true;
  readyState = 'live';
  constructor(
    readonly kind: string,
    private readonly settings: Record<string, unknown> = {},
  ) {}
  stop() {
    this.readyState = 'ended';
  }
  getSettings() {
    return this.settings;
  }
}

class FakeStream implements StreamLike {
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks() {
    return this.tracks;
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio');
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === 'video');
  }
}

class FakePlatform implements CapturePlatform {
  state: PermissionStateOrUnknown = 'granted';
  micAnswer: Promise<StreamLike> | null = null;
  streams: FakeStream[] = [];
  display: FakeStream | Error = new Error('NotAllowedError');
  onBlock: BlockHandler | null = null;
  closed = false;
  private grant: ((s: StreamLike) => void) | null = null;

  queryMicPermission = async () => this.state;
  asked: MediaStreamConstraints[] = [];
  getUserMedia = (c: MediaStreamConstraints) => {
    this.asked.push(c);
    if (this.micAnswer) return this.micAnswer;
    return new Promise<StreamLike>((resolve) => {
      this.grant = resolve;
    });
  };
  getDisplayMedia = async () => {
    if (this.display instanceof Error) throw this.display;
    return this.display;
  };
  openBlocks = async (_streams: StreamLike[], onBlock: BlockHandler) => {
    this.onBlock = onBlock;
    return {
      close: async () => {
        this.closed = true;
      },
    };
  };

  grantMic(settings: Record<string, unknown> = { echoCancellation: true, noiseSuppression: 'yes' }): FakeStream {
    const s = new FakeStream([new FakeTrack('audio', settings)]);
    this.streams.push(s);
    this.grant?.(s);
    return s;
  }
}

const sink = () => ({ onPcm: vi.fn(), onLevel: vi.fn() });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('capture errors', () => {
  it.each<[string, string, string, { constraint?: string }?]>([
    ['NotAllowedError', 'blocked', 'ossler.mic.blocked'],
    ['SecurityError', 'blocked', 'ossler.mic.blocked'],
    ['NotFoundError', 'missing', 'ossler.mic.missing'],
    ['TrackStartError', 'busy', 'ossler.mic.busy'],
    ['AbortError', 'busy', 'ossler.mic.busy'],
    ['OverconstrainedError', 'gone', 'ossler.mic.gone', { constraint: 'deviceId' }],
    // WebKitGTK without any microphone.
    ['OverconstrainedError', 'missing', 'ossler.mic.missing', { constraint: '' }],
    ['TypeError', 'other', 'ossler.listen.micUnavailable'],
  ])('%s reads as %s', (name, reason, _key, more) => {
    const e = captureErrorOf('microphone', { name, message: 'm', ...more }) as CaptureError;
    expect(e.reason).toBe(reason);
    expect(e.message).toBe(`microphone capture failed (${reason}): m`);
    expect(captureFailureMessage(e)).toMatch(/\.$/);
  });

  it('keeps the detail fallbacks and the kinds that need no message', () => {
    expect((captureErrorOf('microphone', { name: 'NotFoundError' }) as CaptureError).detail).toBe('NotFoundError');
    expect((captureErrorOf('microphone', 'odd') as CaptureError).detail).toBe('odd');
    expect(captureFailureMessage(new CaptureStopped('microphone'))).toBeNull();
    expect(captureFailureMessage(new SystemAudioUnavailable())).toContain('System audio is unavailable.');
    expect(captureFailureMessage(new CaptureError('microphone', 'no-answer', 'x'))).toContain('did not answer the microphone request');
  });
});

describe('openMicrophone', () => {
  it('keeps waiting while the permission prompt shows, then opens', async () => {
    const p = new FakePlatform();
    p.state = 'prompt';
    const asking: boolean[] = [];
    const opened = openMicrophone(p, { ...sink(), onAsking: (a) => asking.push(a) }, new MicrophoneArbiter());
    await vi.advanceTimersByTimeAsync(25_000);
    p.grantMic();
    const h = await opened;
    expect(h.micSettings).toEqual({ echoCancellation: true, noiseSuppression: true });
    expect(asking[0]).toBe(true);
    expect(asking.at(-1)).toBe(false);
  });

  it.each([
    ['granted', 10_000],
    ['unknown', 60_000],
  ] as const)('fails with no-answer when the state stays %s for %i ms', async (state, ms) => {
    const p = new FakePlatform();
    p.state = state;
    if (state === 'unknown') p.queryMicPermission = async () => Promise.reject(new Error('no query'));
    const opened = openMicrophone(p, sink(), new MicrophoneArbiter());
    const failed = expect(opened).rejects.toMatchObject({ reason: 'no-answer', detail: `no answer after ${ms} ms` });
    await vi.advanceTimersByTimeAsync(ms - 1);
    let done = false;
    void opened.catch(() => (done = true));
    await settle();
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await failed;
  });

  it('stops silently when withdrawn during the prompt and stops a stream granted later', async () => {
    const p = new FakePlatform();
    p.state = 'prompt';
    const abort = new AbortController();
    const opened = openMicrophone(p, { ...sink(), signal: abort.signal }, new MicrophoneArbiter());
    await settle();
    abort.abort();
    await expect(opened).rejects.toBeInstanceOf(CaptureStopped);
    const late = p.grantMic();
    await settle();
    expect(late.tracks[0].readyState).toBe('ended');
  });

  it.each([
    ['a microphone beside a call played out loud', true],
    ['any other microphone', false],
  ])('asks %s for the audio as it is: no automatic gain, no noise suppression', async (_n, aec) => {
    const p = new FakePlatform();
    p.micAnswer = Promise.resolve(new FakeStream([new FakeTrack('audio')]));
    await openMicrophone(p, { ...sink(), aec }, new MicrophoneArbiter());
    expect(p.asked).toEqual([{ audio: { echoCancellation: aec, noiseSuppression: false, autoGainControl: false } }]);
  });

  it('hands out each block at 16 kHz and levels every 0.25 s of context time', async () => {
    const p = new FakePlatform();
    p.micAnswer = Promise.resolve(new FakeStream([new FakeTrack('audio')]));
    const s = sink();
    await openMicrophone(p, s, new MicrophoneArbiter());
    const block = new Float32Array(4096).fill(0.05);
    p.onBlock?.(block, 48000, 1.0);
    block.fill(0);
    p.onBlock?.(new Float32Array(4096).fill(0.1), 48000, 1.1);
    p.onBlock?.(new Float32Array(4096).fill(0.3), 48000, 1.25);
    expect(s.onPcm).toHaveBeenCalledTimes(3);
    const pcm = s.onPcm.mock.calls.map((c) => c[0] as Float32Array);
    // A third of the samples, the same level once the filter has settled.
    expect(pcm.reduce((n, b) => n + b.length, 0)).toBeCloseTo((3 * 4096) / 3, -2);
    expect(pcm[0][600]).toBeCloseTo(0.05, 4);
    expect(s.onPcm.mock.calls.map((c) => c[1])).toEqual([16000, 16000, 16000]);
    expect(s.onLevel).toHaveBeenCalledTimes(1);
    expect(s.onLevel.mock.calls[0][0]).toBeCloseTo(Math.min(1, (4 * (0.05 + 0.1 + 0.3)) / 3), 6);
  });

  it('mixes tab audio only when the share carries audio and keeps the microphone on refusal', async () => {
    const p = new FakePlatform();
    p.micAnswer = Promise.resolve(new FakeStream([new FakeTrack('audio')]));
    const video = new FakeTrack('video');
    p.display = new FakeStream([new FakeTrack('audio'), video]);
    const h = await openMicrophone(p, { ...sink(), tabAudio: true }, new MicrophoneArbiter());
    expect(h.tabAudio).toBe(true);
    expect(video.readyState).toBe('ended');
    const silentShare = new FakeStream([new FakeTrack('video')]);
    p.display = silentShare;
    expect((await openMicrophone(p, { ...sink(), tabAudio: true }, new MicrophoneArbiter())).tabAudio).toBe(false);
    expect(silentShare.tracks[0].readyState).toBe('ended');
  });

  it('mutes by disabling the track and keeps it running', async () => {
    const p = new FakePlatform();
    const mic = new FakeStream([new FakeTrack('audio')]);
    p.micAnswer = Promise.resolve(mic);
    const h = await openMicrophone(p, { ...sink(), micMuted: true }, new MicrophoneArbiter());
    expect(mic.tracks[0]).toMatchObject({ enabled: false, readyState: 'live' });
    h.setMicMuted(false);
    expect(mic.tracks[0].enabled).toBe(true);
    await h.stop();
    expect(mic.tracks[0].readyState).toBe('ended');
    expect(p.closed).toBe(true);
  });
});

describe('MicrophoneArbiter', () => {
  it('writes request keys as three flags', () => {
    expect(constraintKey({ echoCancellation: false, noiseSuppression: false })).toBe('100');
    expect(constraintKey(true)).toBe('111');
  });

  it('lets a room request release a session microphone opened with other processing', async () => {
    const arbiter = new MicrophoneArbiter();
    const session = new FakeStream([new FakeTrack('audio')]);
    await arbiter.request('test', { audio: { echoCancellation: false } }, async () => session);
    const room = new FakeStream([new FakeTrack('audio')]);
    const got = await arbiter.request('room', { audio: { echoCancellation: true } }, async () => room);
    expect(got).toBe(room);
    expect(session.tracks[0].readyState).toBe('ended');
    expect(room.tracks[0].readyState).toBe('live');
  });

  it('makes a session request wait for a room request with other processing that is still opening', async () => {
    const arbiter = new MicrophoneArbiter();
    let openRoom!: (s: StreamLike) => void;
    const roomDone = arbiter.request('room', { audio: {} }, () => new Promise((r) => (openRoom = r)));
    const order: string[] = [];
    const sessionDone = arbiter.request('test', { audio: { echoCancellation: false } }, async () => {
      order.push('session opens');
      return new FakeStream([new FakeTrack('audio')]);
    });
    await settle();
    expect(order).toEqual([]);
    openRoom(new FakeStream([new FakeTrack('audio')]));
    await roomDone;
    await sessionDone;
    expect(order).toEqual(['session opens']);
  });
});

function transcriber(): Transcriber & { fed: number; stopped: boolean } {
  const t = { fed: 0, stopped: false, feed: () => void t.fed++, stop: () => void (t.stopped = true) };
  return t;
}

function deps(over: Partial<CaptureDeps> = {}) {
  const mic = { stopped: false, handlers: null as null | { onPcm: (s: Float32Array, r: number) => void } };
  const sysCalls: string[] = [];
  let sysPcm: ((s: Int16Array) => void) | null = null;
  const d: CaptureDeps = {
    startRecorder: async (o) => {
      mic.handlers = o;
      return { tabAudio: false, micSettings: { echoCancellation: true, noiseSuppression: true }, setMicMuted: () => undefined, stop: async () => void (mic.stopped = true) };
    },
    startSystemAudio: async () => {
      sysCalls.push('start');
      return true;
    },
    stopSystemAudio: async () => void sysCalls.push('stop'),
    onSystemAudio: (onPcm) => {
      sysPcm = onPcm;
      return () => void sysCalls.push('unsubscribe');
    },
    ...over,
  };
  return { d, mic, sysCalls, sys: (s: Int16Array) => sysPcm?.(s) };
}

describe('CaptureSession', () => {
  it('feeds each source to its transcriber and the recorder until the run ends', async () => {
    const { d, mic, sys } = deps();
    const micT = transcriber();
    const sysT = transcriber();
    const recorded: string[] = [];
    const s = new CaptureSession(d, {
      mic: { options: { tabAudio: false, micMuted: false, aec: false }, transcriber: micT, onPcm: () => recorded.push('mic') },
      system: { transcriber: sysT, onPcm: () => recorded.push('sys') },
    });
    const held = await s.start();
    mic.handlers?.onPcm(new Float32Array(4), 16000);
    sys(new Int16Array(4));
    expect([micT.fed, sysT.fed, recorded]).toEqual([1, 1, ['mic', 'sys']]);
    expect(held.tapStarted).toBe(true);
    expect(s.state).toBe('listening');
  });

  it('releases the opened microphone when the tap fails', async () => {
    const { d, mic, sysCalls } = deps({ startSystemAudio: async () => false });
    const micT = transcriber();
    const sysT = transcriber();
    const s = new CaptureSession(d, {
      mic: { options: { tabAudio: false, micMuted: false, aec: false }, transcriber: micT, onPcm: () => undefined },
      system: { transcriber: sysT, onPcm: () => undefined },
    });
    await expect(s.start()).rejects.toBeInstanceOf(SystemAudioUnavailable);
    expect([mic.stopped, micT.stopped, sysT.stopped, sysCalls]).toEqual([true, true, true, []]);
    expect(s.state).toBe('ended');
  });

  it('ends a start in progress and stops what opens afterwards', async () => {
    let open!: () => void;
    const { d, mic } = deps();
    const start = d.startRecorder;
    d.startRecorder = (o) => new Promise((r) => (open = () => r(start(o))));
    const launcher = new CaptureLauncher(d);
    const failures: unknown[] = [];
    const plan = { mic: { options: { tabAudio: false, micMuted: false, aec: true }, transcriber: transcriber(), onPcm: () => undefined } };
    const running = launcher.start(plan, (e) => failures.push(e));
    expect(await launcher.start(plan, () => undefined)).toBeNull();
    expect(launcher.end()).toBe(true);
    open();
    expect(await running).toBeNull();
    expect(mic.stopped).toBe(true);
    expect(failures[0]).toBeInstanceOf(CaptureStopped);
    expect(launcher.life).toBe('idle');
    expect(launcher.end()).toBe(false);
  });
});
