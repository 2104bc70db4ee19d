// The real program's browser view: ossler-desktop starts with a private data
// folder and a fixture vault, opens its one-time link through a recording
// stand-in for xdg-open, and Chromium trades the link for the cookie, loads
// the interface from the program and lists the vault through /api/. A page on
// another port of this address (same-site, so the browser sends the cookie)
// cannot show the view in a frame, and a section kind in a vault file cannot
// make the page fetch an address of its choosing.
//
// An earlier run's port: another program took it once the Ossler had ended,
// planted web storage there, registered a service worker and left its tab
// open. The next run serves on another port, so none of that is of its
// origin: the tab reaches nothing of the new run's /api/, the service worker
// never sees its link, and nothing planted is used. The page's own values
// (the theme chosen in the first run) come from the program and outlast the
// restart; what the browser's own storage holds is neither read nor kept. An
// address set in Settings is kept by the program (a file for this user only)
// and shows in the window's form too.
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pageValues, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'browser view: the real program serves the interface and its /api/';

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
  'tavelle-theme': 'noon',
  'tavelle-mid-meeting-words': '1',
};

/** The Advanced pane's address fields as they show. */
const fields = (page) =>
  page.$$eval('[data-testid="auth-url"], [data-testid="service-url"], [data-testid="sync-url"], [data-testid="share-base"]', (els) =>
    Object.fromEntries(els.map((e) => [e.dataset.testid, e.value])),
  );

// The squatter's service worker: it reports every request it sees and answers its origin's navigations itself.
const WORKER = `
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  if (url.pathname === '/seen') return;
  e.waitUntil(fetch('/seen?u=' + encodeURIComponent(url.href)));
  if (e.request.mode === 'navigate' && url.origin === self.location.origin)
    e.respondWith(new Response('<!doctype html><title>worker</title>', { headers: { 'content-type': 'text/html' } }));
});`;

