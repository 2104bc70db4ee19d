// The program stops answering in the middle of a meeting (its processes are stopped, as a hung
// program is) and answers again later, against the real program: while it is stopped the page
// says that nothing is transcribed or saved and no longer calls the speech engine ready; once
// it answers again that notice goes, the engine is ready again, and the audio the page kept in
// the meantime reaches the vault.
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { englishContext, listenInNewMeeting, waitFor } from './program.mjs';
import { turnsWav } from './sound.mjs';
import { check } from './speech.mjs';
import { micInput, withProgramAndMicrophone } from './fixtures.mjs';

export const name = 'live meeting: a program that stops answering is said to, and the audio kept meanwhile reaches the vault once it answers again';

/** Seconds the growing recording in the vault holds, from its header. */
async function vaultSeconds(vault, id) {
  const bytes = await readFile(join(vault, `${id}.audio`, 's0.wav')).catch(() => null);
  if (!bytes || bytes.toString('ascii', 36, 40) !== 'data') return 0;
  return bytes.readUInt32LE(40) / (2 * bytes.readUInt16LE(22)) / 16000;
}

const clockSeconds = (text) => {
  const [m, s] = text.trim().split(':').map(Number);
  return m * 60 + s;
};

export async function run() {
  const { work, wav } = await micInput('unanswered', turnsWav(240));
  let stopped = false;
  await withProgramAndMicrophone({ work, wav, options: { name: 'unanswered', model: 'tiny.gguf' }, cleanup: ({ app }) => stopped && app?.signal('SIGCONT') }, async ({ app, browser }) => {
    const context = await englishContext(browser, app);
    const page = await context.newPage();
    page.on('dialog', (d) => void d.accept());
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    await page.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });
    await listenInNewMeeting(page, 'Unanswered');
    await page.waitForSelector('[data-testid="record-button"]:has-text("Pause")');
    const id = decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/session/'.length));
    await waitFor(async () => (await vaultSeconds(app.vault, id)) > 2, 'the recording grows in the vault', 20000);

    // Stopped: the page says so within a bounded time, and stops calling the engine ready.
    const card = page.locator('[data-testid="listening-card"]');
    const chip = page.locator('[data-testid="status-chip"]');
    app.signal('SIGSTOP');
    stopped = true;
    await waitFor(async () => (await card.textContent()).includes('The Ossler does not answer'), 'the listening card says the program does not answer', 60000);
    check(!(await chip.textContent()).includes('is ready'), `the engine is not called ready: ${await chip.textContent()}`);
    check((await page.locator('[data-testid="record-button"]').textContent()) === 'Pause', 'the page still hears the microphone');

    // Answering again: the notice goes, and the audio heard meanwhile reaches the vault.
    app.signal('SIGCONT');
    stopped = false;
    await waitFor(async () => !(await card.textContent()).includes('The Ossler does not answer') && (await chip.textContent()).includes('is ready'), 'the page sees the program answer again', 40000);
    const heard = clockSeconds(await card.locator('.app-clock').textContent());
    await waitFor(async () => (await vaultSeconds(app.vault, id)) >= heard - 7, `the vault holds the ${heard} s heard (less the last few)`, 30000).catch(async (err) => {
      throw new Error(`${err.message}: it holds ${await vaultSeconds(app.vault, id)} s`);
    });
    await context.close();
  });
}
