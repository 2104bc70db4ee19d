// Closing the window on a desktop where no panel shows the menubar item (the
// test bus runs no status notifier watcher, as stock GNOME runs none): the
// real program says so, refuses to hide its window, and the page's close
// question offers no way to hide it. The page runs in the desktop window's
// hosted form; the close act reaches it as the program's act counter rising.
import { openAsWindow, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'closing the window without a panel keeps it reachable';

export async function run(page) {
  const app = await startProgram({ name: 'close' });
  try {
    await steps(page, app);
  } finally {
    await page.unroute('**/api/menubar').catch(() => undefined);
    await app.stop();
  }
}

async function steps(page, app) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const hides = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/menubar/hide') hides.push(req.method());
  });
  // The program's act counters as the page reads them, with the window's close
  // request added once `closes` rises.
  let closes = 0;
  // The page polls on after the program stopped: a poll that finds no program fails as it would.
  await page.route('**/api/menubar', async (route) => {
    try {
      const res = await route.fetch();
      const body = await res.json();
      if (body?.acts) body.acts.close += closes;
      await route.fulfill({ response: res, json: body });
    } catch {
      await route.abort().catch(() => undefined);
    }
  });
  await openAsWindow(page, app);

  // The program knows that nothing shows its item, and keeps its window.
  const asked = await page.evaluate(async () => {
    const state = await (await fetch('/api/menubar')).json();
    const hide = await fetch('/api/menubar/hide', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    return { shown: state.shown, hideStatus: hide.status, hide: await hide.json() };
  });
  check(asked.shown === false, `the program says no panel shows its item: ${JSON.stringify(asked)}`);
  check(asked.hideStatus === 409, `the hide is refused: ${JSON.stringify(asked)}`);
  check(asked.hide.error === "No panel of this desktop shows the Ossler's icon, so its window stays open.", `the refusal says why: ${asked.hide.error}`);
  check(app.stderr().includes('[menu bar] no status notifier host runs on this desktop'), 'the program logs the missing panel');

  // The user closes the window: the question offers quitting or keeping the window open.
  hides.length = 0;
  closes = 1;
  const dialog = await waitFor(async () => page.$('[role="alertdialog"]:has-text("Quit the Ossler?")'), 'the close question', 10000);
  const text = await dialog.textContent();
  check(text.includes('No panel of this desktop shows the Ossler’s icon'), `the question says why: ${text}`);
  const buttons = await dialog.$$eval('button', (els) => els.map((e) => e.textContent.trim()));
  check(buttons.includes('Quit') && buttons.includes('Keep the window open'), `choices: ${buttons}`);
  check(!buttons.some((b) => /panel|menu bar/i.test(b)), `no choice hides the window: ${buttons}`);
  await page.click('[role="alertdialog"] button:has-text("Keep the window open")');
  await page.waitForSelector('[role="alertdialog"]', { state: 'detached' });
  await page.waitForTimeout(300);
  check(hides.length === 0, `the page asked to hide the window: ${hides}`);
  await page.waitForSelector('[data-testid="head-home"]');

  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
}
