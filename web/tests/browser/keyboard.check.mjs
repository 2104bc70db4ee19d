// The keyboard run of a whole meeting against the real program, with Tab and Enter only: the
// focus goes on with each step (a title typed right after Record locally is the title), the
// page head that stays in view covers neither the "Notes" header nor a line, an ended page
// shows its title, a double click on Start the meeting asks nothing, and the page's text
// follows the font size the browser is set to.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { englishContext, waitFor } from './program.mjs';
import { turnsWav } from './sound.mjs';
import { micInput, withProgramAndMicrophone } from './fixtures.mjs';
import { check } from './speech.mjs';

export const name = 'keyboard and layout: a whole meeting by Tab and Enter, no line under the page head, ended pages at their title, no End question from a double click on Start, text in the browser\'s font size';

const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName ?? null);

/** Presses Tab until the element with the test id has the focus. */
async function tabTo(page, id, most = 60) {
  for (let i = 0; i < most; i++) {
    if ((await focused(page)) === id) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${id} (the focus is on ${await focused(page)})`);
}

/** Rectangles of the head that stays in view and of what must not lie under it. */
async function underHead(page) {
  return page.evaluate(() => {
    const head = document.querySelector('[data-testid="head-session"]').getBoundingClientRect();
    const bar = document.querySelector('.app-topbar').getBoundingClientRect();
    const block = document.querySelector('[data-section-block="s0"]');
    const parts = [block.querySelector('.sp-section-title') ?? block, ...[...block.querySelectorAll('[data-entry]')].slice(0, 3)];
    return parts
      .map((el) => el.getBoundingClientRect())
      .filter((r) => r.height > 0 && r.top < head.bottom - 1 && r.bottom > bar.bottom + 1)
      .map((r) => `${Math.round(r.top)}–${Math.round(r.bottom)} under the head at ${Math.round(head.top)}–${Math.round(head.bottom)}`);
  });
}

export async function run() {
  const { work, wav } = await micInput('keyboard', turnsWav(40));
  let sized = null;
  await withProgramAndMicrophone({ work, wav, options: { name: 'keyboard', model: 'tiny.gguf' }, cleanup: () => sized?.close() }, async ({ app, browser }) => {
    const context = await englishContext(browser, app, { viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });

    // Record locally, then the title typed at once.
    await tabTo(page, 'record-locally');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="prep-title"]');
    check((await focused(page)) === 'prep-title', `after Record locally the focus is on ${await focused(page)}`);
    await page.keyboard.type('Keyboard standup');
    check((await page.inputValue('[data-testid="prep-title"]')) === 'Keyboard standup', `the title reads ${await page.inputValue('[data-testid="prep-title"]')}`);

    // Start the meeting: the focus goes to Listen; Listen: to the consent ask; agreeing: to Pause.
    await tabTo(page, 'prep-start');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="session-page"][data-phase="live"]');
    await waitFor(async () => (await focused(page)) === 'record-button', 'the focus on Listen after Start the meeting', 5000);
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="agree-record"]');
    await waitFor(async () => (await focused(page)) === 'agree-record', 'the focus on the consent ask after Listen', 5000);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.textContent('[data-testid="record-button"]').catch(() => '')) === 'Pause', 'listening');
    check((await focused(page)) === 'record-button', `after agreeing the focus is on ${await focused(page)}`);

    // Lines come in; neither the Notes header nor a line lies under the head that stays in view.
    await waitFor(() => page.locator('[data-section-block="s0"]').textContent().then((t) => /Room/.test(t ?? '')), 'a line in the transcript', 20000);
    await page.waitForTimeout(4000);
    const covered = await underHead(page);
    check(covered.length === 0, `covered by the page head: ${covered.join('; ')}`);

    // End meeting by the keyboard; the ended page shows its title.
    await page.mouse.wheel(0, 600);
    await tabTo(page, 'session-end');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[role="alertdialog"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    await page.waitForTimeout(500);
    const title = await page.evaluate(() => {
      const r = document.querySelector('[data-testid="head-session"]').getBoundingClientRect();
      const bar = document.querySelector('.app-topbar').getBoundingClientRect();
      return { top: Math.round(r.top), bar: Math.round(bar.bottom), text: document.querySelector('[data-testid="head-session"] h1')?.textContent };
    });
    check(title.top >= title.bar - 1 && title.text === 'Keyboard standup', `the ended page: ${JSON.stringify(title)}`);

    // A double click on Start the meeting starts the meeting and asks nothing.
    await page.evaluate(() => {
      location.hash = '#/';
    });
    await page.click('[data-testid="record-locally"]');
    // A person's double click: the second click comes a moment later, on the same spot.
    const start = await page.locator('[data-testid="prep-start"]').boundingBox();
    const spot = { x: start.x + start.width / 2, y: start.y + start.height / 2 };
    await page.mouse.click(spot.x, spot.y);
    await page.waitForSelector('[data-testid="session-end"]');
    await page.waitForTimeout(150);
    await page.mouse.move(spot.x, spot.y);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    await page.waitForSelector('[data-testid="session-page"][data-phase="live"]');
    await page.waitForTimeout(800);
    check((await page.locator('[role="alertdialog"]').count()) === 0, 'a double click on Start asked to end the meeting');

    // Listening started with the mouse (the consent ask brings itself into view): once lines
    // come, the head still covers neither the Notes header nor a line.
    await page.click('[data-testid="record-button"]');
    await page.click('[data-testid="agree-record"]');
    await waitFor(() => page.locator('[data-section-block="s0"]').textContent().then((t) => /Room/.test(t ?? '')), 'a line in the second meeting', 20000);
    await page.waitForTimeout(3000);
    const coveredAgain = await underHead(page);
    check(coveredAgain.length === 0, `covered by the page head after the mouse: ${coveredAgain.join('; ')}`);
    await page.click('[data-testid="session-end"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');

    // Opened from the list after scrolling it, an ended session opens at its title.
    await page.evaluate(() => {
      location.hash = '#/sessions';
    });
    await page.waitForSelector('.app-rows li');
    await page.setViewportSize({ width: 1280, height: 360 });
    await page.mouse.wheel(0, 400);
    await waitFor(() => page.evaluate(() => scrollY > 0), 'the list scrolled', 3000);
    await page.locator('.app-rows li .app-row-open').last().click();
    await page.waitForSelector('[data-testid="session-page"], [data-testid="head-reading"]');
    await page.waitForTimeout(300);
    check((await page.evaluate(() => scrollY)) === 0, `an opened session starts scrolled by ${await page.evaluate(() => scrollY)} px`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);

    // Text sizes follow the browser's font size (24 px here instead of 16 px).
    const profile = join(work, 'profile');
    await mkdir(join(profile, 'Default'), { recursive: true });
    await writeFile(join(profile, 'Default', 'Preferences'), JSON.stringify({ webkit: { webprefs: { default_font_size: 24 } } }));
    sized = await chromium.launchPersistentContext(profile, { executablePath: '/usr/bin/chromium', args: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
    // The admission of this browser's profile is the one the first browser got.
    await sized.addCookies(await context.cookies());
    const big = await sized.newPage();
    await big.goto(`${app.base}/#/`);
    await big.waitForSelector('[data-testid="head-home"]');
    const sizes = await big.evaluate(() => ({
      body: getComputedStyle(document.body).fontSize,
      title: getComputedStyle(document.querySelector('.app-title')).fontSize,
      hint: getComputedStyle(document.querySelector('.app-hint') ?? document.body).fontSize,
    }));
    check(sizes.body === '22.5px' && sizes.title === '45.6px', `with a 24 px browser font: ${JSON.stringify(sizes)}`);
  });
}
