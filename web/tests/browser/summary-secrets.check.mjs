// The summary service's secrets against the real program: an API key is not
// sent over plain http to another computer (a listener on another address of
// this machine must hear nothing), and the settings say why; a service address
// with a user name or password is refused when typed, and one stored by an
// older copy is never shown.
import { createServer } from 'node:http';
import { networkInterfaces } from 'node:os';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'summary settings: no key over plain http to another computer, no password in the address';

/** An IPv4 address of this machine outside 127/8, or null. */
function outsideAddress() {
  for (const list of Object.values(networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal && !a.address.startsWith('127.')) return a.address;
  }
  return null;
}

export async function run(page) {
  const host = outsideAddress();
  if (!host) return { skipped: 'this machine has no address outside 127/8' };
  const heard = [];
  const listener = createServer((req, res) => {
    heard.push(`${req.method} ${req.url} ${req.headers.authorization ?? '(no key)'}`);
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ data: [{ id: 'm' }] }));
  });
  await new Promise((r) => listener.listen(0, host, r));
  const serviceBase = `http://${host}:${listener.address().port}/v1`;
  const llm = (root) => join(root, 'data', 'llm.json');
  const app = await startProgram({
    name: 'summary-secrets',
    env: { LLM_API_KEY: 'sk-SECRET' },
    before: async (root) => {
      await mkdir(join(root, 'data'), { recursive: true });
      await writeFile(llm(root), JSON.stringify({ base: serviceBase, mode: 'endpoint' }));
    },
  });
  try {
    await steps(page, app, serviceBase, host, heard, llm(app.root));
  } finally {
    await app.stop();
    listener.close();
  }
}

async function steps(page, app, serviceBase, host, heard, llmFile) {
  const base = `${app.base}/`;
  await page.context().clearCookies();
  await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: base }]);
  await page.goto(app.link);
  await page.goto(`${base}#/settings/summaries`);
  const endpoint = '[data-testid="summary-choice"][data-choice="endpoint"]';
  await page.waitForSelector(endpoint);

  // The choice says why the service is not asked, and the service heard nothing.
  const origin = new URL(serviceBase).origin;
  await waitFor(
    async () => (await page.textContent(endpoint)).includes(`The Ossler does not send your API key over plain http to ${origin}.`),
    'the endpoint choice says why the key is not sent',
  );
  check(heard.length === 0, `the other computer heard: ${heard.join('; ')}`);

  // A typed address with a password is refused with the back end's words; the file keeps the old one.
  const stored = await readFile(llmFile, 'utf8');
  await page.fill('[data-testid="summary-base"]', 'https://bob:hunter2@summaries.example/v1');
  const alert = page.locator('.app-error[role="alert"]');
  await alert.waitFor({ timeout: 10000 });
  const said = await alert.textContent();
  check(said.includes('The address https://summaries.example/v1 holds a user name or password'), `the refusal: ${said}`);
  check(said.includes('API key field') && !said.includes('hunter2'), `the refusal points to the key field and hides the password: ${said}`);
  check((await readFile(llmFile, 'utf8')) === stored, 'llm.json is unchanged');

  // One stored by an older copy stays in the file but shows nowhere.
  const older = JSON.stringify({ base: `http://bob:hunter2@${host}:1/v1`, mode: 'endpoint' });
  await writeFile(llmFile, older);
  // The pane reads the settings again when it opens.
  await page.click('[role="tab"][data-section="account"]');
  await page.click('[role="tab"][data-section="summaries"]');
  await page.waitForSelector(endpoint);
  await waitFor(async () => (await page.inputValue('[data-testid="summary-base"]')) === `http://${host}:1/v1`, 'the base shows without the user');
  await waitFor(async () => (await page.textContent(endpoint)).includes('holds a user name or password'), 'the endpoint choice says why');
  check(!(await page.content()).includes('hunter2'), 'the password shows nowhere in the page');
  check((await readFile(llmFile, 'utf8')) === older, 'the stored setting is kept');
  check(!app.stderr().includes('hunter2') && !app.stderr().includes('sk-SECRET'), 'nothing secret in the log');
  check(heard.length === 0, `the other computer heard: ${heard.join('; ')}`);
}
