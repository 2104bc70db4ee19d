// The application root against the real program, inside the desktop
// window's hosted form (the shell's handler present, the page on a foreign
// origin, so every command is an HTTP request under /api/ of the browser
// view): home, a new meeting with the standup format, the sessions list with
// paging and search over a fixture vault, a meeting that did not end in the
// reading view, back and forward through the history, and the menu-bar
// snapshots arriving in order and accepted by the program.
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fixtureVault } from './fake-api.mjs';
import { openAsWindow, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'application root: pages, history and menu-bar snapshots';

const hashOf = (page) => page.evaluate(() => location.hash);
const pageOf = (page) => page.getAttribute('[data-testid="app-root"]', 'data-page');
const rows = (page) => page.$$eval('[data-testid="session-row"]', (els) => els.map((e) => e.querySelector('.app-row-title').textContent));

export async function run(page) {
  const app = await startProgram({ name: 'shell', files: fixtureVault(), model: 'ossler-tiny.gguf' });
  try {
    await steps(page, app);
  } finally {
    await app.stop();
  }
}

/** The note and sidecar the program stored for a session. */
async function stored(vault, id) {
  const md = await readFile(join(vault, `${id}.md`), 'utf8').catch(() => null);
  const sidecar = await readFile(join(vault, '.tavelle', `${id}.json`), 'utf8').catch(() => null);
  return md && sidecar ? { md, doc: JSON.parse(sidecar) } : null;
}

async function steps(page, app) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // What the page sends: its menu-bar snapshots and its vault page requests,
  // with the program's answers to the snapshots.
  const menubar = [];
  const refused = [];
  const pageRequests = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname === '/api/menubar' && req.method() === 'POST') menubar.push(req.postDataJSON());
    if (url.pathname === '/api/vault' && req.method() === 'GET' && !url.searchParams.has('id') && !url.searchParams.has('path')) {
      const q = url.searchParams;
      pageRequests.push({ q: q.get('q'), after: q.get('after'), limit: Number(q.get('limit')) });
    }
  });
  page.on('response', async (res) => {
    if (new URL(res.url()).pathname === '/api/menubar' && res.request().method() === 'POST' && res.status() !== 200)
      refused.push(`${res.status()} ${await res.text().catch(() => '')}`);
  });
  // Home.
  await openAsWindow(page, app);
  await page.waitForSelector('[data-testid="status-chip"]:has-text("The speech engine is ready (ossler-tiny).")');
  await page.waitForSelector('[data-testid="recent-sessions"] [data-testid="session-row"]');
  check((await rows(page)).length === 5, 'home shows five recent sessions');
  check((await page.textContent('[data-testid="see-all"]')) === 'See all 46 sessions', 'home links to all sessions');
  check((await hashOf(page)) === '#/', 'home route');

  // A new meeting with the standup format.
  await page.click('[data-testid="record-locally"]');
  await page.waitForSelector('[data-testid="prep"]');
  check((await hashOf(page)) === '#/new', `prep route: ${await hashOf(page)}`);
  await page.click('[data-path="standup"]');
  const sections = await page.$$eval('[data-testid="prep-sections"] input', (els) => els.map((e) => e.value));
  check(JSON.stringify(sections) === JSON.stringify(['Check-in', 'Discussion', 'Summary', 'Check-out']), `standup sections: ${sections}`);
  check((await page.inputValue('[data-testid="prep-title"]')) === 'Daily Standup', 'the format names the meeting');
  await page.fill('[placeholder="Add a participant"]', 'Ana');
  await page.press('[placeholder="Add a participant"]', 'Enter');
  await page.waitForSelector('[data-testid="prep-people"] li:has-text("Ana")');
  await page.click('[data-testid="prep-start"]');
  await page.waitForSelector('[data-testid="head-session"] >> text=Daily Standup');
  const liveHash = await hashOf(page);
  check(/^#\/session\/\d{4}-\d{2}-\d{2}-daily-standup-[0-9a-z]{4}$/.test(liveHash), `live route: ${liveHash}`);
  await page.waitForSelector('.app-tab.open:has-text("Daily Standup")');
  await waitFor(async () => menubar.some((s) => s.session === 'local' && s.title === 'Daily Standup' && s.section === 'Check-in'), `live snapshot (sent: ${JSON.stringify(menubar)}; refused: ${refused})`);

  // End it; the note lands in the vault.
  await page.click('[data-testid="session-end"]');
  await page.click('[role="alertdialog"] button:has-text("End meeting")');
  await page.waitForSelector('[data-testid="session-close"]');
  const liveId = decodeURIComponent(liveHash.slice('#/session/'.length));
  const saved = await waitFor(async () => {
    const s = await stored(app.vault, liveId);
    return s?.doc.phase === 'done' ? s : null;
  }, 'saved session');
  check(saved.md.includes('Daily Standup') && saved.md.includes('Check-in'), 'the note holds the meeting');
  await waitFor(async () => menubar.at(-1)?.session === 'none', 'ended snapshot');

  // Keyboard: the sessions tab.
  await page.keyboard.press('Control+2');
  await page.waitForSelector('[data-testid="sessions-browser"] [data-testid="session-row"]');
  check((await hashOf(page)) === '#/sessions', 'sessions route');
  check((await pageOf(page)) === 'sessions', 'sessions page');
  check((await rows(page)).length === 30, `first page: ${(await rows(page)).length}`);
  check((await rows(page))[0] === 'Daily Standup', 'the new meeting comes first');

  // Paging: the end of the list loads the rest.
  await page.evaluate(() => document.querySelector('[data-testid="sessions-end"]').scrollIntoView());
  await page.waitForSelector('text=That is every session.');
  check((await rows(page)).length === 47, `all rows: ${(await rows(page)).length}`);
  const pages = pageRequests.filter((r) => r.limit === 30);
  check(pages.some((r) => r.after), 'a second page was asked with a cursor');

  // Search: the rows narrow at once, then the vault answers the query.
  await page.fill('[data-testid="sessions-search"]', 'retro');
  const narrowed = await rows(page);
  check(narrowed.length > 0 && narrowed.every((t) => t.toLowerCase().includes('retro')), `narrowed rows: ${narrowed}`);
  await waitFor(async () => pageRequests.some((r) => r.q === 'retro'), 'query sent');
  await page.fill('[data-testid="sessions-search"]', 'nothing like this');
  await page.waitForSelector('text=No session matches this search.');
  await page.fill('[data-testid="sessions-search"]', 'onboarding');
  await page.waitForSelector('[data-testid="session-row"]:has-text("Onboarding workshop") >> text=unfinished');

  // A meeting that did not end opens in the reading view.
  await page.click('[data-testid="session-row"]:has-text("Onboarding workshop") .app-row-open');
  await page.waitForSelector('[data-testid="head-reading"]');
  check((await pageOf(page)) === 'reading', 'reading page');
  const readHash = await hashOf(page);
  check(readHash.startsWith('#/session/') && readHash.endsWith('-onboarding-workshop-u001'), `reading route: ${readHash}`);
  check((await page.textContent('[data-testid="reading-edit"]')) === 'Continue', 'a meeting that did not end offers Continue');
  check((await page.textContent('[data-testid="head-reading"]')).includes('This meeting did not end. Select Continue to record more of it.'), 'reading subtitle');
  check((await page.textContent('[data-testid="reading-doc"]')).includes('Breakout: we look at item 2.'), 'the reading view shows the lines');

  // History: back to the list, forward into the reading view again.
  await page.goBack();
  await page.waitForSelector('[data-testid="sessions-browser"]');
  check((await hashOf(page)) === '#/sessions', `back: ${await hashOf(page)}`);
  await page.goForward();
  await page.waitForSelector('[data-testid="head-reading"]');
  check((await hashOf(page)) === readHash, `forward: ${await hashOf(page)}`);
  // Further back: the ended standup opens again by its id, for editing.
  await page.goBack();
  await page.goBack();
  await page.waitForSelector('[data-testid="session-close"]');
  check((await hashOf(page)) === liveHash, `back to the standup: ${await hashOf(page)}`);
  check((await pageOf(page)) === 'session', 'the standup is the session page');
  // The preparation is gone: its entry turns into home.
  await page.goBack();
  await page.waitForSelector('[data-testid="head-home"]');
  check((await hashOf(page)) === '#/', `the preparation entry became home: ${await hashOf(page)}`);

  // The snapshots arrived in order: one page, a sequence rising by one.
  const snaps = menubar;
  check(refused.length === 0, `the program refused snapshots: ${refused.join('; ')}`);
  check(snaps.length >= 3, `snapshots: ${snaps.length}`);
  check(new Set(snaps.map((s) => s.page)).size === 1, 'one page identifier');
  snaps.forEach((s, i) => check(s.seq === snaps[0].seq + i, `seq ${s.seq} at ${i}`));
  check(snaps[0].seq === 1 && snaps[0].session === 'none' && snaps[0].locale === 'en', 'the first snapshot');
  const order = snaps.map((s) => (s.canStop ? 'live' : 'idle')).filter((v, i, a) => i === 0 || a[i - 1] !== v);
  check(JSON.stringify(order) === JSON.stringify(['idle', 'live', 'idle']), `idle, live, idle: ${order}`);
  const keys = Object.keys(snaps.find((s) => s.canStop));
  check(JSON.stringify(keys) === JSON.stringify(['active', 'session', 'listening', 'summarizing', 'title', 'section', 'heard', 'speaking', 'canStop', 'locale', 'page', 'seq']), `fields: ${keys}`);

  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  check(!app.stderr().includes(app.link.slice(-64)), 'the link stays out of the log');
}
