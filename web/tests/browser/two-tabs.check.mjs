// Two tabs of the browser view against the real program, one microphone: while tab 1 records a
// meeting, tab 2's home names it and where it runs and starts none, its preparation cannot
// start one, and tab 1's session opened in tab 2 reads as live there (not as unfinished) with
// Continue and End off. Once tab 1 ends its meeting tab 2 may start one, and closing tab 2
// while it runs gives the microphone back at once.
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { englishContext, listenInNewMeeting, waitFor } from './program.mjs';
import { turnsWav } from './sound.mjs';
import { micInput, withProgramAndMicrophone } from './fixtures.mjs';
import { check } from './speech.mjs';

export const name = 'two tabs, one microphone: the meeting of tab 1 is shown in tab 2, which starts no second one until it ends';

const text = (page, sel) => page.locator(sel).first().textContent();
const disabled = (page, sel) => page.locator(sel).first().isDisabled();

/** The phase of every stored session, by id. */
async function storedPhases(vault) {
  const out = {};
  for (const f of await readdir(join(vault, '.tavelle')).catch(() => [])) {
    if (!f.endsWith('.json')) continue;
    const doc = JSON.parse(await readFile(join(vault, '.tavelle', f), 'utf8'));
    out[doc.id] = doc.phase;
  }
  return out;
}

export async function run() {
  const { work, wav } = await micInput('two-tabs', turnsWav(30));
  await withProgramAndMicrophone({ work, wav, options: { name: 'two-tabs', model: 'tiny.gguf' } }, async ({ app, browser }) => {
    const context = await englishContext(browser, app);
    const errors = [];
    const one = await context.newPage();
    one.on('pageerror', (e) => errors.push(`tab 1: ${e}`));
    await one.goto(app.link);
    await one.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });

    // Tab 1 records a meeting.
    await listenInNewMeeting(one, 'Tab one planning');
    const id = await waitFor(async () => decodeURIComponent((new URL(one.url()).hash.match(/^#\/session\/(.+)$/) ?? [])[1] ?? ''), 'tab 1 shows its session address');

    await waitFor(async () => (await storedPhases(app.vault))[id] === 'live', `tab 1's session ${id} is stored`, 20000).catch(async (err) => {
      throw new Error(`${err.message}: the vault holds ${JSON.stringify(await storedPhases(app.vault))}`);
    });

    // Tab 2's home names the meeting and where it runs, and starts none.
    const two = await context.newPage();
    two.on('pageerror', (e) => errors.push(`tab 2: ${e}`));
    await two.goto(`${app.base}/#/`);
    await two.waitForSelector('[data-testid="live-elsewhere"]', { timeout: 10000 });
    const said = await text(two, '[data-testid="live-elsewhere"]');
    check(said === 'The meeting “Tab one planning” is live in another browser tab. End it there before you start another meeting.', `tab 2's home says: ${said}`);
    check(await disabled(two, '[data-testid="record-locally"]'), 'Record locally is off in tab 2');
    const attach = await text(two, '[data-testid="attach-door"]');
    check(attach.includes('End it there before you attach to another meeting.') && !(await two.locator('[data-testid="attach-door"] input').count()), `tab 2's attach door: ${attach}`);
    check(!(await two.locator('[data-testid="unfinished-notice"]').count()), 'tab 1\'s meeting is not called unfinished in tab 2');

    // Tab 1's session, opened in tab 2: live there, not "not ended"; Continue and End are off.
    await two.evaluate((h) => {
      location.hash = h;
    }, `#/session/${encodeURIComponent(id)}`);
    await two.waitForSelector('[data-testid="head-reading"]', { timeout: 10000 }).catch(async (err) => {
      throw new Error(`${err.message}: tab 2 at ${two.url()} shows ${(await two.locator('main').textContent())?.slice(0, 300)}`);
    });
    const sub = await text(two, '[data-testid="head-reading"] .app-sub');
    check(sub === 'This meeting is live in another browser tab. You can read it here and continue it there.', `tab 2 reads tab 1's session as: ${sub}`);
    check((await disabled(two, '[data-testid="reading-edit"]')) && (await disabled(two, '[data-testid="reading-end"]')), 'Continue and End are off in tab 2');

    // Preparation in tab 2 cannot start a meeting either.
    // (The new-meeting address opens preparation when the page loads with it.)
    await two.goto('about:blank');
    await two.goto(`${app.base}/#/new`);
    await two.waitForSelector('[data-testid="prep-start"]');
    await waitFor(() => disabled(two, '[data-testid="prep-start"]'), 'Start the meeting is off in tab 2');
    check((await text(two, '[data-testid="head-prep"]')).includes('End it there before you start another meeting.'), 'preparation in tab 2 says why');

    // Tab 1 kept recording all along, and ends its meeting: tab 2 may start one.
    check((await one.locator('[data-testid="session-page"][data-phase="live"]').count()) === 1, 'tab 1 is still live');
    await one.click('[data-testid="session-end"]');
    await one.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await one.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    await waitFor(async () => !(await disabled(two, '[data-testid="prep-start"]')), 'tab 2 may start once tab 1 ended', 12000);
    await two.fill('[data-testid="prep-title"]', 'Tab two');
    await two.click('[data-testid="prep-start"]');
    await two.waitForSelector('[data-testid="session-page"][data-phase="live"]');

    // Now tab 1 is told of tab 2's meeting; closing tab 2 gives the microphone back at once.
    await one.goto(`${app.base}/#/`);
    await one.waitForSelector('[data-testid="live-elsewhere"]', { timeout: 10000 });
    check((await text(one, '[data-testid="live-elsewhere"]')).includes('“Tab two”'), 'tab 1 names tab 2\'s meeting');
    await two.close({ runBeforeUnload: false });
    await waitFor(async () => !(await one.locator('[data-testid="live-elsewhere"]').count()), 'tab 1 may start once tab 2 closed', 12000);
    check(!(await disabled(one, '[data-testid="record-locally"]')), 'Record locally is on again in tab 1');

    // Tab 1's meeting ended; at most the closed tab's is left unfinished, never two of the same time.
    const phases = await waitFor(async () => {
      const p = await storedPhases(app.vault);
      return p[id] === 'done' ? p : null;
    }, 'tab 1\'s meeting stored as ended').catch(async (err) => {
      throw new Error(`${err.message}: ${JSON.stringify(await storedPhases(app.vault))}`);
    });
    check(Object.values(phases).filter((p) => p === 'live').length <= 1, `unfinished sessions: ${JSON.stringify(phases)}`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  });
}
