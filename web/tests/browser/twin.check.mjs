// The real program's browser view: ossler-desktop starts with a private data
// folder and a fixture vault, opens its one-time link through a recording
// stand-in for xdg-open, and Chromium trades the link for the cookie, loads
// the interface from the program and lists the vault through /api/.
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const name = 'browser view: the real program serves the interface and its /api/';

const here = fileURLToPath(new URL('.', import.meta.url));
const program = resolve(here, '../../../build/bin/ossler-desktop');

function check(cond, what) {
  if (!cond) throw new Error(what);
}

async function waitFor(fn, what, ms = 15000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}`);
}

const SESSIONS = [
  ['2026-05-28-board-meeting-b001', 'Board meeting', '2026-05-28T09:00:00.000Z'],
  ['2026-05-29-design-review-b002', 'Design review', '2026-05-29T09:00:00.000Z'],
  ['2026-05-30-daily-standup-b003', 'Daily standup', '2026-05-30T09:00:00.000Z'],
];

async function writeVault(vault) {
  await mkdir(join(vault, '.tavelle'), { recursive: true });
  for (const [id, title, createdAt] of SESSIONS) {
    const doc = {
      id, title, createdAt, updatedAt: createdAt, phase: 'done', elapsed: 600, mode: 'room', lang: 'en',
      speakers: [{ id: 'you', name: 'You', seed: 31 }],
      sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', at: 3, text: `About ${title}.`, src: 'mic' }] }],
      segments: [], activity: [], audio: [],
    };
    await writeFile(join(vault, `${id}.md`), `---\ntavelle: ossler/v1\ntitle: ${title}\n---\n\n## Notes\n`);
    await writeFile(join(vault, '.tavelle', `${id}.json`), JSON.stringify(doc));
  }
}

// The program with the test seam, under a private display and session bus
// when the caller has none.
function start(root, env) {
  let cmd = program;
  let args = [];
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) [cmd, args] = ['dbus-run-session', ['--', cmd, ...args]];
  if (!process.env.DISPLAY) [cmd, args] = ['xvfb-run', ['-a', cmd, ...args]];
  const child = spawn(cmd, args, { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return { child, stderr: () => stderr };
}

export async function run(page) {
  await stat(program);
  const root = await mkdtemp(join(tmpdir(), 'ossler-twin-check-'));
  const bin = join(root, 'bin');
  const vault = join(root, 'vault');
  const links = join(root, 'links');
  await mkdir(bin, { recursive: true });
  await writeVault(vault);
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${links}'\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);
  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data-home'),
    OSSLER_TEST_OPEN_IN_BROWSER: '1',
    TAVELLE_OSSLER_DATA_DIR: join(root, 'data'),
    TAVELLE_OSSLER_VAULT_DIR: vault,
  };
  const app = start(root, env);
  try {
    const link = await waitFor(async () => {
      const text = await readFile(links, 'utf8').catch(() => '');
      return text.split('\n').find((l) => l.startsWith('http://127.0.0.1:'));
    }, `the opener gets the link (program said: ${app.stderr()})`);
    const base = new URL(link).origin;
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
    try {
      process.kill(-app.child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    await rm(root, { recursive: true, force: true });
  }
}
