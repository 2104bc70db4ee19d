// A meeting from start to end against the real program: ossler-desktop runs with a tiny
// synthetic speech model and a private vault, Chromium opens the browser view through the
// one-time link with a fake microphone that plays a WAV file, the user starts a meeting,
// lines arrive through the program's transcription, the meeting ends, and the note, the
// sidecar and the section recordings in the vault pass the vault's format checker. Deleting
// the recording and then the session from the session page moves the files to the Trash and
// the page follows.
import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { englishContext, listenInNewMeeting, programPath, startProgram, waitFor } from './program.mjs';
import { turnsWav } from './sound.mjs';
import { check, chromiumWithMicrophone, sidecarOf } from './speech.mjs';

export const name = 'session controller: a meeting against the real program, lines through its transcription, a valid vault';

const binDir = dirname(programPath);
const modelwriter = join(binDir, 'ossler-modelwriter');
const vaultcheck = join(binDir, 'vaultcheck');
/** The tiny transducer of the model writer: random weights, so it says the same few words for any sound. */
const MODEL_PROFILE = process.env.OSSLER_CHECK_MODEL_PROFILE || 'parakeet';

/**
 * The microphone file: 2 s bursts of a voiced sound between 2 s pauses. A pause is well longer
 * than the silence after which the live segmenter closes a window, so each burst becomes one line.
 */
const speechWav = () => turnsWav(24, 2, 2);

const machineLines = (doc) => (doc?.sections ?? []).flatMap((s) => s.entries).filter((e) => e.src === 'mic');

