// What the checks that speak into the real program share: the speech models setup converts,
// meetings spoken by espeak-ng and put together with sox, a Chromium with that meeting as its
// microphone, and word error rates.
import { spawn, spawnSync } from 'node:child_process';
import { chmod, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { listenInNewMeeting } from './program.mjs';
import { fakeMicArgs, MIC_RATE } from './sound.mjs';

export function check(cond, what) {
  if (!cond) throw new Error(what);
}

/** Where setup leaves the converted models (read before the program gets a home of its own). */
export function modelsDir() {
  if (process.env.OSSLER_CACHE) return join(process.env.OSSLER_CACHE, 'models');
  if (process.env.XDG_CACHE_HOME) return join(process.env.XDG_CACHE_HOME, 'ossler', 'models');
  return join(homedir(), '.cache', 'ossler', 'models');
}

/** The English speech model, after checking that setup made it and the voice-activity model. */
export async function englishModel() {
  const models = modelsDir();
  const model = join(models, 'moonshine-tiny-en.gguf');
  for (const f of [model, join(models, 'silero-vad-v6.gguf')]) {
    await stat(f).catch(() => {
      throw new Error(`${f} is missing: scripts/setup makes it`);
    });
  }
  return model;
}

export const words = (t) => t.toLowerCase().replace(/[^a-z0-9\s]/g, '').split(/\s+/).filter(Boolean);

/** Word error rate of a hypothesis against a reference. */
export function wer(reference, hypothesis) {
  const r = words(reference);
  const h = words(hypothesis);
  let prev = Array.from({ length: h.length + 1 }, (_, j) => j);
  for (let i = 1; i <= r.length; i++) {
    const cur = [i];
    for (let j = 1; j <= h.length; j++) cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] === h[j - 1] ? 0 : 1));
    prev = cur;
  }
  return prev[h.length] / r.length;
}

/** Whether a stretch of the text's words, about as long as the sentence, matches it with a word error rate of at most 0.25. */
export function heardIn(sentence, text) {
  const n = words(sentence).length;
  const all = words(text);
  for (let len = Math.max(1, n - 2); len <= n + 2; len++) {
    for (let at = 0; at + len <= all.length; at++) if (wer(sentence, all.slice(at, at + len).join(' ')) <= 0.25) return true;
  }
  return false;
}

