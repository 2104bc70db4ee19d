// Synthetic audio for tests.

export const RATE = 16000;

/** A square wave whose RMS equals `amp`. */
export function tone(seconds: number, amp = 0.1, rate = RATE): Float32Array {
  const out = new Float32Array(Math.round(seconds * rate));
  for (let i = 0; i < out.length; i++) out[i] = i % 2 === 0 ? amp : -amp;
  return out;
}

export function silence(seconds: number, rate = RATE): Float32Array {
  return new Float32Array(Math.round(seconds * rate));
}

/** Sample count of a mono 16-bit WAV. */
export function wavSamples(wav: Uint8Array): number {
  return (wav.length - 44) / 2;
}

/** The samples of a mono 16-bit WAV (with the 44-byte header this code writes) as floats. */
export function wavFloats(wav: Uint8Array): Float32Array {
  const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
  const out = new Float32Array(wavSamples(wav));
  for (let i = 0; i < out.length; i++) out[i] = view.getInt16(44 + 2 * i, true) / 32768;
  return out;
}

/** A sine of `hz` at `rate` with amplitude 0.1. */
export function sine(hz: number, seconds: number, rate: number): Float32Array {
  return Float32Array.from({ length: Math.round(seconds * rate) }, (_, i) => 0.1 * Math.sin((2 * Math.PI * hz * i) / rate));
}

/** Amplitude of the `hz` component of 16 kHz audio (a single-bin Fourier sum). */
export function component(audio: ArrayLike<number>, hz: number): number {
  let re = 0;
  let im = 0;
  for (let i = 0; i < audio.length; i++) {
    re += audio[i] * Math.cos((2 * Math.PI * hz * i) / RATE);
    im += audio[i] * Math.sin((2 * Math.PI * hz * i) / RATE);
  }
  return (2 * Math.hypot(re, im)) / audio.length;
}

/** Stretches of audio joined end to end. */
export function joined(...parts: Float32Array[]): Float32Array {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
