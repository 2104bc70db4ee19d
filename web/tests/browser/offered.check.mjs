// Nothing is offered that can only fail, against the real program, in English and German.
// This build can run neither a words model nor the speaker separator, and no model server
// answers: a finished session with its recording offers no "Improve transcript", the switch
// for word timings during the meeting is off and says why, and the Endpoint summariser does
// not read "Ready" but "No answer" with the reason, while it stays choosable.
import { createServer } from 'node:net';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { doneSession, wav } from './fixtures.mjs';
import { startProgram } from './program.mjs';

export const name = 'offered only when it can work: no "Improve transcript" without a words model or separator, the live words switch off, the silent endpoint not "Ready" (English and German)';

const ID = '2026-06-04-offers-r001';
const TITLE = 'Offers review';

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const files = doneSession({ id: ID, title: TITLE, elapsed: 2, audio: ['s0'] });

/** A loopback port that nothing listens on. */
async function silentPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

const TEXTS = {
  en: { improve: 'Improve transcript', more: 'Continue improving', midMeeting: 'Improve words during the meeting', needs: 'Needs a words model', endpoint: 'Endpoint', noAnswer: 'No answer', ready: 'Ready', reason: 'No OpenAI-compatible service answered at' },
  de: { improve: 'Transkript verbessern', more: 'Weiter verbessern', midMeeting: 'Wörter schon während des Meetings verbessern', needs: 'Braucht ein Wortmodell', endpoint: 'Endpunkt', noAnswer: 'Keine Antwort', ready: 'Bereit', reason: 'hat kein OpenAI-kompatibler Dienst geantwortet' },
};

export async function run(page) {
  const port = await silentPort();
  const app = await startProgram({ name: 'offered', files });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await mkdir(join(app.vault, `${ID}.audio`), { recursive: true });
    await writeFile(join(app.vault, `${ID}.audio`, 's0.wav'), wav(2));
    // The summaries point at a model server that is not there.
    await mkdir(join(app.root, 'data'), { recursive: true });
    await writeFile(join(app.root, 'data', 'llm.json'), JSON.stringify({ base: `http://127.0.0.1:${port}/v1`, mode: 'auto' }));
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    for (const locale of ['en', 'de']) {
      const t = TEXTS[locale];
      await page.context().addCookies([{ name: 'tavelle-locale', value: locale, url: app.base }]);
      await page.goto(`${app.base}/`);

      // The finished session with its recording: the recording plays, no improvement is offered.
      await page.click(`[data-testid="session-row"]:has-text("${TITLE}") .app-row-open`);
      await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
      await page.waitForSelector('[data-section-block="s0"] button[data-kind="retranscribe"]', { timeout: 15000 });
      // The plugin list arrives after the page: give a late offer its chance to show.
      await page.waitForTimeout(1500);
      const doc = await page.locator('[data-testid="session-document"]').textContent();
      check(!doc.includes(t.improve) && !doc.includes(t.more), `${locale}: no improvement is offered: ${doc.slice(0, 400)}`);
      check(!(await page.content()).includes('Refinement'), `${locale}: no pane named that does not exist`);

      // The live word switch: off, not switchable, with the reason.
      await page.evaluate(() => {
        localStorage.setItem('tavelle-mid-meeting-words', '1');
        location.hash = '#/settings/transcripts';
      });
      const row = page.locator('.kit-settings-row.switch', { hasText: t.midMeeting });
      await row.waitFor({ timeout: 15000 });
      const sw = row.locator('[role="switch"]');
      await row.getByText(t.needs).waitFor({ timeout: 15000 });
      check((await sw.getAttribute('aria-checked')) === 'false', `${locale}: the switch reads off`);
      check(await sw.isDisabled(), `${locale}: the switch cannot be turned on`);

      // The endpoint summariser: not "Ready" while its server does not answer; still choosable.
      await page.evaluate(() => {
        location.hash = '#/settings/summaries';
      });
      const endpoint = page.locator('[data-choice="endpoint"]');
      await endpoint.locator('.kit-chip').waitFor({ timeout: 15000 });
      const chip = await endpoint.locator('.kit-chip').textContent();
      check(chip === t.noAnswer, `${locale}: the endpoint's chip: ${chip}`);
      const said = await endpoint.textContent();
      check(said.includes(`127.0.0.1:${port}/v1`) && said.includes(t.reason), `${locale}: the reason names the address: ${said}`);
      check(await endpoint.locator('input').isEnabled(), `${locale}: the endpoint stays choosable`);
    }
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}; program said: ${app.stderr().slice(-1500)}`);
  } finally {
    await app.stop();
  }
}