export function exec(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  check(r.status === 0, `${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

const soxFormat = ['-r', String(MIC_RATE), '-c', '1', '-b', '16'];

/**
 * A meeting as one mono file at the fake microphone's rate: `parts` are {say, voice?} (spoken by espeak-ng) or
 * {silence: seconds}; `noise` mixes white noise at that amplitude under the whole meeting,
 * `voice` and `speed` are espeak-ng's (its own defaults when absent). Answers the file, the
 * words said and the length in seconds.
 */
export function meetingFile(work, name, parts, { noise = 0, voice, speed } = {}) {
  const files = [];
  const said = [];
  parts.forEach((p, i) => {
    const out = join(work, `${name}-${i}.wav`);
    if (p.silence !== undefined) exec('sox', ['-n', ...soxFormat, out, 'trim', '0', String(p.silence)]);
    else {
      const raw = join(work, `${name}-${i}-raw.wav`);
      const how = [...((p.voice ?? voice) ? ['-v', p.voice ?? voice] : []), ...(speed ? ['-s', String(speed)] : [])];
      exec('espeak-ng', [...how, '-w', raw, p.say]);
      exec('sox', ['-D', raw, ...soxFormat, out]);
      said.push(p.say);
    }
    files.push(out);
  });
  const clean = join(work, `${name}-clean.wav`);
  exec('sox', [...files, clean]);
  let file = clean;
  if (noise > 0) {
    const length = exec('soxi', ['-D', clean]).trim();
    const bed = join(work, `${name}-noise.wav`);
    exec('sox', ['-n', ...soxFormat, bed, 'synth', length, 'whitenoise', 'vol', String(noise)]);
    file = join(work, `${name}.wav`);
    exec('sox', ['-D', '-m', clean, bed, file]);
  }
  const seconds = Number(exec('soxi', ['-D', file]).trim());
  return { file, said: said.join(' '), seconds };
}

/** The file as 16 kHz mono 16-bit WAV bytes, as the engine takes it. */
export async function wav16(work, file, name) {
  const out = join(work, `${name}-16k.wav`);
  exec('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', file, '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', out]);
  return readFile(out);
}

/**
 * 16 kHz WAV bytes coded as the vault keeps a recording (AAC at 32,000 bit/s, the whole band,
 * no noise substitution) and decoded again: what the engine hears of a stored recording when
 * nothing on its way to the vault went wrong.
 */
export async function storedAsTheVault(work, wav, name) {
  const source = join(work, `${name}-to-code.wav`);
  const coded = join(work, `${name}-coded.m4a`);
  await writeFile(source, wav);
  exec('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', source, '-vn', '-c:a', 'aac', '-b:a', '32000', '-aac_pns', '0', '-cutoff', '8000', '-f', 'ipod', coded]);
  return wav16(work, coded, `${name}-coded`);
}

/** Whether stored recording bytes are an MPEG-4 file (the vault's AAC) rather than a WAV. */
export const isMpeg4 = (bytes) => bytes.length >= 8 && bytes.subarray(4, 8).toString('latin1') === 'ftyp';

/** 16 kHz mono 16-bit WAV bytes of float samples. */
export function wavOfSamples(samples) {
  const buf = Buffer.alloc(44 + 2 * samples.length);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + 2 * samples.length, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(16000, 24);
  buf.writeUInt32LE(32000, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(2 * samples.length, 40);
  for (let i = 0; i < samples.length; i++) buf.writeInt16LE(Math.round(Math.max(-1, Math.min(1, samples[i])) * 32767), 44 + 2 * i);
  return buf;
}

/** The samples of a 16-bit mono WAV as floats (the data chunk found by walking the chunks). */
export function samplesOf(wav) {
  let at = 12;
  while (at + 8 <= wav.length && wav.toString('ascii', at, at + 4) !== 'data') at += 8 + wav.readUInt32LE(at + 4);
  const n = Math.floor(Math.min(wav.readUInt32LE(at + 4), wav.length - at - 8) / 2);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = wav.readInt16LE(at + 8 + 2 * i) / 32768;
  return out;
}

/**
 * Whether a recording holds the source about as it was played: at least 80 % of the half
 * seconds of speech in the source are found in the recording, each near where the one before
 * it was (Chromium's fake microphone drops or repeats pieces of its file when its thread gets
 * no time on a busy machine). Both 16 kHz mono. Answers what was found.
 */
export function playedIntact(source, recording) {
  const FRAME = 160;
  const envelope = (a) => {
    const e = new Float32Array(Math.floor(a.length / FRAME));
    for (let i = 0; i < e.length; i++) {
      let s = 0;
      for (let k = 0; k < FRAME; k++) s += a[i * FRAME + k] ** 2;
      e[i] = Math.sqrt(s / FRAME);
    }
    return e;
  };
  const es = envelope(source);
  const er = envelope(recording);
  /** The best lag of `f` over lags `from`..`to` (step `step`) and its score. */
  const best = (from, to, step, f) => {
    let top = -Infinity;
    let at = from;
    for (let lag = from; lag <= to; lag += step) {
      const s = f(lag);
      if (s > top) [top, at] = [s, lag];
    }
    return at;
  };
  const pieces = [];
  let offset = best(-300, 300, 1, (lag) => {
    let s = 0;
    for (let i = 0; i < es.length; i++) if (i + lag >= 0 && i + lag < er.length) s += es[i] * er[i + lag];
    return s;
  }) * FRAME;
  for (let t = 0; t + 8000 <= source.length; t += 8000) {
    let ss = 0;
    for (let i = t; i < t + 8000; i++) ss += source[i] ** 2;
    if (Math.sqrt(ss / 8000) < 0.02) continue;
    // Near the last piece's place: by the envelope within a second, then to the sample.
    const t0 = t / FRAME;
    const near = Math.round(offset / FRAME);
    const coarse = best(near - 100, near + 100, 1, (lag) => {
      let s = 0;
      let rr = 0;
      for (let i = t0; i < t0 + 50; i++) {
        if (i + lag < 0 || i + lag >= er.length) continue;
        s += es[i] * er[i + lag];
        rr += er[i + lag] ** 2;
      }
      return s / Math.sqrt(rr || 1);
    }) * FRAME;
    const dot = (lag) => {
      let s = 0;
      for (let i = t; i < t + 8000; i++) if (i + lag >= 0 && i + lag < recording.length) s += source[i] * recording[i + lag];
      return s;
    };
    const lag = best(coarse - FRAME, coarse + FRAME, 1, dot);
    let rr = 0;
    for (let i = t; i < t + 8000; i++) if (i + lag >= 0 && i + lag < recording.length) rr += recording[i + lag] ** 2;
    const match = dot(lag) / Math.sqrt(ss * rr || 1);
    if (match >= 0.8) offset = lag;
    pieces.push({ second: t / 16000, lag, match });
  }
  const found = pieces.filter((p) => p.match >= 0.8).length;
  return { ok: pieces.length > 0 && found >= 0.8 * pieces.length, pieces: pieces.map((p) => `${p.second}s:${p.lag}/${p.match.toFixed(2)}`).join(' '), list: pieces };
}

/**
 * Debian's Chromium with `wav` as its microphone; `cpus` (a list such as "3,4") pins it to
 * those processors (through a starter script in `work`).
 */
export async function chromiumWithMicrophone(wav, { cpus = null, work = null } = {}) {
  let executablePath = '/usr/bin/chromium';
  if (cpus) {
    executablePath = join(work, 'chromium-pinned');
    await writeFile(executablePath, `#!/bin/sh\nexec taskset -c ${cpus} /usr/bin/chromium "$@"\n`);
    await chmod(executablePath, 0o755);
  }
  return chromium.launch({ executablePath, args: fakeMicArgs(wav) });
}

