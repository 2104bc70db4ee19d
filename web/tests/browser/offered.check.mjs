// Nothing is offered that can only fail, against the real program, in English and German.
// This build can run neither a words model nor the speaker separator, and no model server
// answers: a finished session with its recording offers no "Improve transcript", the switch
// for word timings during the meeting is off and says why, and the Endpoint summariser does
// not read "Ready" but "No answer" with the reason, while it stays choosable, and Automatic
// says the plain extract writes; a server that refuses reads "Refused" with its reason. A meeting
// recorded and ended here shows no improvement row and asks to install nothing, also when
// it is opened again.
import { createServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { doneSession, micInput, wav } from './fixtures.mjs';
import { listenInNewMeeting, setPageValues, startProgram, waitFor } from './program.mjs';
import { turnsWav } from './sound.mjs';
import { check, chromiumWithMicrophone } from './speech.mjs';

export const name = 'offered only when it can work: no "Improve transcript" without a words model or separator, no improvement row after a meeting, the live words switch off, the silent endpoint not "Ready" and Automatic on the plain extract (English and German), a refusing endpoint "Refused" with its reason';

const ID = '2026-06-04-offers-r001';
const TITLE = 'Offers review';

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
  en: { improve: 'Improve transcript', more: 'Continue improving', improving: 'Improving the transcript', install: 'Install models', midMeeting: 'Improve words during the meeting', needs: 'Needs a words model', endpoint: 'Endpoint', noAnswer: 'No answer', ready: 'Ready', reason: 'No OpenAI-compatible service answered at', autoNow: 'Now: a model server on this computer or the plain extract.' },
  de: { improve: 'Transkript verbessern', more: 'Weiter verbessern', improving: 'Transkript wird verbessert', install: 'Installiere Modelle', midMeeting: 'Wörter schon während des Meetings verbessern', needs: 'Braucht ein Wortmodell', endpoint: 'Endpunkt', noAnswer: 'Keine Antwort', ready: 'Bereit', reason: 'hat kein OpenAI-kompatibler Dienst geantwortet', autoNow: 'Jetzt: ein Modellserver auf diesem Computer oder der einfache Auszug.' },
};

/**
 * Records a short meeting with a fake microphone in a browser of its own (admitted with the
 * cookies of `page`), ends it, and checks the finished page right after the end and opened
 * again: no improvement row, nothing to install.
 */
async function meetingEnds(page, app, mic, locale) {
  const t = TEXTS[locale];
  const browser = await chromiumWithMicrophone(mic);
  try {
    const context = await browser.newContext();
    await context.addCookies([...(await page.context().cookies()), { name: 'tavelle-locale', value: locale, url: app.base }]);
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.goto(`${app.base}/#/`);
    await listenInNewMeeting(tab);
    await tab.waitForTimeout(4000);
    await tab.click('[data-testid="session-end"]');
    await tab.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await tab.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    const id = decodeURIComponent(new URL(tab.url()).hash.replace(/^#\/session\//, ''));
    await waitFor(
      () =>
        tab.evaluate(async (id) => {
          const r = await (await fetch(`/api/vault?id=${encodeURIComponent(id)}`)).json();
          const doc = r.sidecar ? JSON.parse(r.sidecar) : null;
          return doc?.phase === 'done' && (doc.audio ?? []).length > 0;
        }, id),
      `${locale}: the ended meeting with its recording in the vault`,
      30000,
    );
    const shows = async (when) => {
      // What a run after the end would show has had its time.
      await tab.waitForTimeout(3000);
      const doc = await tab.locator('[data-testid="session-document"]').textContent();
      check((await tab.locator('[data-testid="refine-row"]').count()) === 0 && !doc.includes(t.improving), `${locale}, ${when}: no improvement row: ${doc.slice(0, 400)}`);
      check(!doc.includes(t.install), `${locale}, ${when}: nothing to install: ${doc.slice(0, 400)}`);
    };
    await shows('right after the end');
    await tab.goto('about:blank');
    await tab.goto(`${app.base}/#/session/${encodeURIComponent(id)}`);
    await tab.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    await tab.waitForSelector('[data-section-block="s0"] button[data-kind="retranscribe"]', { timeout: 15000 });
    await shows('opened again');
    check(errors.length === 0, `${locale}: page errors: ${errors.join('; ')}`);
  } finally {
    await browser.close();
  }
}

/** A model server that refuses a missing key reads "Refused" with its own reason, not "No answer". */
async function refusingEndpoint(page, app) {
  const server = createHttpServer((req, res) => {
    res.writeHead(401, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: { message: 'Missing bearer token' } }));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  try {
    const base = `http://127.0.0.1:${server.address().port}/v1`;
    await writeFile(join(app.root, 'data', 'llm.json'), JSON.stringify({ base, mode: 'endpoint' }));
    await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: app.base }]);
    await page.goto('about:blank');
    await page.goto(`${app.base}/#/settings/summaries`);
    const endpoint = page.locator('[data-choice="endpoint"]');
    await endpoint.locator('.kit-chip').waitFor({ timeout: 15000 });
    const chip = await endpoint.locator('.kit-chip').textContent();
    const said = await endpoint.textContent();
    check(chip === 'Refused', `the refusing endpoint's chip: ${chip}`);
    check(said.includes(`The endpoint at ${base} refused the request (HTTP 401): Missing bearer token.`), `the refusal and its reason: ${said}`);
  } finally {
    server.close();
  }
}

export async function run(page) {
  const port = await silentPort();
  const app = await startProgram({ name: 'offered', files });
  const { work, wav: mic } = await micInput('offered', turnsWav(20));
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

      // The live word switch: off, not switchable, with the reason (also when it was stored on).
      await setPageValues(page, { 'tavelle-mid-meeting-words': '1' });
      await page.evaluate(() => {
        location.hash = '#/settings/transcripts';
        location.reload();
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
      // Automatic says what may write now: a model server on this computer or the plain extract.
      const auto = await page.locator('[data-choice="auto"]').textContent();
      check(auto.includes(t.autoNow), `${locale}: what Automatic uses now: ${auto}`);

      await meetingEnds(page, app, mic, locale);
    }
    await refusingEndpoint(page, app);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}; program said: ${app.stderr().slice(-1500)}`);
  } finally {
    await app.stop();
    await rm(work, { recursive: true, force: true });
  }
}
