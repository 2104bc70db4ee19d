// The share card tells the truth, against the real program, in English and German: with
// the sync server unreachable and no pairing, starting a share ends in the reason and a
// retry, nothing is called live and no link reaches the clipboard; once the address points
// at a loopback relay, the retry shares for real and only then copies the link.
import { startFakeSync } from '../../../tests/fakes/sync/sync.mjs';
import { doneSession } from './fixtures.mjs';
import { setAddresses, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'live share states: an unreachable sync server gives the reason and a retry, no "live" and no link (English and German)';

const ID = '2026-06-03-states-r001';
const TITLE = 'States review';

const files = doneSession({ id: ID, title: TITLE });

const TEXTS = {
  en: { start: 'Start live sharing', unreachable: 'could not reach the sync server 127.0.0.1:9', retry: 'Try again', live: 'Sharing live', copy: 'Copy link' },
  de: { start: 'Live teilen', unreachable: 'erreicht den Sync-Server 127.0.0.1:9 nicht', retry: 'Erneut versuchen', live: 'Live geteilt', copy: 'Link kopieren' },
};

export async function run(page) {
  const fake = await startFakeSync();
  const app = await startProgram({ name: 'share-states', files });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    for (const locale of ['en', 'de']) {
      const t = TEXTS[locale];
      await page.context().addCookies([{ name: 'tavelle-locale', value: locale, url: app.base }]);
      // Unpaired, the sync server and the account server out of reach.
      await setAddresses(page, { syncUrl: 'ws://127.0.0.1:9', authUrl: 'http://127.0.0.1:9', shareBase: '' });
      await page.goto(`${app.base}/`);
      await page.click(`[data-testid="session-row"]:has-text("${TITLE}") .app-row-open`);
      await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
      await page.evaluate(() => navigator.clipboard.writeText('untouched'));
      const card = page.locator('[data-testid="share-card"]');
      await card.locator('button', { hasText: t.start }).click();
      await page.waitForSelector('[data-testid="share-card"][data-share="failed"]', { timeout: 15000 });
      const said = await card.textContent();
      check(said.includes(t.unreachable), `${locale}: the card names the reason: ${said}`);
      check(!said.includes(t.live) && !said.includes(t.copy), `${locale}: nothing live, no link offered: ${said}`);
      check((await page.evaluate(() => navigator.clipboard.readText())) === 'untouched', `${locale}: the clipboard holds no link`);

      // The relay in reach: the retry shares, and the link follows.
      // Changed in the other view: the page reads the addresses again when it has the focus back.
      await setAddresses(page, { syncUrl: fake.server, authUrl: fake.base, shareBase: 'https://share.example/' });
      const reread = page.waitForResponse((r) => r.url().endsWith('/api/local-addresses') && r.request().method() === 'GET');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await reread;
      await card.locator('button', { hasText: t.retry }).click();
      await card.locator('.app-chip', { hasText: t.live }).waitFor({ timeout: 15000 });
      const room = await waitFor(() => fake.connections.at(-1)?.room, 'the page connects to the relay');
      const copied = await waitFor(async () => {
        const c = await page.evaluate(() => navigator.clipboard.readText());
        return c !== 'untouched' ? c : null;
      }, `${locale}: the link on the clipboard`);
      check(copied === `https://share.example/ossler/share/${room}`, `${locale}: the share link: ${copied}`);
      await card.locator('button', { hasText: t.copy }).waitFor();
    }
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}; program said: ${app.stderr().slice(-1500)}`);
  } finally {
    await app.stop();
    await fake.stop();
  }
}
