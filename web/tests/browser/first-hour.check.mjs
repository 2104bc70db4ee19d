// The first hour of a new user on Linux, against the real program in an
// ordinary browser at 1280 x 800: the texts tell the truth about this
// computer (its real system, no Mac, downloads that cannot start are not
// offered, choices built without are shown as unavailable), German pages are
// German down to the back end's texts and the number format, and the
// navigation and layout faults a new user trips over stay away.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setPageValues, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'first hour on Linux: truthful texts, German, navigation and layout at 1280 x 800';

const UNTRUE = /\bMacs?\b|macOS|Apple silicon|System Settings/;

function doc(id, title, createdAt, phase = 'done') {
  return {
    id, title, createdAt, updatedAt: createdAt, phase, elapsed: 600, mode: 'room', lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }, { id: 'sp-1', name: 'Ana Berg', seed: 34 }],
    sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'sp-1', at: 3, text: `About ${title}.`, src: 'mic' }] }],
    segments: [], activity: [], audio: [],
  };
}

function vaultFiles() {
  const files = new Map();
  for (const d of [doc('2026-05-28-board-b001', 'Board meeting', '2026-05-28T09:00:00.000Z'), doc('2026-05-29-retro-b002', 'Retro', '2026-05-29T09:00:00.000Z', 'live')]) {
    files.set(d.id, { md: `---\ntavelle: ossler/v1\ntitle: ${d.title}\n---\n\n## Notes\n`, sidecar: JSON.stringify(d) });
  }
  return files;
}

async function open(page, app, locale, hash) {
  await page.context().addCookies([{ name: 'tavelle-locale', value: locale, url: `${app.base}/` }]);
  // A fresh document each time: the page reads its language when it loads.
  await page.goto('about:blank');
  await page.goto(`${app.base}/${hash}`);
  await page.waitForSelector('[data-testid="app-root"]');
}

/** Horizontal or vertical gaps between neighbouring buttons of button rows. */
async function touchingButtons(page) {
  return page.evaluate(() => {
    const out = [];
    for (const row of document.querySelectorAll('div.app-actions, .app-card-actions, .sp-mode, .sp-timeline-zoom, .sp-choice, .kit-dialog-actions')) {
      const buttons = [...row.children].filter((e) => e.matches('button, .kit-button') && e.offsetParent !== null);
      for (let i = 1; i < buttons.length; i++) {
        const a = buttons[i - 1].getBoundingClientRect();
        const b = buttons[i].getBoundingClientRect();
        const sameLine = Math.abs(a.top - b.top) < 2;
        const gap = sameLine ? b.left - a.right : b.top - a.bottom;
        if (gap < 4) out.push(`${buttons[i - 1].textContent} | ${buttons[i].textContent} (${gap.toFixed(1)} px)`);
      }
    }
    return out;
  });
}

export async function run(page) {
  await page.setViewportSize({ width: 1280, height: 800 });
  const app = await startProgram({ name: 'first-hour', files: vaultFiles() });
  try {
    await steps(page, app);
  } finally {
    await app.stop();
  }
  await unusableFolder(page);
}

