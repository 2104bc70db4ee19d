// The back-end operations the session core calls, shaped as the platform bridge offers
// them, so the controller can pass the page's bridge (or a fake) in.

import type { Transcript, WordOut } from '../platform/types';

export type { Transcript, WordOut };

/** The transcription call: 16 kHz mono 16-bit WAV bytes and a language code. */
export type TranscribeFn = (wav: Uint8Array, lang?: string, model?: string) => Promise<Transcript>;

export interface SystemAudioBridge {
  /** True when the system-audio tap started; false on any failure or outside the desktop window. */
  startSystemAudio(): Promise<boolean>;
  stopSystemAudio(): Promise<void>;
  /** Subscribes to 16 kHz mono 16-bit blocks and levels; answers the unsubscribe function. */
  onSystemAudio(onPcm: (samples: Int16Array) => void, onLevel?: (level: number) => void): Promise<() => void> | (() => void);
}
