// Sound files for the checks: 16-bit mono WAV built from a sample function.

/** A 16-bit mono WAV of `seconds` at `rate`, each sample `f(t)` in -1..1 at time t (seconds). */
export function wavOf(seconds, f, rate = 16000) {
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + 2 * n);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + 2 * n, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(Math.max(-1, Math.min(1, f(i / rate))) * 32767), 44 + 2 * i);
  return buf;
}

/**
 * The rate Chromium's fake microphone runs at: a file at another rate is resampled as it
 * plays, and on a busy machine that drops or repeats 10 ms buffers.
 */
export const MIC_RATE = 44100;

/** Bursts of a voiced sound (`burst` seconds) between pauses (`pause` seconds), as a microphone would hear turns. */
export function turnsWav(seconds, burst = 2, pause = 2, rate = MIC_RATE) {
  const turn = burst + pause;
  return wavOf(
    seconds,
    (t) => {
      const at = t % turn;
      const env = at < burst ? Math.min(1, at / 0.05, (burst - at) / 0.05) : 0;
      return env * 0.35 * (0.6 * Math.sin(2 * Math.PI * 180 * t) + 0.3 * Math.sin(2 * Math.PI * 360 * t) + 0.1 * Math.sin(2 * Math.PI * 1100 * t));
    },
    rate,
  );
}

/** Chromium with a fake microphone that plays `wav` (a file path). */
export function fakeMicArgs(wav) {
  return [
    '--headless=new',
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--autoplay-policy=no-user-gesture-required',
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`,
  ];
}
