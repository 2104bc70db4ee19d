// The speech model as the user sees it, against the real program, in English and in German:
// a model that set-up installed for this user is found and used although the program's data
// folder is fixed elsewhere and no variable names it, Settings, Transcripts lists it under "On
// this computer", a file chosen by its path that is no model (a text file, a model cut
// short) is refused with why and the working model stays, and a chosen model that breaks
// afterwards is never called ready: home, the settings and a meeting that ends without lines
// all say why, and once the files are removed, none of them is shown in use.
import { copyFile, mkdir, rm, stat, truncate, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { turnsWav } from './sound.mjs';
import { listenInNewMeeting, startProgram, waitFor, writeTinyModel } from './program.mjs';
import { check, chromiumWithMicrophone } from './speech.mjs';
import { micInput } from './fixtures.mjs';

export const name = 'speech model: the installed model found and listed, a file that is no model refused or never ready, and why (en, de)';

const TEXTS = {
  en: {
    ready: 'The speech engine is ready (tiny-en',
    notReady: 'The speech engine is not ready.',
    loadFailed: 'The Ossler could not load the speech model',
    refused: 'The Ossler cannot use this file as a speech model: ',
    installed: 'Installed',
    onThisComputer: 'On this computer',
    noMatch: 'No model matches.',
    doesNotWork: 'The speech model does not work',
    noTranscript: 'There is no transcript: ',
  },
  de: {
    ready: 'Die Spracherkennung ist bereit (tiny-en',
    notReady: 'Die Spracherkennung ist nicht bereit.',
    loadFailed: 'Der Ossler konnte das Sprachmodell',
    refused: 'Der Ossler kann diese Datei nicht als Sprachmodell verwenden: ',
    installed: 'Installiert',
    onThisComputer: 'Auf diesem Rechner',
    noMatch: 'Kein Modell passt.',
    doesNotWork: 'Das Sprachmodell funktioniert nicht',
    noTranscript: 'Es gibt kein Transkript: ',
  },
};

/** Why each broken file is no model, as the engine says it. */
const BROKEN = {
  en: { file: 'notamodel', why: 'the file is not a speech model' },
  de: { file: 'cut-short.gguf', why: 'Die Datei ist unvollständig' },
};

export async function run() {
  const { work, wav: mic } = await micInput('models', turnsWav(30), 'speech.wav');
  const browser = await chromiumWithMicrophone(mic);
  try {
    for (const locale of ['en', 'de']) await inLocale(browser, work, locale);
  } finally {
    await browser.close();
    await rm(work, { recursive: true, force: true });
  }
}

async function inLocale(browser, work, locale) {
  const t = TEXTS[locale];
  const broken = BROKEN[locale];
  // What set-up leaves in this user's models folder: the speech model and a voice-activity model.
  let installed = '';
  const app = await startProgram({
    name: `models-${locale}`,
    before: async (root) => {
      const folder = join(root, 'data-home', 'com.tavelle.ossler', 'models');
      await mkdir(folder, { recursive: true });
      installed = join(folder, 'tiny-en.gguf');
      writeTinyModel(installed);
      await writeFile(join(folder, 'silero-vad-v6.gguf'), 'not a speech model');
    },
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    const base = `${app.base}/`;
    await context.addCookies([{ name: 'tavelle-locale', value: locale, url: base }]);
    await page.goto(app.link);
    await page.goto(`${base}#/`);
    const chip = page.locator('[data-testid="status-chip"]');
    await waitFor(async () => (await chip.textContent()).includes(t.ready), `${locale}: home says the installed model is ready (${await chip.textContent()})`);
    check((await page.locator('[data-testid="setup-card"]').count()) === 0, `${locale}: no setup card while a model works`);

    // Settings, Transcripts: the installed file is here and in use; the voice-activity model is no speech model.
    await page.goto(`${base}#/settings/transcripts`);
    await page.waitForSelector('[data-testid="role-row"][data-role="live"][data-chip="ready"]');
    const row = page.locator(`[data-testid="models-here"] [data-testid="model-row"][data-model="file:${installed}"]`);
    await row.waitFor();
    // Until the program's list of found files comes, the row knows the file only from the
    // engine, by its folder; the list then says where it came from.
    await waitFor(async () => (await row.textContent()).includes(t.installed), `${locale}: the row names where the file is`).catch(async (err) => {
      throw new Error(`${err.message}: ${await row.textContent()}`);
    });
    check((await page.locator('[data-testid="model-row"][data-model*="silero"]').count()) === 0, `${locale}: the voice-activity model is not listed`);
    await page.getByRole('radio', { name: t.onThisComputer }).click();
    await row.waitFor();
    check(!(await page.textContent('.settings-groups')).includes(t.noMatch), `${locale}: "${t.onThisComputer}" lists the model in use`);

    // A file chosen by its path that is no model: refused with why; the working model stays.
    const file = join(work, `${locale}-${broken.file}`);
    const breakIt = async () => {
      if (broken.file === 'notamodel') await writeFile(file, 'These are meeting notes, not a model.\n');
      else {
        await copyFile(installed, file);
        await truncate(file, Math.floor((await stat(file)).size / 2));
      }
    };
    await breakIt();
    await page.fill('[data-testid="model-path"]', file);
    await page.click('[data-testid="model-path-use"]');
    const alert = page.locator('.settings-groups [role="alert"]', { hasText: t.refused });
    await alert.waitFor();
    const refusal = await alert.textContent();
    check(refusal.startsWith(t.refused) && refusal.includes(broken.why), `${locale}: the refusal says why: ${refusal}`);
    await page.waitForSelector('[data-testid="role-row"][data-role="live"][data-chip="ready"]');

    // A whole copy is taken; when it breaks afterwards, it is named, with why, and never ready.
    await copyFile(installed, file);
    await page.fill('[data-testid="model-path"]', file);
    await page.click('[data-testid="model-path-use"]');
    await page.locator(`[data-testid="model-row"][data-model="file:${file}"]`).waitFor();
    check((await page.locator('[role="alert"]', { hasText: t.refused }).count()) === 0, `${locale}: the whole copy is taken`);
    await breakIt();
    await page.reload();
    await page.waitForSelector('[data-testid="role-row"][data-role="live"][data-chip="failed"]');
    const problem = page.locator(`[data-testid="model-row"][data-model="file:${file}"] [data-testid="model-problem"]`);
    await problem.waitFor();
    const why = await problem.textContent();
    check(why.includes(t.loadFailed) && why.includes(file) && why.includes(broken.why), `${locale}: the chosen file's problem: ${why}`);

    // Home says so too, and offers the way to another model instead of "ready".
    await page.goto(`${base}#/`);
    await waitFor(async () => (await chip.textContent()).includes(t.notReady), `${locale}: the status is not ready`);
    check((await chip.textContent()).includes(broken.why), `${locale}: the status says why: ${await chip.textContent()}`);
    await page.waitForSelector('[data-testid="setup-card"][data-state="failed"]');
    check((await page.textContent('[data-testid="setup-card"]')).includes(t.doesNotWork), `${locale}: the setup card title`);

    // A meeting with this model: windows fail, and the ended session says why it has no transcript.
    await listenInNewMeeting(page, `Model check ${locale}`);
    // Long enough for the microphone's first turns to reach the engine.
    await page.waitForTimeout(6000);
    await page.click('[data-testid="session-end"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    const none = page.locator('[data-testid="no-transcript"]');
    await none.waitFor();
    const said = await none.textContent();
    check(said.startsWith(t.noTranscript) && said.includes(file) && said.includes(broken.why), `${locale}: the ended session says why: ${said}`);

    // Both files removed while the program runs: Settings, Transcripts (reached without a reload)
    // shows neither in use, and the live role has no model.
    await rm(file);
    await rm(installed);
    await page.evaluate(() => {
      location.hash = '#/settings/transcripts';
    });
    await page.waitForSelector('[data-testid="role-row"][data-role="live"]:is([data-chip="notSetUp"], [data-chip="unavailable"])');
    const rows = await page.locator('[data-testid="model-row"]').evaluateAll((els) => els.map((e) => e.dataset.model));
    check(!rows.includes(`file:${file}`) && !rows.includes(`file:${installed}`), `${locale}: removed files are not listed: ${rows}`);
    check(errors.length === 0, `${locale}: page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}\nprogram said: ${app.stderr().slice(-1500)}`);
  } finally {
    await context.close();
    await app.stop();
  }
}