async function steps(page, app) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.link);

  // Home, in English: the real system, no download that cannot start, the meeting that did not end.
  await open(page, app, 'en', '#/');
  await page.waitForSelector('[data-testid="setup-card"]');
  await page.waitForSelector('[data-testid="unfinished-notice"]');
  const home = await page.textContent('body');
  check(!UNTRUE.test(home), `home says something untrue: ${home.match(UNTRUE)}`);
  check(/ · (Debian|Linux|Ubuntu|Fedora)[^·]* · /.test(await page.textContent('[data-testid="setup-card"]')), 'the setup card names the real system');
  check(!(await page.$('[data-testid="setup-card"] button.primary')), 'no Download button for a model this copy cannot download');
  await page.waitForSelector('[data-testid="model-unavailable"]');
  check(!(await page.$('[data-testid="plugin-offer"]')) && !(await page.$('[data-testid="offer-link"]')), 'nothing promotes plug-ins that cannot be installed');
  check((await page.textContent('[data-testid="unfinished-notice"]')).includes('“Retro” did not end'), 'the meeting whose page closed is mentioned');
  check((await touchingButtons(page)).length === 0, `buttons that touch on home: ${await touchingButtons(page)}`);

  // The new-meeting address opens preparation, not home.
  await open(page, app, 'en', '#/new');
  await waitFor(async () => (await page.getAttribute('[data-testid="app-root"]', 'data-phase')) === 'prep', '#/new opens preparation');
  check((await page.getAttribute('[data-testid="app-root"]', 'data-page')) === 'session', 'the preparation page shows');

  // Transcripts: nothing offered that can only fail, and each says why; the separator is not recommended.
  await open(page, app, 'en', '#/settings/transcripts');
  await page.waitForSelector('[data-testid="model-row"][data-model="diarizer.community-1"]');
  const rows = await page.$$eval('[data-testid="model-row"]', (els) => els.map((e) => ({ id: e.dataset.model, buttons: e.querySelectorAll('button').length, text: e.textContent })));
  for (const r of rows) check(r.buttons === 0, `a download is offered for ${r.id}`);
  const separator = rows.find((r) => r.id === 'diarizer.community-1');
  check(separator.text.includes('built without speaker separation') && !separator.text.includes('Recommended'), `the separator row: ${separator.text}`);
  check(!(await page.textContent('body')).includes('Download the recommended models'), 'no download of recommended models');

  // Summaries: the on-device engine this copy lacks is not offered at all.
  await open(page, app, 'en', '#/settings/summaries');
  await page.waitForSelector('[data-choice="extract"]');
  await waitFor(async () => (await page.$$('[data-choice]')).length === 6, 'the six engines this copy has');
  check((await page.$('[data-choice="apple"]')) === null, 'an engine this copy lacks is offered');
  check(!(await page.textContent('body')).includes('Apple'), 'the summaries pane names an Apple feature');
  check(!UNTRUE.test(await page.textContent('body')), 'the summaries pane says something untrue');

  // Account: one visible name per field, drop-downs in the page's own style.
  await open(page, app, 'en', '#/settings/account');
  await page.waitForSelector('[data-testid="owner-name"]');
  const labels = await page.$$eval('.settings-groups label', (els) => els.filter((e) => e.getBoundingClientRect().width > 2).map((e) => e.textContent));
  check(!labels.includes('Name') && !labels.includes('Language'), `doubled labels: ${labels}`);
  check((await page.$eval('.kit-language select', (e) => getComputedStyle(e).appearance)) === 'none', 'the language drop-down is styled');

  // Avatar initials stay readable in a dark theme.
  await setPageValues(page, { 'tavelle-theme': 'night' });
  await open(page, app, 'en', '#/');
  check((await page.getAttribute('html', 'data-theme')) === 'night', 'the stored theme is on');
  await page.click('[data-testid="session-row"][data-id="2026-05-28-board-b001"] .app-row-title');
  await page.waitForSelector('.kit-pebble');
  const contrast = await page.$eval('.kit-pebble', (e) => {
    const rgb = (s) => s.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => [r, g, b].map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const a = lum(rgb(getComputedStyle(e).color));
    const b = lum(rgb(getComputedStyle(e).backgroundColor));
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });
  check(contrast >= 4.5, `avatar initials contrast ${contrast.toFixed(2)}`);
  // An ended meeting's timeline is as long as the meeting (10:00).
  check((await page.textContent('[data-testid="timeline-range"]')).trim() === '0:00 – 10:00', `timeline: ${await page.textContent('[data-testid="timeline-range"]')}`);
  check((await touchingButtons(page)).length === 0, `buttons that touch on the session page: ${await touchingButtons(page)}`);
  await setPageValues(page, { 'tavelle-theme': '' });

  // German: the back end's texts follow the page, sizes have a decimal comma.
  await open(page, app, 'de', '#/settings/summaries');
  await waitFor(async () => (await page.textContent('[data-choice="extract"]')).includes('Der Ossler kopiert'), 'German engine descriptions');
  await open(page, app, 'de', '#/settings/transcripts');
  await page.waitForSelector('[data-testid="model-row"][data-model="words.transcribe-2"]');
  const de = await page.textContent('body');
  check(de.includes('2,3 GB') && !de.includes('2.3 GB'), 'German sizes');
  check(de.includes('Sprechertrennung') && !de.includes('Speaker separator'), 'the separator is named in German');

  // After Listen, the consent card is in view with its buttons.
  await open(page, app, 'en', '#/');
  await page.click('[data-testid="record-locally"]');
  await page.getByRole('button', { name: 'Start the meeting' }).click();
  await page.waitForSelector('[data-testid="record-button"]');
  await page.click('[data-testid="record-button"]');
  await page.waitForSelector('[data-testid="agree-record"]');
  await waitFor(async () => {
    const box = await page.$eval('[data-testid="agree-record"]', (e) => e.getBoundingClientRect().toJSON());
    return box.top >= 0 && box.bottom <= 800;
  }, 'the agree button is in view');
  await page.getByRole('button', { name: 'Cancel' }).click();

  // A question left open when the page changes does not leave its veil behind.
  await page.getByRole('button', { name: 'End meeting' }).click();
  await page.locator('.kit-dialog button.kit-button:not(.quiet)').first().click();
  await waitFor(async () => !(await page.$('.kit-veil')), 'the meeting ends');
  await page.click('.app-topbar >> text=Ossler');
  await page.waitForSelector('[data-testid="home"]');
  await page.click('.app-topbar >> text=Sessions');
  await page.waitForSelector('[data-testid="sessions-browser"] [data-testid="session-row"]');
  await page.click('[data-testid="sessions-browser"] [aria-label^="More actions for “Board meeting”"]');
  await page.getByRole('menuitem', { name: 'Delete session' }).click();
  await page.waitForSelector('[role="alertdialog"]');
  await page.goBack();
  await waitFor(async () => (await page.getAttribute('[data-testid="app-root"]', 'data-page')) === 'home', 'the history step goes home');
  await waitFor(async () => !(await page.$('.kit-veil')), 'the veil goes with the page');
  await page.click('[data-testid="record-locally"]', { timeout: 3000 });

  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
}

