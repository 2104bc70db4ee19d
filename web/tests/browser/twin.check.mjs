// The real program's browser view: ossler-desktop starts with a private data
// folder and a fixture vault, opens its one-time link through a recording
// stand-in for xdg-open, and Chromium trades the link for the cookie, loads
// the interface from the program and lists the vault through /api/.
import { startProgram } from './program.mjs';

export const name = 'browser view: the real program serves the interface and its /api/';

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const SESSIONS = [
  ['2026-05-28-board-meeting-b001', 'Board meeting', '2026-05-28T09:00:00.000Z'],
  ['2026-05-29-design-review-b002', 'Design review', '2026-05-29T09:00:00.000Z'],
  ['2026-05-30-daily-standup-b003', 'Daily standup', '2026-05-30T09:00:00.000Z'],
];

function vaultFiles() {
  const files = new Map();
  for (const [id, title, createdAt] of SESSIONS) {
    const doc = {
      id, title, createdAt, updatedAt: createdAt, phase: 'done', elapsed: 600, mode: 'room', lang: 'en',
      speakers: [{ id: 'you', name: 'You', seed: 31 }],
      sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', at: 3, text: `About ${title}.`, src: 'mic' }] }],
      segments: [], activity: [], audio: [],
    };
    files.set(id, { md: `---\ntavelle: ossler/v1\ntitle: ${title}\n---\n\n## Notes\n`, sidecar: JSON.stringify(doc) });
  }
  return files;
}

export async function run(page) {
  const app = await startProgram({ name: 'twin', files: vaultFiles() });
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
  }
}