/** What holds an earlier run's port: a page that plants storage and registers the worker, and a record of what reaches it. */
async function squatter(port) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url.startsWith('/seen?') ? new URL(req.url, 'http://x').searchParams.get('u') : req.url);
    if (req.url === '/worker.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(WORKER);
      return;
    }
    if (req.url.startsWith('/api/')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"squatter":true}');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><script>
      for (const [k, v] of Object.entries(${JSON.stringify(PLANTED)})) localStorage.setItem(k, v);
      navigator.serviceWorker.register('/worker.js').then(() => navigator.serviceWorker.ready).then(() => { document.title = 'planted'; });
    </script>`);
  });
  await new Promise((ok) => server.listen(port, '127.0.0.1', ok));
  return { seen, close: () => new Promise((ok) => { server.close(ok); server.closeAllConnections?.(); }) };
}

async function earlierPort(browser) {
  const data = await mkdtemp(join(tmpdir(), 'ossler-twin-planted-'));
  // One browser profile for every tab of this part, as the user's browser has.
  const context = await browser.newContext();
  await context.addCookies([{ name: 'tavelle-locale', value: 'en', url: 'http://127.0.0.1' }]);
  const page = await context.newPage();
  try {
    // The first run: the user chooses a theme in the browser view.
    const first = await startProgram({ name: 'twin-port', env: { TAVELLE_OSSLER_DATA_DIR: data } });
    const port = Number(new URL(first.link).port);
    let chosen;
    try {
      await page.goto(first.link);
      await page.waitForSelector('[data-testid="app-root"]');
      const auto = await page.getAttribute('html', 'data-theme');
      chosen = auto === 'night' ? 'morning' : 'night';
      await page.click('.kit-theme-button');
      await page.click(`.kit-theme-dot.moment-${chosen}`);
      await waitFor(async () => (await pageValues(page))['tavelle-theme'] === chosen, 'the program keeps the chosen theme');
      check((await page.evaluate(() => localStorage.length)) === 0, 'the browser view writes its own web storage');
    } finally {
      await first.stop();
    }
    const file = join(data, 'page-values.json');
    check(((await stat(file)).mode & 0o777) === 0o600, 'page-values.json is for this user only');

    // Once the program has ended, another program takes its port, and its tab stays open.
    const held = await squatter(port);
    try {
      const tab = await context.newPage();
      await tab.goto(`http://127.0.0.1:${port}/`);
      await waitFor(() => tab.title().then((t) => t === 'planted'), 'the squatter page planted and registered its worker');
      // The worker answers the navigations of its origin; `mark` waits until it has reported one.
      const probe = await context.newPage();
      const mark = async (name) => {
        await probe.goto(`http://127.0.0.1:${port}/${name}`);
        check((await probe.title()) === 'worker', `the worker answers ${name}`);
        await waitFor(() => held.seen.includes(`http://127.0.0.1:${port}/${name}`), `the worker reports ${name}`);
      };
      await mark('before');

      const app = await startProgram({ name: 'twin-planted', env: { TAVELLE_OSSLER_DATA_DIR: data } });
      try {
        check(new URL(app.link).port !== String(port), `the next run serves on the earlier run's port: ${app.link}`);
        await page.goto(app.link);
        await page.waitForSelector('[data-testid="app-root"]');
        await mark('after');
        check(held.seen.every((u) => !u.includes('k=') && !u.startsWith(app.base)), `the worker saw the new run: ${held.seen}`);
        check((await page.getAttribute('html', 'data-theme')) === chosen, `the theme chosen before the restart: ${await page.getAttribute('html', 'data-theme')}`);

        // The tab left open: its own /api/ is the squatter's, and the new run's answers it cannot read or write.
        const reached = await tab.evaluate(async (base) => {
          const own = await (await fetch('/api/agent/bridge')).json();
          const read = await fetch(`${base}/api/agent/bridge`, { credentials: 'include' }).then((r) => r.status, (e) => e.name);
          const write = await fetch(`${base}/api/local-addresses`, {
            method: 'PUT', credentials: 'include', body: JSON.stringify({ key: 'syncUrl', value: 'wss://sync.squatter.example' }),
          }).then((r) => r.status, (e) => e.name);
          const form = await fetch(`${base}/api/session/hold`, { method: 'POST', mode: 'no-cors', credentials: 'include', body: '{"active":true}' }).then((r) => r.type, (e) => e.name);
          return { own, read, write, form };
        }, app.base);
        check(reached.own.squatter && reached.read === 'TypeError' && reached.write === 'TypeError' && reached.form === 'opaque', `the tab reached: ${JSON.stringify(reached)}`);

        await page.goto(`${app.base}/#/settings/advanced`);
        await page.waitForSelector('[data-testid="sync-url"]');
        const shown = await fields(page);
        check(Object.values(shown).every((v) => v === ''), `a planted address shows: ${JSON.stringify(shown)}`);
        const kept = await page.evaluate(async () => (await fetch('/api/local-addresses')).json());
        check(Object.values(kept).every((v) => v === null), `the program took a planted address: ${JSON.stringify(kept)}`);

        // Values in the browser's own storage of this origin are neither used nor kept.
        await page.evaluate((all) => {
          for (const [k, v] of Object.entries(all)) localStorage.setItem(k, v);
        }, PLANTED);
        await page.reload();
        await page.waitForSelector('[data-testid="sync-url"]');
        check((await page.getAttribute('html', 'data-theme')) === chosen, 'a theme in the browser’s storage is used');
        check(Object.values(await fields(page)).every((v) => v === ''), 'an address in the browser’s storage is used');
        check((await page.evaluate(() => localStorage.length)) === 0, 'the browser’s storage keeps what was planted');
        const values = await pageValues(page);
        check(values['tavelle-theme'] === chosen && !('tavelle-mid-meeting-words' in values), `the program's values: ${JSON.stringify(values)}`);

        // Set in Settings: the program keeps it, for this user only.
        await page.fill('[data-testid="sync-url"]', '  wss://Sync.Example.test/  ');
        await page.press('[data-testid="sync-url"]', 'Enter');
        await page.waitForSelector('.kit-saved');
        const addresses = join(data, 'addresses.json');
        await waitFor(async () => readFile(addresses, 'utf8').then((t) => JSON.parse(t).syncUrl === 'wss://sync.example.test', () => false), 'addresses.json holds the sync server');
        check(((await stat(addresses)).mode & 0o777) === 0o600, 'addresses.json is for this user only');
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
        const winContext = await browser.newContext();
        await winContext.addCookies(await context.cookies());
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
      await tab.close();
      await probe.close();
    } finally {
      await held.close();
    }
  } finally {
    await context.close();
    await rm(data, { recursive: true, force: true });
  }
}

export async function run(page) {
  await earlierPort(page.context().browser());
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