/** A session folder that cannot be made: named with its reason before anything is recorded. */
async function unusableFolder(page) {
  const blocked = join(process.env.TMPDIR ?? '/tmp', `ossler-blocked-${process.pid}`);
  await mkdir(blocked, { recursive: true });
  await writeFile(join(blocked, 'file'), 'x');
  const folder = join(blocked, 'file', 'Sessions');
  const app = await startProgram({ name: 'first-hour-folder', env: { TAVELLE_OSSLER_VAULT_DIR: folder } });
  try {
    await page.goto(app.link);
    await open(page, app, 'en', '#/');
    await page.waitForSelector('[data-testid="vault-problem"]');
    const problem = await page.textContent('[data-testid="vault-problem"]');
    check(problem.includes(folder) && problem.includes('cannot be used'), `the problem names the folder: ${problem}`);
    check(await page.isDisabled('[data-testid="record-locally"]'), 'no recording into a folder that cannot be used');
    await open(page, app, 'en', '#/sessions');
    await page.waitForSelector('[data-testid="sessions-error"]');
    check((await page.textContent('[data-testid="sessions-error"]')).includes(folder), 'the sessions page names the configured folder');
    check(!(await page.textContent('body')).includes('Documents'), 'no other folder stands in for it');
  } finally {
    await app.stop();
  }
}