/** The last `count` processors this process may run on, as taskset takes them ("13,14"). */
export async function lastProcessors(count) {
  const status = await readFile('/proc/self/status', 'utf8');
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(status)?.[1] ?? '0';
  const all = list.split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  return all.slice(-count).join(',');
}

/**
 * Busy processes, each spinning on the given processors, as a loaded machine has beside the
 * browser; answers a function that ends them.
 */
export function busyProcesses(count, cpus) {
  const children = Array.from({ length: count }, () => spawn('taskset', ['-c', cpus, 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
  return () => {
    for (const c of children) c.kill('SIGKILL');
  };
}

/**
 * Where a recording lost or gained audio against its source (both 16 kHz mono): every half
 * second of speech in the source is found in the recording to the sample (after the lag
 * where the whole recording lies); the lag must stay where it was (a lost stretch moves every
 * later piece earlier by its length) and each piece must be there (a stretch kept as silence
 * no longer matches). Answers the pieces, the lag's spread, and the pieces that moved or did
 * not match.
 */
export function lostStretches(source, recording) {
  const found = playedIntact(source, recording);
  const pieces = found.list;
  const matched = pieces.filter((p) => p.match >= MATCHED);
  const lags = matched.map((p) => p.lag);
  const first = lags[0] ?? 0;
  const moved = matched.filter((p) => Math.abs(p.lag - first) > LAG_SLACK);
  const missing = pieces.filter((p) => p.match < MATCHED);
  return {
    pieces: pieces.length,
    spread: lags.length ? Math.max(...lags) - Math.min(...lags) : 0,
    moved: moved.map((p) => `${p.second}s:${p.lag - first}`),
    missing: missing.map((p) => `${p.second}s:${p.match.toFixed(2)}`),
  };
}

/** A piece of speech counts as there at this correlation with the source (the stored AAC keeps ~0.9). */
const MATCHED = 0.6;
/** Samples the lag may wander: the encoder and the two converters place a sample a little apart. */
const LAG_SLACK = 2;

/** The one session's sidecar in the vault, or null. */
export async function sidecarOf(vault) {
  const dir = join(vault, '.tavelle');
  const files = (await readdir(dir).catch(() => [])).filter((f) => f.endsWith('.json') && !f.includes('.refine'));
  if (files.length !== 1) return null;
  try {
    return JSON.parse(await readFile(join(dir, files[0]), 'utf8'));
  } catch {
    return null;
  }
}

export const micLines = (doc) => (doc?.sections ?? []).flatMap((s) => s.entries).filter((e) => e.src === 'mic');

/**
 * The page of the browser view in English: admitted through the program's one-time link the
 * first time, and with the admission cookie that link gave (kept on `app`) afterwards.
 */
export async function openView(browser, app) {
  const origin = new URL(app.link).origin;
  const context = await browser.newContext();
  await context.addCookies([{ name: 'tavelle-locale', value: 'en', url: origin }, ...(app.admitted ?? [])]);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.admitted ? origin : app.link);
  app.admitted ??= (await context.cookies()).filter((c) => c.name === 'tavelle_twin');
  await page.waitForSelector('[data-testid="app-root"]');
  await page.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });
  return { context, page, errors };
}

/**
 * Starts a meeting from home and listens, agreeing to the recording; answers the time when
 * the microphone opened (the fake microphone's file starts playing then).
 */
export async function startMeeting(page, title) {
  await listenInNewMeeting(page, title);
  await page.waitForSelector('[data-testid="record-button"]:has-text("Pause")');
  return Date.now();
}

/** A section recording's bytes as the browser view serves them. */
export async function recordingOf(page, id, section) {
  const b64 = await page.evaluate(
    async ({ id, section }) => {
      const res = await fetch(`/api/vault/audio?id=${encodeURIComponent(id)}&section=${encodeURIComponent(section)}`);
      const b = new Uint8Array(await res.arrayBuffer());
      let s = '';
      for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
      return btoa(s);
    },
    { id, section },
  );
  return Buffer.from(b64, 'base64');
}

/** The engine's text of WAV bytes through the browser view's transcription route, as the page would ask. */
export async function transcribeDirect(page, bytes, { unheard = false } = {}) {
  const reply = await page.evaluate(async (b64) => {
    const body = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const res = await fetch('/api/transcribe?lang=en', { method: 'POST', body });
    return { status: res.status, body: await res.json() };
  }, Buffer.from(bytes).toString('base64'));
  // The model stopping on a cut of the audio (its output began repeating) is its own answer
  // on that cut, not a fault of the path; a caller that measures the model may take it as none.
  if (unheard && reply.status === 500 && /could not make out the speech/.test(reply.body?.error ?? '')) return null;
  check(reply.status === 200, `direct transcription: ${JSON.stringify(reply)}`);
  return reply.body.text;
}
