// Right after the end of a local meeting, against the real program and its tiny speech model,
// with "Transcribe each section again when it ends" switched on and no second model chosen:
// the section is transcribed again with the live model (no made-up model name reaches the
// program, no error under the section), and once the whole recording is stored the player
// under the section plays all of it, not the part that had grown in the vault before the end.
import { spawnSync } from 'node:child_process';
import { readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { englishContext, listenInNewMeeting, waitFor } from './program.mjs';
import { turnsWav } from './sound.mjs';
import { check, sidecarOf } from './speech.mjs';
import { micInput, withProgramAndMicrophone } from './fixtures.mjs';

export const name = 'after the end of a meeting: the section transcribed again with the live model without an error, the player plays the whole stored recording';

/** The length of a stored recording, as ffprobe reads it. */
function fileSeconds(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'default=nw=1:nk=1', file], { encoding: 'utf8' });
  const seconds = Number.parseFloat(r.stdout);
  if (r.status !== 0 || !Number.isFinite(seconds)) throw new Error(`ffprobe ${file}: ${r.stderr}`);
  return seconds;
}

export async function run() {
  const { work, wav } = await micInput('after-end', turnsWav(40));
  await withProgramAndMicrophone({ work, wav, options: { name: 'after-end', model: 'tiny.gguf' } }, async ({ app, browser }) => {
    const context = await englishContext(browser, app);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const transcribed = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (r.method() === 'POST' && url.pathname === '/api/transcribe') transcribed.push(url.search);
    });
    const failed = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/transcribe' && r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
    });
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    await page.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });

    // The switch, as the user turns it on (no second model chosen: "Same as the live model").
    await page.evaluate(() => {
      location.hash = '#/settings/transcripts';
    });
    const again = page.locator('.kit-settings-row.switch', { hasText: 'Transcribe each section again when it ends' }).locator('[role="switch"]');
    await again.click();
    check((await again.getAttribute('aria-checked')) === 'true', 'the switch is on');

    // A meeting of about ten seconds.
    await page.evaluate(() => {
      location.hash = '#/';
    });
    await listenInNewMeeting(page);
    await page.waitForTimeout(10000);
    const beforeEnd = transcribed.length;
    await page.click('[data-testid="session-end"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');

    // The whole recording lands in the vault.
    const ended = await waitFor(async () => {
      const doc = await sidecarOf(app.vault);
      if (!doc || doc.phase !== 'done' || !(doc.audio ?? []).includes('s0')) return null;
      const files = await readdir(join(app.vault, `${doc.id}.audio`)).catch(() => []);
      return files.includes('s0.m4a') ? doc : null;
    }, 'the ended meeting with its whole recording in the vault', 30000);
    const stored = fileSeconds(join(app.vault, `${ended.id}.audio`, 's0.m4a'));
    check(stored > 8, `the stored recording holds the meeting: ${stored} s`);

    // The player under the section knows the whole recording, without a reload of the page.
    const player = page.locator('[data-section-block="s0"] [data-testid="recording-player"] audio');
    const shown = await waitFor(async () => {
      const seconds = await player.evaluate((el) => el.duration).catch(() => NaN);
      return Number.isFinite(seconds) && Math.abs(seconds - stored) <= 0.5 ? seconds : null;
    }, `the player's length matches the stored ${stored.toFixed(2)} s`, 20000).catch(async (err) => {
      const seconds = await player.evaluate((el) => el.duration).catch(() => NaN);
      throw new Error(`${err.message}: it has ${seconds}`);
    });
    check(shown > 8, `the player plays the meeting: ${shown} s`);

    // The section was transcribed again after the end, with the live model and without an error.
    await waitFor(() => transcribed.length > beforeEnd, 'the section is transcribed again after the end', 20000);
    await waitFor(async () => {
      const doc = await sidecarOf(app.vault);
      return (doc?.sections ?? []).some((s) => s.entries.some((e) => e.src === 'refine'));
    }, 'lines of the second transcription in the vault', 30000).catch(async (err) => {
      const said = await page.locator('[data-section-block="s0"]').textContent();
      throw new Error(`${err.message}; the section says: ${said.slice(0, 400)}`);
    });
    check(transcribed.every((q) => !q.includes('model=')), `no model named in a transcription request: ${transcribed.join(' ')}`);
    check(failed.length === 0, `refused transcriptions: ${failed.join('; ')}`);
    const sectionErrors = await page.locator('[data-section-block="s0"] .app-error').allTextContents();
    check(sectionErrors.length === 0, `no error under the section: ${sectionErrors.join(' | ')}`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  });
}
