// A tab left open after the program quit, against the real program: the page
// saves a renamed session to the program; the program ends and another
// program takes its port and answers every request with 200. The tab's next
// save reaches that program (what it sends is not checked), but its answer
// is not taken as the program's: the page says that the session is not
// saved because the Ossler did not answer. The next run, opened from the
// program again, is answered and saves as before.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { englishContext, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'browser view: a tab left open after the program quit takes no answer from whatever holds the port since';

const ID = '2026-06-02-weekly-sync-c001';

function vaultFiles() {
  const createdAt = '2026-06-02T09:00:00.000Z';
  const doc = {
    id: ID, title: 'Weekly sync', createdAt, updatedAt: createdAt, phase: 'done', elapsed: 600, mode: 'room', lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', at: 3, text: 'About the weekly sync.', src: 'mic' }] }],
    segments: [], activity: [], audio: [],
  };
  return new Map([[ID, { md: '---\ntavelle: ossler/v1\ntitle: Weekly sync\n---\n\n## Notes\n', sidecar: JSON.stringify(doc) }]]);
}

/** Whatever holds the port once the program ended: 200 to everything, and a record of the requests. */
async function squatter(port) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    req.resume();
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(req.method === 'GET' ? '{}' : 'true');
  });
  await new Promise((ok) => server.listen(port, '127.0.0.1', ok));
  return { seen, close: () => new Promise((ok) => { server.close(ok); server.closeAllConnections?.(); }) };
}

const sidecarTitle = async (app) => JSON.parse(await readFile(join(app.vault, '.tavelle', `${ID}.json`), 'utf8').catch(() => '{}')).title;

async function rename(page, title) {
  await page.click('[data-testid="session-title"]');
  await page.fill('[data-testid="title-field"]', title);
  await page.press('[data-testid="title-field"]', 'Enter');
}

async function openSession(browser, app) {
  const context = await englishContext(browser, app);
  const page = await context.newPage();
  page.on('dialog', (d) => void d.accept());
  await page.goto(app.link);
  await page.waitForSelector('[data-testid="app-root"]');
  await page.goto(`${app.base}/#/session/${encodeURIComponent(ID)}`);
  await page.waitForSelector('[data-testid="session-title"]');
  return { context, page };
}

export async function run(page) {
  const browser = page.context().browser();
  const first = await startProgram({ name: 'left-open', files: vaultFiles() });
  const port = Number(new URL(first.link).port);
  let stopped = false;
  let held = null;
  let tab = null;
  try {
    tab = await openSession(browser, first);
    await rename(tab.page, 'Weekly sync, first name');
    await waitFor(async () => (await sidecarTitle(first)) === 'Weekly sync, first name', 'the program stores the first name', 20000);

    // The program ends; another program takes its port while the tab stays open.
    await first.stop();
    stopped = true;
    held = await squatter(port);
    await rename(tab.page, 'Weekly sync, second name');
    await waitFor(() => held.seen.some((r) => r.startsWith('PUT /api/vault')), 'the tab sends its save to the port it knows', 20000);
    const failures = tab.page.locator('[data-testid="save-failures"]');
    await waitFor(async () => ((await failures.textContent().catch(() => '')) ?? '').includes('The Ossler did not answer.'), 'the page says the session is not saved', 20000);
    check((await failures.textContent()).includes('Weekly sync, second name'), `the failure names the session: ${await failures.textContent()}`);
    await tab.context.close();
    tab = null;
  } finally {
    await tab?.context.close();
    await held?.close();
    if (!stopped) await first.stop();
  }

  // The next run, opened from the program: a new page learns that run and saves through it.
  const next = await startProgram({ name: 'left-open-next', files: vaultFiles() });
  try {
    const again = await openSession(browser, next);
    await rename(again.page, 'Weekly sync, next run');
    await waitFor(async () => (await sidecarTitle(next)) === 'Weekly sync, next run', 'the next run stores the name', 20000);
    check((await again.page.locator('[data-testid="save-failures"]').count()) === 0, 'the next run is taken for the program');
    await again.context.close();
  } finally {
    await next.stop();
  }
}
