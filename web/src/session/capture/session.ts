// Starts and releases every source of one listening run, and guards against double starts.

import { logged } from '../../platform/log';
import type { SystemAudioBridge } from '../bridge';
import { CaptureStopped, SystemAudioUnavailable } from './errors';
import type { MicOptions, RecorderHandle } from './microphone';

/** What a listening run feeds: a live segmenter, or the do-nothing one while no model is ready. */
export interface Transcriber {
  feed(samples: Float32Array | Int16Array, rate?: number): void;
  stop(): void;
}

export const idleTranscriber: Transcriber = { feed: () => undefined, stop: () => undefined };

export interface CapturePlan {
  onAsking?: (asking: boolean) => void;
  mic?: {
    options: { tabAudio: boolean; micMuted: boolean; aec: boolean };
    transcriber: Transcriber;
    onPcm: (samples: Float32Array, rate: number) => void;
    onLevel?: (level: number) => void;
  };
  system?: {
    transcriber: Transcriber;
    onPcm: (samples: Int16Array) => void;
    onLevel?: (level: number) => void;
  };
}

export interface CaptureDeps extends SystemAudioBridge {
  startRecorder: (options: MicOptions) => Promise<RecorderHandle>;
}

export interface HeldResources {
  recorder: RecorderHandle | null;
  micTranscriber: Transcriber | null;
  systemTranscriber: Transcriber | null;
  unsubscribeSystem: (() => void) | null;
  tapStarted: boolean;
}

export type CaptureState = 'starting' | 'listening' | 'ended';

export class CaptureSession {
  state: CaptureState = 'starting';
  private readonly abort = new AbortController();
  private readonly held: HeldResources = { recorder: null, micTranscriber: null, systemTranscriber: null, unsubscribeSystem: null, tapStarted: false };

  constructor(
    private readonly deps: CaptureDeps,
    private readonly plan: CapturePlan | ((session: CaptureSession) => CapturePlan),
  ) {}

  get ended(): boolean {
    return this.state === 'ended';
  }

  async start(): Promise<HeldResources> {
    const plan = typeof this.plan === 'function' ? this.plan(this) : this.plan;
    const held = this.held;
    held.micTranscriber = plan.mic?.transcriber ?? null;
    held.systemTranscriber = plan.system?.transcriber ?? null;
    const check = () => {
      if (this.state === 'ended') throw new CaptureStopped('microphone');
    };
    try {
      if (plan.mic) {
        const mic = plan.mic;
        const recorder = await this.deps.startRecorder({
          ...mic.options,
          signal: this.abort.signal,
          onAsking: plan.onAsking,
          onPcm: (samples, rate) => {
            if (this.state === 'ended') return;
            mic.transcriber.feed(samples, rate);
            mic.onPcm(samples, rate);
          },
          onLevel: (level) => {
            if (this.state !== 'ended') mic.onLevel?.(level);
          },
        });
        held.recorder = recorder;
        check();
      }
      if (plan.system) {
        const system = plan.system;
        held.tapStarted = await this.deps.startSystemAudio();
        check();
        if (!held.tapStarted) throw new SystemAudioUnavailable();
        held.unsubscribeSystem = await this.deps.onSystemAudio(
          (samples) => {
            if (this.state === 'ended') return;
            system.transcriber.feed(samples);
            system.onPcm(samples);
          },
          (level) => {
            if (this.state !== 'ended') system.onLevel?.(level);
          },
        );
        check();
      }
      this.state = 'listening';
      return held;
    } catch (error) {
      this.state = 'ended';
      this.release();
      throw error;
    }
  }

  /** Ends a start in progress: the permission ask is withdrawn and everything held released. */
  end(): void {
    if (this.state !== 'starting') return;
    this.state = 'ended';
    this.abort.abort();
    this.release();
  }

  private release(): void {
    const h = this.held;
    // Cleanup of a start that did not happen: nothing was recorded yet.
    void h.recorder?.stop().catch(() => undefined);
    h.micTranscriber?.stop();
    h.systemTranscriber?.stop();
    h.unsubscribeSystem?.();
    if (h.tapStarted) void this.deps.stopSystemAudio().catch(logged('stopping system-audio capture'));
    h.recorder = null;
    h.micTranscriber = null;
    h.systemTranscriber = null;
    h.unsubscribeSystem = null;
    h.tapStarted = false;
  }
}

export type LauncherLife = 'idle' | 'starting' | 'listening';

export class CaptureLauncher {
  life: LauncherLife = 'idle';
  private current: CaptureSession | null = null;

  constructor(private readonly deps: CaptureDeps) {}

  async start(
    plan: CapturePlan | ((session: CaptureSession) => CapturePlan),
    onFailure: (error: unknown) => void,
  ): Promise<HeldResources | null> {
    if (this.life !== 'idle') return null;
    this.life = 'starting';
    const session = new CaptureSession(this.deps, plan);
    this.current = session;
    try {
      const held = await session.start();
      this.life = 'listening';
      return held;
    } catch (error) {
      this.life = 'idle';
      onFailure(error);
      return null;
    } finally {
      this.current = null;
    }
  }

  end(): boolean {
    if (this.life !== 'starting' || !this.current) return false;
    this.current.end();
    return true;
  }

  paused(): void {
    if (this.life === 'listening') this.life = 'idle';
  }
}
