// The browser's connections to the program, against the real program: Chromium opens at most six
// connections to one host, and a request beyond them waits in the browser until one is free.
// A finished session of six sections is summarised section by section by a model server that
// holds every answer. While those summaries are under way, a rename of the session is still
// stored in time, the engine state is still answered and the status chip keeps saying the
// program is ready; once the server answers, every section gets its summary.
import { createServer } from 'node:http';
import { readFile, writeFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { englishContext, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'six sections summarised at once by a slow model server: a rename is still stored, the engine state still answered, and every summary lands';

const ID = '2026-06-11-connections-r001';
const TITLE = 'Connections review';
const SECTIONS = ['Opening', 'Budget', 'Hiring', 'Roadmap', 'Risks', 'Wrap-up'];

function sixSections() {
  const at = `${ID.slice(0, 10)}T09:00:00.000Z`;
  const sections = SECTIONS.map((title, i) => ({
    id: `s${i}`,
    title,
    entries: [{ id: i + 1, speakerId: 'you', at: i * 10, text: `We talked about ${title.toLowerCase()} for a while.`, src: 'mic' }],
  }));
  const sidecar = {
    id: ID,
    title: TITLE,
    createdAt: at,
    updatedAt: at,
    phase: 'done',
    elapsed: 60,
    mode: 'room',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections,
    segments: sections.map((s, i) => ({ from: i * 10, to: i * 10 + 10, sectionId: s.id, speakerId: 'you', tapped: false })),
    activity: [],
    audio: [],
  };
  const md = `---\ntavelle: ossler/v1\nid: ${ID}\ntitle: ${TITLE}\n---\n\n# ${TITLE}\n\n${SECTIONS.map((t) => `## ${t}\n`).join('\n')}`;
  return new Map([[ID, { md, sidecar: JSON.stringify(sidecar) }]]);
}

/** An OpenAI-compatible model server that lists one model and holds every chat answer until `release`. */
async function holdingServer() {
  const held = [];
  let most = 0;
  let released = false;
  const answer = (res) => {
    const content = JSON.stringify({ summary: 'The section was discussed.', actions: [] });
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }));
  };
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.url?.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'held' }] }));
        return;
      }
      if (released) return answer(res);
      held.push(res);
      most = Math.max(most, held.length);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    held: () => held.length,
    most: () => most,
    release() {
      released = true;
      for (const res of held.splice(0)) answer(res);
    },
    close: () =>
      new Promise((ok) => {
        server.close(ok);
        server.closeAllConnections?.();
      }),
  };
}

const sidecarOf = async (app) => JSON.parse(await readFile(join(app.vault, '.tavelle', `${ID}.json`), 'utf8').catch(() => '{}'));

export async function run(page) {
  const server = await holdingServer();
  const app = await startProgram({
    name: 'connections',
    files: sixSections(),
    model: 'tiny.gguf',
    before: async (root) => {
      await mkdir(join(root, 'data'), { recursive: true });
      await writeFile(join(root, 'data', 'llm.json'), JSON.stringify({ base: server.base, model: 'held', mode: 'endpoint' }));
    },
  });
  const context = await englishContext(page.context().browser(), app);
  try {
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (e) => errors.push(String(e)));
    tab.on('dialog', (d) => void d.accept());
    await tab.goto(app.link);
    await tab.waitForSelector('[data-testid="app-root"]');
    await tab.goto(`${app.base}/#/`);
    const chip = tab.locator('[data-testid="status-chip"]');
    await waitFor(async () => (await chip.getAttribute('class'))?.includes('ready'), 'the status chip says ready', 30000);
    await tab.click(`[data-testid="session-row"]:has-text("${TITLE}") .app-row-open`);
    await tab.waitForSelector('[data-testid="session-page"][data-phase="done"]');

    for (let i = 0; i < SECTIONS.length; i++) await tab.click(`[data-section-block="s${i}"] button[data-kind="summarize"]`);
    const running = async () => {
      let n = 0;
      for (let i = 0; i < SECTIONS.length; i++) {
        if ((await tab.locator(`[data-section-block="s${i}"] button[data-kind="summarize"]`).textContent()) === 'Summary in progress') n++;
      }
      return n;
    };
    await waitFor(async () => (await running()) === SECTIONS.length, 'all six sections show their summary in progress', 20000);
    await waitFor(() => server.held() >= 2, 'the model server holds summaries', 30000);

    // A rename while the summaries are held: the note is stored.
    const problems = [];
    const started = Date.now();
    await tab.click('[data-testid="session-title"]');
    await tab.fill('[data-testid="title-field"]', 'Connections review, renamed');
    await tab.press('[data-testid="title-field"]', 'Enter');
    const failures = tab.locator('[data-testid="save-failures"]');
    const renamed = await waitFor(
      async () => (await sidecarOf(app)).title === 'Connections review, renamed' || ((await failures.count()) > 0 ? `not saved: ${await failures.textContent()}` : false),
      'the rename is stored while the summaries are held',
      60000,
    ).catch((err) => err.message);
    if (renamed !== true) problems.push(`the rename after ${Math.round((Date.now() - started) / 1000)} s: ${renamed}`);

    // The engine state is answered while they are held (the page asks it with a limit of 10 s).
    const status = await tab.evaluate(async () => {
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), 30000);
      const from = Date.now();
      try {
        const r = await fetch('/api/transcribe', { signal: ctl.signal });
        return `${r.status} ${JSON.stringify(await r.json())}`;
      } catch (err) {
        return `no answer in ${Math.round((Date.now() - from) / 1000)} s: ${err}`;
      } finally {
        clearTimeout(timer);
      }
    });
    if (!(status.startsWith('200 ') && status.includes('"ready":true'))) problems.push(`the engine state: ${status}`);
    // Home, while the summaries go on: the chip still says the program is ready.
    await tab.goto(`${app.base}/#/`);
    await tab.waitForSelector('[data-testid="status-chip"]');
    if (!(await chip.getAttribute('class'))?.includes('ready')) problems.push(`the status chip: ${await chip.textContent()}`);
    if (server.held() === 0) problems.push('the model server held no summary any more');
    if (server.most() > 4) problems.push(`${server.most()} summaries held a connection at once`);
    check(problems.length === 0, `while six summaries were under way: ${problems.join('; ')}`);

    // The server answers: every section gets its summary, and the rename stays.
    server.release();
    await waitFor(
      async () => {
        const doc = await sidecarOf(app);
        return doc.title === 'Connections review, renamed' && (doc.sections ?? []).every((s) => s.summary?.text === 'The section was discussed.');
      },
      'every section has its summary in the vault',
      60000,
    );
    check((await failures.count()) === 0, `no save failure: ${await failures.textContent().catch(() => '')}`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}; program said: ${app.stderr().slice(-1500)}`);
  } finally {
    server.release();
    await context.close();
    await app.stop();
    await server.close();
  }
}
