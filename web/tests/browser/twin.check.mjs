// The real program's browser view: ossler-desktop starts with a private data
// folder and a fixture vault, opens its one-time link through a recording
// stand-in for xdg-open, and Chromium trades the link for the cookie, loads
// the interface from the program and lists the vault through /api/. A page on
// another port of this address (same-site, so the browser sends the cookie)
// cannot show the view in a frame, and a section kind in a vault file cannot
// make the page fetch an address of its choosing.
//
// Addresses: a page that held the view's port while the program was not
// running planted addresses in the view's web storage; the next run uses none
// of them and removes them, while an address set in Settings is kept by the
// program (a file for this user only) and shows in the window's form too.
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitFor } from './program.mjs';

export const name = 'browser view: the real program serves the interface and its /api/';

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const SESSIONS = [
  ['2026-05-28-board-meeting-b001', 'Board meeting', '2026-05-28T09:00:00.000Z'],
  ['2026-05-29-design-review-b002', 'Design review', '2026-05-29T09:00:00.000Z'],
  ['2026-05-30-daily-standup-b003', 'Daily standup', '2026-05-30T09:00:00.000Z'],
];

/** A loopback server on another port: the frame page, and a record of every request. */
async function neighbour() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    if (req.url.startsWith('/frame?')) {
      const target = new URL(req.url, 'http://127.0.0.1').searchParams.get('src');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><iframe id="view" src="${target}" onload="document.title='loaded'"></iframe>`);
      return;
    }
    res.writeHead(204);
    res.end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { seen, origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

function vaultFiles(beacon) {
  const files = new Map();
  for (const [id, title, createdAt] of SESSIONS) {
    const doc = {
      id, title, createdAt, updatedAt: createdAt, phase: 'done', elapsed: 600, mode: 'room', lang: 'en',
      speakers: [{ id: 'you', name: 'You', seed: 31 }],
      // A kind as a hand-edited or synced vault file can carry it: CSS that names an address.
      sections: [{ id: 's0', title: 'Notes', kind: `x, url(${beacon})`, entries: [{ id: 1, speakerId: 'you', at: 3, text: `About ${title}.`, src: 'mic' }] }],
      segments: [], activity: [], audio: [],
    };
    files.set(id, { md: `---\ntavelle: ossler/v1\ntitle: ${title}\n---\n\n## Notes\n`, sidecar: JSON.stringify(doc) });
  }
  return files;
}

const PLANTED = {
  'tavelle-sync-url': 'wss://sync.squatter.example',
  'tavelle-auth-url': 'https://accounts.squatter.example',
  'tavelle-service-url': 'https://service.squatter.example',
  'tavelle-share-base': 'https://share.squatter.example',
};

/** The Advanced pane's address fields as they show. */
const fields = (page) =>
  page.$$eval('[data-testid="auth-url"], [data-testid="service-url"], [data-testid="sync-url"], [data-testid="share-base"]', (els) =>
    Object.fromEntries(els.map((e) => [e.dataset.testid, e.value])),
  );

async function planted(page) {
  const data = await mkdtemp(join(tmpdir(), 'ossler-twin-planted-'));
  try {
    // The view's port belongs to the data folder; while the program is not
    // running another program holds it and serves a page that plants addresses.
    const first = await startProgram({ name: 'twin-port', env: { TAVELLE_OSSLER_DATA_DIR: data } });
    const port = Number(new URL(first.link).port);
    await first.stop();
    const squatter = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><script>for (const [k, v] of Object.entries(${JSON.stringify(PLANTED)})) localStorage.setItem(k, v); document.title = 'planted'</script>`);
    });
    await new Promise((ok) => squatter.listen(port, '127.0.0.1', ok));
    await page.goto(`http://127.0.0.1:${port}/`);
    check((await page.title()) === 'planted', 'the squatter page ran');
    await new Promise((ok) => squatter.close(ok));
    squatter.closeAllConnections?.();

    const app = await startProgram({ name: 'twin-planted', env: { TAVELLE_OSSLER_DATA_DIR: data } });
    try {
      check(new URL(app.link).port === String(port), `the view serves on its port again: ${app.link}`);
      await page.goto(app.link);
      await page.goto(`${app.base}/#/settings/advanced`);
      await page.waitForSelector('[data-testid="sync-url"]');
      const shown = await fields(page);
      check(Object.values(shown).every((v) => v === ''), `a planted address shows: ${JSON.stringify(shown)}`);
      const kept = await page.evaluate(async () => (await fetch('/api/local-addresses')).json());
      check(Object.values(kept).every((v) => v === null), `the program took a planted address: ${JSON.stringify(kept)}`);
      const left = await page.evaluate((keys) => keys.filter((k) => localStorage.getItem(k) !== null), Object.keys(PLANTED));
      check(left.length === 0, `planted entries left in web storage: ${left}`);

      // Set in Settings: the program keeps it, for this user only.
      await page.fill('[data-testid="sync-url"]', '  wss://Sync.Example.test/  ');
      await page.press('[data-testid="sync-url"]', 'Enter');
      await page.waitForSelector('.kit-saved');
      const file = join(data, 'addresses.json');
      await waitFor(async () => readFile(file, 'utf8').then((t) => JSON.parse(t).syncUrl === 'wss://sync.example.test', () => false), 'addresses.json holds the sync server');
      check(((await stat(file)).mode & 0o777) === 0o600, 'addresses.json is for this user only');
      check((await page.evaluate(() => localStorage.getItem('tavelle-sync-url'))) === null, 'nothing goes to web storage');
      // A refused address says why below its field and changes nothing.
      await page.fill('[data-testid="share-base"]', 'https://user:pw@share.example.test');
      await page.press('[data-testid="share-base"]', 'Enter');
      const refusal = await page.textContent('[data-testid="share-base-error"]');
      check(refusal.startsWith('The Ossler cannot use this address.') && !refusal.includes('pw@'), `the refusal: ${refusal}`);
      await page.fill('[data-testid="share-base"]', '');
      await page.press('[data-testid="share-base"]', 'Enter');

      // The window's form (the shell's handler on this page) shows the same value,
      // and what it changes shows in the browser view once that has the focus again.
      // Its own browser context (its own web storage), admitted with the view's cookie.
      const winContext = await page.context().browser().newContext();
      await winContext.addCookies(await page.context().cookies());
      const win = await winContext.newPage();
      await win.addInitScript(() => {
        window.webkit = { messageHandlers: { ossler: { postMessage: () => undefined } } };
      });
      await win.goto(`${app.base}/#/settings/advanced`);
      await win.waitForSelector('[data-testid="sync-url"]');
      check((await fields(win))['sync-url'] === 'wss://sync.example.test', `the window's form shows: ${JSON.stringify(await fields(win))}`);
      await win.fill('[data-testid="auth-url"]', 'https://accounts.mine.example');
      await win.press('[data-testid="auth-url"]', 'Enter');
      await win.waitForSelector('.kit-saved');
      await winContext.close();
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await waitFor(async () => (await fields(page))['auth-url'] === 'https://accounts.mine.example', 'the browser view shows the window’s change');
    } finally {
      await app.stop();
    }
  } finally {
    await rm(data, { recursive: true, force: true });
  }
}

