// The back-end operations the session core calls, as the platform bridge offers them.
// Only these few are needed here; the session controller passes the page's bridge in.

/** One word of a transcription reply: milliseconds from the start of the sent window. */
export interface WordOut {
  w: string;
  t0: number;
  t1: number;
}

export interface Transcript {
  text: string;
  words: WordOut[];
}

/** The transcription call: 16 kHz mono 16-bit WAV bytes and a language code. */
export type TranscribeFn = (wav: Uint8Array, lang?: string, model?: string) => Promise<Transcript>;

export interface SystemAudioBridge {
  /** True when the system-audio tap started; false on any failure or outside the desktop window. */
  startSystemAudio(): Promise<boolean>;
  stopSystemAudio(): Promise<void>;
  /** Subscribes to 16 kHz mono 16-bit blocks and levels; answers the unsubscribe function. */
  onSystemAudio(onPcm: (samples: Int16Array) => void, onLevel?: (level: number) => void): Promise<() => void> | (() => void);
}
