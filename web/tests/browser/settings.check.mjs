// The settings page against the real program in an ordinary browser: the rail
// and its keys, the owner's name stored in the data folder, the transcripts
// pane over the program's engine and model list, the agents pane over the
// program's probes, the session folder fixed at launch, the advanced fields
// kept by the program, and the panes whose back ends are not there yet showing
// their failure without breaking the page.
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pageValues, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'settings: rail keys, name, transcripts, agents, fixed folders, advanced fields, panes without a back end';

export async function run(page) {
  const app = await startProgram({ name: 'settings', model: 'ossler-tiny.gguf' });
  try {
    await steps(page, app);
  } finally {
    await app.stop();
  }
}

const pane = (page) => page.getAttribute('[role="tabpanel"]', 'data-pane');

async function steps(page, app) {
  const base = `${app.base}/`;
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.context().clearCookies();
  await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: base }]);
  await page.goto(app.link);
  await page.goto(`${base}#/`);
  await page.waitForSelector('[data-testid="head-home"]');
  // Not paired: the top bar offers pairing, home shows the pairing card.
  await page.waitForSelector('[data-testid="topbar-pair"]');
  await page.waitForSelector('[data-testid="pairing-card"]');

  // The settings tab opens the account section.
  await page.click('[data-tab="/settings"]');
  await page.waitForSelector('[data-testid="settings"]');
  check((await pane(page)) === 'account', 'settings open on the account section');
  check((await page.evaluate(() => location.hash)) === '#/settings/account', 'the route names the section');
  const tabs = await page.$$eval('[role="tab"]', (els) => els.map((e) => e.textContent));
  check(JSON.stringify(tabs) === JSON.stringify(['Account', 'Transcripts', 'Summaries', 'Your agents', 'Sessions', 'Advanced']), `rail order: ${tabs}`);
  await page.waitForSelector('[data-testid="pairing-none"]');

  // The owner's name is stored by the program when the field is left.
  await page.fill('[data-testid="owner-name"]', 'Ada Lovelace');
  await page.press('[data-testid="owner-name"]', 'Enter');
  await page.waitForSelector('.kit-saved');
  const owner = await waitFor(async () => JSON.parse((await readFile(join(app.root, 'data', 'owner.json'), 'utf8').catch(() => 'null')) ?? 'null'), 'owner.json written');
  check(owner.name === 'Ada Lovelace', `stored name: ${JSON.stringify(owner)}`);

  // Arrow keys move along the rail and wrap.
  await page.focus('[role="tab"][aria-selected="true"]');
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await pane(page)) === 'transcripts', 'Down moves to Transcripts');
  check((await page.evaluate(() => document.activeElement?.getAttribute('data-section'))) === 'transcripts', 'the new tab has the focus');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await waitFor(async () => (await pane(page)) === 'advanced', 'Up from the first tab wraps to Advanced');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowRight');

  // Transcripts: the engine runs the launch model; the live model row is there.
  await waitFor(async () => (await pane(page)) === 'transcripts', 'back to Transcripts');
  await page.waitForSelector('[data-testid="role-row"][data-role="live"][data-chip="ready"]');
  await page.waitForSelector('[data-testid="model-row"][data-model="speech.nemotron"]');
  await page.waitForSelector('[data-testid="machine-line"]');
  // Mid-meeting words needs a words model, which none here is: the switch is off and says why.
  const mid = page.locator('.kit-settings-row.switch', { hasText: 'Improve words during the meeting' });
  await mid.getByText('Needs a words model').waitFor();
  check(await mid.locator('[role="switch"]').isDisabled(), 'the mid-meeting switch cannot be turned on without a words model');
  check(!('tavelle-mid-meeting-words' in (await pageValues(page))), 'nothing is stored for the switch');

  // Summaries answer "not available" until their back end lands; the pane stays usable.
  await page.click('[role="tab"][data-section="summaries"]');
  await page.waitForSelector('[data-testid="summary-choice"][data-choice="extract"]');

  // Agents: neither program is installed here, so both cards say so and their switches stay off.
  await page.click('[role="tab"][data-section="agents"]');
  await page.waitForSelector('[data-testid="agent-card"][data-agent="codex"]');
  const cards = await page.$$eval('[data-testid="agent-card"]', (els) =>
    els.map((e) => ({ agent: e.dataset.agent, hint: e.querySelector('.kit-settings-hint')?.textContent, off: e.querySelector('[role="switch"]')?.disabled })),
  );
  check(cards.length === 2 && cards.every((c) => c.hint === 'Not installed on this computer.' && c.off), `agent cards: ${JSON.stringify(cards)}`);
  check((await page.$$eval('[data-chip="notInstalled"]', (els) => els.length)) === 2, 'both agents show Not installed');
  check((await page.textContent('[data-testid="agent-endpoint"]')).includes('http://127.0.0.1:4545/mcp'), 'the endpoint address');

  // Sessions: the vault folder is fixed at launch and shows read-only with the launch note.
  await page.click('[role="tab"][data-section="sessions"]');
  await page.waitForSelector('[data-testid="fixed-value"]');
  const fixed = await page.inputValue('[data-testid="fixed-value"] input');
  check(fixed === app.vault, `the fixed vault folder: ${fixed}`);
  check((await page.textContent('[data-testid="fixed-value"]')).includes('TAVELLE_OSSLER_VAULT_DIR'), 'the launch note names the variable');
  check((await page.$('[data-testid="open-in-browser"]')) === null, 'no browser group inside the browser');

  // Advanced: the program keeps the addresses; the data folder is fixed at launch.
  const trustRead = page.waitForResponse((r) => r.url().endsWith('/api/service-trust/list'), { timeout: 10000 });
  await page.click('[role="tab"][data-section="advanced"]');
  const addresses = () => readFile(join(app.root, 'data', 'addresses.json'), 'utf8').then(JSON.parse, () => null);
  await page.fill('[data-testid="sync-url"]', '  wss://sync.example.test  ');
  await page.press('[data-testid="sync-url"]', 'Enter');
  await waitFor(async () => (await addresses())?.syncUrl === 'wss://sync.example.test', 'the sync address is kept trimmed');
  await page.fill('[data-testid="sync-url"]', '');
  await page.press('[data-testid="sync-url"]', 'Enter');
  await waitFor(async () => JSON.stringify(await addresses()) === '{}', 'an empty value removes the entry');
  check((await page.evaluate(() => localStorage.getItem('tavelle-sync-url'))) === null, 'nothing goes to web storage');
  await page.waitForSelector(`[data-testid="fixed-value"] input[value="${join(app.root, 'data')}"]`);
  // No service approved yet: no list, and no error in its place.
  await trustRead;
  await page.waitForTimeout(200);
  check((await page.$('[data-testid="trust-error"]')) === null && (await page.$('[data-testid="trust-list"]')) === null, 'no trust list and no error');
  check(!(await page.textContent('.settings-groups')).includes('not available yet'), 'nothing says it is not available');

  // Done goes back to home.
  await page.click('text=Done');
  await page.waitForSelector('[data-testid="head-home"]');
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
}