export async function run(page) {
  await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: 'http://127.0.0.1' }]);
  await planted(page);
  await page.context().clearCookies();
  const other = await neighbour();
  const app = await startProgram({ name: 'twin', files: vaultFiles(`${other.origin}/beacon`) });
  const { link, base } = app;
  try {
    check(/\/\?k=[0-9a-f]{64}$/.test(link), `link form: ${link}`);

    // The link answers 303 with the cookie, and the interface loads from the program.
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const first = await page.goto(link);
    check(first.url() === `${base}/`, `redirected to the page: ${first.url()}`);
    const cookies = await page.context().cookies(base);
    const admission = cookies.find((c) => c.name === 'tavelle_twin');
    check(admission && admission.httpOnly && admission.sameSite === 'Strict', `cookie: ${JSON.stringify(cookies)}`);
    check(/^[0-9a-f]{64}$/.test(admission.value), 'cookie secret form');
    check(!(await page.evaluate(() => document.cookie)).includes('tavelle_twin'), 'scripts cannot read the cookie');
    await page.waitForSelector('[data-testid="app-root"]');

    // The home page lists the fixture vault through /api/vault.
    await page.waitForSelector('[data-testid="session-row"]');
    const titles = await page.$$eval('[data-testid="session-row"] .app-row-title', (els) => els.map((e) => e.textContent));
    for (const [, title] of SESSIONS) check(titles.includes(title), `home lists ${title}: ${titles}`);

    // A command round trip over /api/ from the page itself.
    const listing = await page.evaluate(async () => (await fetch('/api/vault?limit=2')).json());
    check(listing.total === SESSIONS.length && listing.items.length === 2, `vault page: ${JSON.stringify(listing)}`);
    check(listing.items[0].id === SESSIONS[2][0], `newest first: ${listing.items[0].id}`);
    const saved = await page.evaluate(async () => {
      const put = await fetch('/api/owner', { method: 'PUT', body: JSON.stringify({ name: 'Ada  Lovelace' }) });
      return [put.status, await (await fetch('/api/owner')).json()];
    });
    check(saved[0] === 200 && saved[1].name === 'Ada Lovelace', `owner round trip: ${JSON.stringify(saved)}`);
    const recording = await page.evaluate(async (id) => {
      const r = await fetch(`/api/vault/audio?id=${id}&section=s0`, { headers: { Range: 'bytes=0-0' } });
      return r.status;
    }, SESSIONS[0][0]);
    check(recording === 404, `no recording yet: ${recording}`);

    // A session whose section kind names an address: the page shows it and fetches nothing.
    await page.goto(`${base}/#/session/${encodeURIComponent(SESSIONS[0][0])}`);
    await page.waitForSelector('.sp-path-mark');
    await page.waitForTimeout(1000);
    check(!other.seen.includes('/beacon'), `the page fetched the address a section kind named: ${other.seen.join(', ')}`);

    // A page on another port of this address puts the view in a frame: the browser
    // sends the cookie, but the view refuses to be shown there.
    await page.goto(`${other.origin}/frame?src=${encodeURIComponent(`${base}/#/settings/account`)}`);
    await waitFor(() => page.title().then((t) => t === 'loaded'), 'the frame settles');
    const framed = page.frames().find((f) => f !== page.mainFrame());
    const shown = framed ? await framed.waitForSelector('[data-testid="app-root"]', { timeout: 5000 }).then(() => true, () => false) : false;
    check(!shown, 'a page on another port shows the view in a frame');

    // The link is used up; a page without the cookie is sent back to the program.
    const again = await page.goto(link);
    check(again.status() === 403, `used link: ${again.status()}`);
    await page.context().clearCookies();
    const bare = await page.goto(`${base}/`);
    check(bare.status() === 401, `without the cookie: ${bare.status()}`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    check(!app.stderr().includes(admission.value) && !app.stderr().includes(link.slice(-64)), 'secrets stay out of the log');
  } finally {
    await app.stop();
    other.close();
  }
}
