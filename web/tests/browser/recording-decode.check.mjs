// The page's reader of stored recordings (transcribing a section again, putting recordings back
// after a reload) in Debian's Chromium: a 16 kHz WAV comes back sample for sample, with one
// channel or two, and an AAC recording in MPEG-4 comes back as ffmpeg decodes it, at the same
// place in time. The reader is the interface's own module, bundled for the page here.
import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { rolldown } from 'rolldown';
import { check } from './speech.mjs';

export const name = 'stored recordings decode in the page as stored: a WAV sample for sample, an AAC file as ffmpeg reads it';

const RATE = 16000;
const source = fileURLToPath(new URL('../../src/session/audio/decode.ts', import.meta.url));

/** decodeRecording as a script that sets `window.decodeRecording`. */
async function readerScript() {
  const bundle = await rolldown({ input: source, logLevel: 'silent' });
  const { output } = await bundle.generate({ format: 'iife', name: 'decodeModule' });
  await bundle.close();
  return `${output[0].code}\nwindow.decodeRecording = decodeModule.decodeRecording;`;
}

/** 1.5 s of a voice-like sound with its formants and a hiss, one seed per channel. */
function speechLike(seed) {
  const x = new Float32Array(RATE * 1.5);
  let s = seed;
  for (let i = 0; i < x.length; i++) {
    s = (s * 1103515245 + 12345) % 2147483648;
    const t = i / RATE;
    let v = 0;
    for (let h = 1; h * 130 < 7800; h++) v += Math.exp(-(((h * 130 - 900) / 700) ** 2)) * Math.sin(2 * Math.PI * h * 130 * t + h);
    x[i] = 0.12 * v * (t < 1 ? 1 : 0) + (t >= 1 ? 0.1 * (s / 2147483648 - 0.5) : 0);
  }
  return x;
}

/** A 16-bit WAV at 16 kHz of the channels, with the samples it holds (as floats). */
function wavOf(channels) {
  const n = channels[0].length;
  const c = channels.length;
  const buf = Buffer.alloc(44 + 2 * n * c);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + 2 * n * c, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(c, 22);
  buf.writeUInt32LE(RATE, 24);
  buf.writeUInt32LE(RATE * 2 * c, 28);
  buf.writeUInt16LE(2 * c, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(2 * n * c, 40);
  const held = channels.map(() => new Float32Array(n));
  for (let i = 0; i < n; i++) {
    for (let k = 0; k < c; k++) {
      const q = Math.round(Math.max(-1, Math.min(1, channels[k][i])) * 32767);
      buf.writeInt16LE(q, 44 + 2 * (i * c + k));
      held[k][i] = q / 32768;
    }
  }
  return { bytes: buf, held };
}

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  check(r.status === 0, `ffmpeg ${args.join(' ')}: ${r.stderr}`);
}

/** Ratio in dB of `want`'s energy to the difference of `got` from it, over the samples both hold. */
function cleanness(want, got) {
  let signal = 0;
  let error = 0;
  for (let i = 0; i < Math.min(want.length, got.length); i++) {
    signal += want[i] ** 2;
    error += (got[i] - want[i]) ** 2;
  }
  return 10 * Math.log10(signal / Math.max(error, 1e-20));
}

export async function run(page, base) {
  const work = await mkdtemp(join(tmpdir(), 'ossler-decode-'));
  try {
    // A page of our origin: the reader runs where the interface runs.
    await page.goto(base);
    await page.addScriptTag({ content: await readerScript() });
    const decode = async (bytes) =>
      (await page.evaluate(async (b64) => {
        const channels = await window.decodeRecording(Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0)));
        return channels.map((c) => Array.from(c));
      }, Buffer.from(bytes).toString('base64'))).map((c) => Float32Array.from(c));

    // WAV, as a recording is stored where the converter is missing, and as it grows in a meeting.
    for (const channels of [[speechLike(1)], [speechLike(1), speechLike(7)]]) {
      const { bytes, held } = wavOf(channels);
      const got = await decode(bytes);
      check(got.length === held.length, `a WAV of ${held.length} channels came back with ${got.length}`);
      held.forEach((want, k) => {
        check(got[k].length === want.length, `channel ${k} of ${held.length}: ${got[k].length} samples for ${want.length}`);
        const worst = want.reduce((m, v, i) => Math.max(m, Math.abs(v - got[k][i])), 0);
        check(worst <= 1 / 32768, `channel ${k} of ${held.length}: a sample came back ${worst.toFixed(5)} away from the stored one (${cleanness(want, got[k]).toFixed(1)} dB)`);
      });
    }

    // AAC in MPEG-4, as the vault stores a recording: against ffmpeg's reading of the same file,
    // as float samples with no conversion of the rate.
    const { bytes } = wavOf([speechLike(3)]);
    const wav = join(work, 'in.wav');
    const m4a = join(work, 'stored.m4a');
    const raw = join(work, 'ffmpeg.f32');
    await writeFile(wav, bytes);
    ffmpeg(['-i', wav, '-c:a', 'aac', '-b:a', '32000', '-f', 'ipod', m4a]);
    ffmpeg(['-i', m4a, '-f', 'f32le', '-ac', '1', raw]);
    const b = await readFile(raw);
    const want = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
    const [got] = await decode(await readFile(m4a));
    // ffmpeg keeps the coder's last frame whole; the page ends where the recording ends.
    check(Math.abs(got.length - RATE * 1.5) <= 1024 && got.length <= want.length, `the AAC recording came back with ${got.length} samples (ffmpeg: ${want.length})`);
    const clean = cleanness(want, got);
    check(clean >= 60, `the AAC recording came back ${clean.toFixed(1)} dB from ffmpeg's reading (at most its rounding apart)`);
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}