export async function run() {
  for (const f of [modelwriter, vaultcheck]) await stat(f);
  // The model and the microphone's file live beside the program's own folder.
  const work = await mkdtemp(join(tmpdir(), 'ossler-controller-input-'));
  const model = join(work, 'tiny.gguf');
  const wav = join(work, 'speech.wav');
  await writeFile(wav, speechWav());
  const written = spawnSync(modelwriter, ['--profile', MODEL_PROFILE, '--out', model], { encoding: 'utf8' });
  check(written.status === 0, `model file (${MODEL_PROFILE}): ${written.stderr}`);

  let app = null;
  let browser = null;
  try {
    app = await startProgram({ name: 'controller', env: { TRANSCRIBE_MODEL: model } });
    const { vault, link } = app;
    browser = await chromiumWithMicrophone(wav);
    const context = await englishContext(browser, app);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // What the program's transcription answered.
    const transcribed = [];
    const answers = [];
    page.on('response', (r) => {
      if (r.request().method() !== 'POST' || new URL(r.url()).pathname !== '/api/transcribe') return;
      transcribed.push(r.status());
      r.json().then((j) => answers.push(String(j?.text ?? j?.value?.text ?? '')), () => {});
    });
    await page.goto(link);
    await page.waitForSelector('[data-testid="app-root"]');
    await page.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });

    // A new meeting, started and listening after the agreement question.
    await listenInNewMeeting(page, 'Controller check');

    // Lines arrive through the program's transcription and reach the vault while live.
    const live = await waitFor(async () => {
      const doc = await sidecarOf(vault);
      return doc && doc.phase === 'live' && machineLines(doc).length >= 2 ? doc : null;
    }, 'two transcribed lines in the live sidecar', 60000).catch((err) => {
      throw new Error(`${err.message} (transcribe answers: ${transcribed.join(',')}; program said: ${app.stderr().slice(-2000)})`);
    });
    check(transcribed.length > 0 && transcribed.every((s) => s === 200), `transcription answers: ${transcribed.join(',')}`);
    check(machineLines(live).every((e) => e.text.trim() !== '' && e.speakerId === ''), `room lines: ${JSON.stringify(machineLines(live))}`);
    // Each line is what the program's transcription answered for one window, or the end of an
    // answer that heard the lines before the window in front of it.
    const answered = (e) => answers.some((a) => a.trim() === e.text || a.trim().toLowerCase().endsWith(` ${e.text.toLowerCase()}`));
    await waitFor(() => machineLines(live).every(answered), 'each line among the transcription answers').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(machineLines(live).filter((e) => !answered(e)).map((e) => e.text.slice(0, 80)))}`);
    });
    const shown = await page.textContent('[data-testid="session-page"]');
    check(shown.includes(machineLines(live)[0].text), 'the page shows the first line');

    // The end: the question, then the stored meeting with its recording.
    await page.click('[data-testid="session-end"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    const ended = await waitFor(async () => {
      const doc = await sidecarOf(vault);
      return doc && doc.phase === 'done' && (doc.audio ?? []).length > 0 ? doc : null;
    }, 'the ended session with its recording in the vault', 30000);
    check(ended.title === 'Controller check', `title: ${ended.title}`);
    check(machineLines(ended).length >= machineLines(live).length, 'lines kept at the end');
    check(ended.audio.every((s) => (ended.audioRanges?.[s] ?? []).length > 0), `recording ranges: ${JSON.stringify(ended.audioRanges)}`);
    const note = await readFile(join(vault, `${ended.id}.md`), 'utf8');
    check(note.includes('Controller check') && note.includes(machineLines(ended)[0].text), 'the note holds the title and the lines');

    // Byte-valid by the vault's format checker (note, sidecar, recordings).
    const checked = await waitFor(async () => {
      const r = spawnSync(vaultcheck, [vault, ended.id], { encoding: 'utf8' });
      return r.status === 0 ? r : null;
    }, `vaultcheck: ${spawnSync(vaultcheck, [vault, ended.id], { encoding: 'utf8' }).stdout}`, 15000);
    check(checked.stdout.includes('ok'), checked.stdout);

    // Delete the recording from the session page: the vault loses the recordings, the page
    // stays on the session and says when the recording went.
    const id = ended.id;
    const menu = page.locator(`[data-testid="delete-menu"][data-id="${id}"]`).first();
    const choose = async (item) => {
      await menu.locator('button[aria-haspopup="menu"]').click();
      await menu.getByRole('menuitem', { name: item }).click();
      await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    };
    await choose('Delete recording');
    const bare = await waitFor(async () => {
      const doc = await sidecarOf(vault);
      const audioLeft = await stat(join(vault, `${id}.audio`)).then(() => true, () => false);
      return doc && doc.recordingDeleted && (doc.audio ?? []).length === 0 && !audioLeft ? doc : null;
    }, 'the recordings leave the vault and the sidecar says so').catch(async (err) => {
      const notice = await page.locator('[data-testid="deletion-notice"]').textContent({ timeout: 1000 }).catch(() => '(no notice)');
      throw new Error(`${err.message}; the page says: ${notice}; program said: ${app.stderr().slice(-1500)}`);
    });
    // Lines stay; a window decoded while the meeting ended may still add one.
    const kept = new Map(machineLines(bare).map((e) => [e.id, e.text]));
    check(machineLines(ended).every((e) => kept.get(e.id) === e.text), 'the transcript stays');
    await page.waitForSelector('[data-testid="recording-deleted"]');
    await page.waitForSelector('[data-testid="deletion-notice"]:has-text("Moved 1 recording to the Trash.")');
    check((await page.getAttribute('[data-testid="app-root"]', 'data-phase')) === 'done', 'the page stays on the session');
    check(spawnSync(vaultcheck, [vault, id], { encoding: 'utf8' }).status === 0, 'the session without recordings is still valid');

    // Delete the session: note and sidecar leave the vault, the page goes to the list.
    await choose('Delete session');
    await waitFor(async () => {
      const left = await readdir(vault);
      return !left.includes(`${id}.md`) && (await sidecarOf(vault)) === null;
    }, 'the note and the sidecar leave the vault');
    await page.waitForSelector('[data-testid="deletion-notice"]:has-text("Moved 1 session to the Trash.")');
    await page.waitForSelector('[data-testid="sessions-browser"]');
    await waitFor(async () => (await page.locator(`[data-testid="session-row"][data-id="${id}"]`).count()) === 0, 'the list no longer shows it');
    const trash = join(app.root, 'data-home', 'Trash', 'files');
    const trashed = await readdir(trash).catch(() => []);
    check(trashed.some((f) => f.startsWith(id)), `the files are in the Trash: ${JSON.stringify(trashed)}`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  } finally {
    await browser?.close();
    await app?.stop();
    await rm(work, { recursive: true, force: true });
  }
}
