// Opens the microphone (optionally mixed with a shared tab's audio) and hands out
// processing blocks and levels.

import { SAMPLE_RATE } from '../audio/pcm';
import { StreamResampler } from '../audio/resampler';
import { type MicrophoneArbiter, microphoneArbiter } from './arbiter';
import { CaptureStopped } from './errors';
import { askPermission } from './permission';
import type { CapturePlatform, StreamLike } from './platform';

export interface MicOptions {
  /** Echo cancellation, for a microphone that hears the call it is mixed with played out loud. */
  aec?: boolean;
  micMuted?: boolean;
  tabAudio?: boolean;
  /** The captured audio, converted to the speech engine's 16 kHz. */
  onPcm: (samples: Float32Array, rate: number) => void;
  onLevel?: (level: number) => void;
  onAsking?: (asking: boolean) => void;
  signal?: AbortSignal;
}

export interface RecorderHandle {
  tabAudio: boolean;
  micSettings: { echoCancellation: boolean; noiseSuppression: boolean };
  setMicMuted(muted: boolean): void;
  /** Stops the capture; resolves once the audio it took before has been handed out. */
  stop(): Promise<void>;
}

const LEVEL_EVERY = 0.25;
const on = (v: unknown): boolean => v === true || typeof v === 'string';

function stopAll(stream: StreamLike | null): void {
  if (stream) for (const t of stream.getTracks()) t.stop();
}

/** Level of a block: RMS of every eighth sample. */
export function blockLevel(samples: Float32Array): number {
  let sum = 0;
  let n = 0;
  for (let i = 0; i < samples.length; i += 8) {
    sum += samples[i] * samples[i];
    n++;
  }
  return n === 0 ? 0 : Math.sqrt(sum / n);
}

export async function openMicrophone(
  platform: CapturePlatform,
  options: MicOptions,
  arbiter: MicrophoneArbiter = microphoneArbiter,
): Promise<RecorderHandle> {
  // The speech model hears the microphone as it is: automatic gain pumps the start of every
  // word after a pause, and noise suppression smears quiet speech in noise; both made the live
  // text much worse than the same audio sent whole to the engine. Echo cancellation only
  // where a call plays out loud beside the microphone.
  const constraints: MediaStreamConstraints = {
    audio: { echoCancellation: options.aec ?? false, noiseSuppression: false, autoGainControl: false },
  };
  // A browser that cannot say how the permission stands is asked as for an unknown one.
  const state = await platform.queryMicPermission().catch(() => 'unknown' as const);
  const mic = await askPermission(
    'microphone',
    () => arbiter.request('test', constraints, () => platform.getUserMedia(constraints)),
    (late) => stopAll(late),
    {
      timeoutMs: state === 'unknown' ? 60_000 : 10_000,
      signal: options.signal,
      onAsking: options.onAsking,
      query: () => platform.queryMicPermission(),
    },
  );
  if (options.signal?.aborted) {
    stopAll(mic);
    throw new CaptureStopped('microphone');
  }
  const micTrack = mic.getAudioTracks()[0];
  const setMicMuted = (muted: boolean) => {
    for (const t of mic.getAudioTracks()) t.enabled = !muted;
  };
  setMicMuted(options.micMuted ?? false);
  const settings = micTrack ? micTrack.getSettings() : {};
  const micSettings = { echoCancellation: on(settings.echoCancellation), noiseSuppression: on(settings.noiseSuppression) };

  let tab: StreamLike | null = null;
  if (options.tabAudio) {
    try {
      const shared = await platform.getDisplayMedia({ video: true, audio: true });
      if (shared.getAudioTracks().length > 0) {
        for (const t of shared.getVideoTracks()) t.stop();
        tab = shared;
      } else stopAll(shared);
    } catch {
      /* a refused tab share does not stop the microphone */
    }
  }

  let sum = 0;
  let count = 0;
  let lastReport: number | null = null;
  // One converter for the run: the recording and the live windows get the same samples, and
  // the filter's state runs on across blocks.
  let toSpeechRate: StreamResampler | null = null;
  let graph;
  try {
    graph = await platform.openBlocks(tab ? [mic, tab] : [mic], (samples, rate, time) => {
      if (toSpeechRate?.from !== rate) toSpeechRate = new StreamResampler(rate);
      options.onPcm(toSpeechRate.push(samples), SAMPLE_RATE);
      if (!options.onLevel) return;
      if (lastReport === null) lastReport = time;
      sum += blockLevel(samples);
      count++;
      if (time - lastReport >= LEVEL_EVERY) {
        options.onLevel(Math.min(1, (4 * sum) / Math.max(1, count)));
        sum = 0;
        count = 0;
        lastReport = time;
      }
    });
  } catch (error) {
    stopAll(mic);
    stopAll(tab);
    throw error;
  }
  return {
    tabAudio: tab !== null,
    micSettings,
    setMicMuted,
    stop: async () => {
      try {
        await graph.close();
      } finally {
        stopAll(mic);
        stopAll(tab);
      }
    },
  };
}
