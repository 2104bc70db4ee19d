// Long titles and the consent ask laid out right, against the real program, in English and
// German, at 1280 x 720: a 3,000-character title takes two lines in the page head and does
// not push the End question's buttons off screen; asking for consent scrolls the ask into
// view while the title and End stay in view below the top bar.
import { withProgram } from './fixtures.mjs';
import { waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'layout: a 3,000-character title and the consent ask keep the title, End and the dialog buttons in view (English and German)';
const TITLE = `Quarterly planning ${'with a very long agenda '.repeat(125)}`.slice(0, 3000);

const box = (page, sel) => page.$eval(sel, (e) => e.getBoundingClientRect().toJSON());

/** The element lies inside the window and below the top bar. */
async function inView(page, sel) {
  const b = await box(page, sel);
  const bar = await box(page, '.app-topbar');
  const height = await page.evaluate(() => innerHeight);
  return b.top >= bar.bottom - 1 && b.bottom <= height + 1 ? true : `${sel} at ${Math.round(b.top)}–${Math.round(b.bottom)} (top bar ends at ${Math.round(bar.bottom)}, window ${height})`;
}

export async function run(page) {
  await withProgram({ name: 'layout-states', model: 'tiny.gguf' }, async (app) => {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.context().grantPermissions(['microphone'], { origin: app.base });
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    for (const locale of ['en', 'de']) {
      await page.context().addCookies([{ name: 'tavelle-locale', value: locale, url: app.base }]);
      await page.goto(`${app.base}/`);
      await page.click('[data-testid="record-locally"]');
      await page.fill('[data-testid="prep-title"]', TITLE);
      await page.click('[data-testid="prep-start"]');
      await page.waitForSelector('[data-testid="record-button"]');
      const title = await box(page, '[data-testid="session-title"]');
      check(title.height < 100, `${locale}: the title takes ${Math.round(title.height)} px`);

      // The End question: its buttons stay in the window however long the title.
      await page.click('[data-testid="session-end"]');
      await page.waitForSelector('[role="alertdialog"]');
      for (const b of await page.$$('.kit-dialog-actions button')) {
        const r = await b.boundingBox();
        check(r && r.y >= 0 && r.y + r.height <= 720, `${locale}: a dialog button at ${JSON.stringify(r)}`);
      }
      await page.keyboard.press('Escape');
      await page.waitForSelector('[role="alertdialog"]', { state: 'detached' });

      // The consent ask comes into view; the title and End stay in view.
      await page.click('[data-testid="record-button"]');
      await page.waitForSelector('[data-testid="agree-record"]');
      await waitFor(async () => (await inView(page, '[data-testid="agree-record"]')) === true, `${locale}: the agree button in view`);
      for (const sel of ['[data-testid="session-title"]', '[data-testid="session-end"]']) {
        const seen = await inView(page, sel);
        check(seen === true, `${locale}: ${seen}`);
      }
      await page.click('[data-testid="agree-ask"] .app-card-actions:last-child button.quiet');
      await page.waitForSelector('[data-testid="agree-ask"]', { state: 'detached' });

      // The meeting ends through the same question.
      await page.click('[data-testid="session-end"]');
      await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
      await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    }
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  });
}
