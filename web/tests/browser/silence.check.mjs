// A meeting that starts with silence, against the real program as scripts/run starts it: the
// English speech model and the voice-activity models that setup converts, Chromium's fake
// microphone playing a file that begins with 2 s of silence and then says two sentences with
// a pause between them (spoken by espeak-ng). Transcript lines with those sentences arrive
// while the meeting runs.
import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm, stat } from 'node:fs/promises';
import { homedir, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startProgram, waitFor } from './program.mjs';
import { fakeMicArgs } from './sound.mjs';

export const name = 'live transcript: a meeting that starts with silence gets its lines from the real speech model';

const SENTENCES = ['Please send the report by Friday morning.', 'The children are playing in the garden.'];

function check(cond, what) {
  if (!cond) throw new Error(what);
}

/** Where setup leaves the converted models (read before the program gets a home of its own). */
function modelsDir() {
  if (process.env.OSSLER_CACHE) return join(process.env.OSSLER_CACHE, 'models');
  if (process.env.XDG_CACHE_HOME) return join(process.env.XDG_CACHE_HOME, 'ossler', 'models');
  return join(homedir(), '.cache', 'ossler', 'models');
}

const words = (t) => t.toLowerCase().replace(/[^a-z0-9\s]/g, '').split(/\s+/).filter(Boolean);

/** Word error rate of a hypothesis against a reference. */
function wer(reference, hypothesis) {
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
function heardIn(sentence, text) {
  const n = words(sentence).length;
  const all = words(text);
  for (let len = Math.max(1, n - 2); len <= n + 2; len++) {
    for (let at = 0; at + len <= all.length; at++) if (wer(sentence, all.slice(at, at + len).join(' ')) <= 0.25) return true;
  }
  return false;
}

function exec(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  check(r.status === 0, `${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
}

/** 2 s of silence, the first sentence, 2.5 s of silence, the second, 2 s of silence; 48 kHz mono. */
function microphoneFile(work) {
  const parts = [join(work, 'lead.wav')];
  exec('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', parts[0], 'trim', '0', '2']);
  SENTENCES.forEach((s, i) => {
    const raw = join(work, `raw${i}.wav`);
    const said = join(work, `said${i}.wav`);
    exec('espeak-ng', ['-w', raw, s]);
    exec('sox', ['-D', raw, '-r', '48000', '-c', '1', '-b', '16', said]);
    const pause = join(work, `pause${i}.wav`);
    exec('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', pause, 'trim', '0', i === 0 ? '2.5' : '2']);
    parts.push(said, pause);
  });
  const out = join(work, 'microphone.wav');
  exec('sox', [...parts, out]);
  return out;
}

async function sidecarOf(vault) {
  const dir = join(vault, '.tavelle');
  const files = (await readdir(dir).catch(() => [])).filter((f) => f.endsWith('.json') && !f.includes('.refine'));
  if (files.length !== 1) return null;
  try {
    return JSON.parse(await readFile(join(dir, files[0]), 'utf8'));
  } catch {
    return null;
  }
}

const micLines = (doc) => (doc?.sections ?? []).flatMap((s) => s.entries).filter((e) => e.src === 'mic');

export async function run() {
  const models = modelsDir();
  const model = join(models, 'moonshine-tiny-en.gguf');
  for (const f of [model, join(models, 'silero-vad-v6.gguf')]) {
    await stat(f).catch(() => {
      throw new Error(`${f} is missing: scripts/setup makes it`);
    });
  }
  const work = await mkdtemp(join(tmpdir(), 'ossler-silence-input-'));
  const wav = microphoneFile(work);

  let app = null;
  let browser = null;
  try {
    app = await startProgram({ name: 'silence', env: { TRANSCRIBE_MODEL: model } });
    const { vault, link } = app;
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: fakeMicArgs(wav) });
    const context = await browser.newContext();
    await context.addCookies([{ name: 'tavelle-locale', value: 'en', url: new URL(link).origin }]);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const answers = [];
    page.on('response', (r) => {
      if (r.request().method() !== 'POST' || new URL(r.url()).pathname !== '/api/transcribe') return;
      r.json().then((j) => answers.push(`${r.status()} ${JSON.stringify(j?.text ?? j)}`), () => {});
    });
    await page.goto(link);
    await page.waitForSelector('[data-testid="app-root"]');
    await page.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });

    await page.click('[data-testid="record-locally"]');
    await page.fill('[data-testid="prep-title"]', 'Silence check');
    await page.click('[data-testid="prep-start"]');
    await page.waitForSelector('[data-testid="session-page"][data-phase="live"]');
    await page.click('[data-testid="record-button"]');
    await page.click('[data-testid="agree-record"]');

    // Both sentences reach the transcript while the meeting is live, each close to what was
    // said (on a slow machine a window can hold both, so a sentence is looked for in the
    // running text of the lines).
    const heard = (doc, sentence) => heardIn(sentence, micLines(doc).map((e) => e.text).join(' '));
    const live = await waitFor(async () => {
      const doc = await sidecarOf(vault);
      return doc && doc.phase === 'live' && SENTENCES.every((s) => heard(doc, s)) ? doc : null;
    }, 'both sentences as lines in the live sidecar', 90000).catch(async (err) => {
      const doc = await sidecarOf(vault);
      throw new Error(
        `${err.message}; lines: ${JSON.stringify(micLines(doc).map((e) => e.text))}; transcribe answers: ${answers.join(' | ')}; ` +
          `program said: ${app.stderr().slice(-1500)}`,
      );
    });
    const shown = await page.textContent('[data-testid="session-page"]');
    for (const e of micLines(live)) check(shown.includes(e.text), `the page shows "${e.text}"`);
    check(!shown.includes('Listening. The transcript appears here.'), 'the placeholder is gone');
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  } finally {
    await browser?.close();
    await app?.stop();
    await rm(work, { recursive: true, force: true });
  }
}
