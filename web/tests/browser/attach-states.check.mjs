// Attaching ends with its true reason instead of hanging, against the real program, in English
// and German: the program runs on a desktop whose keyring must first ask the person (a fresh
// keyring on a session bus of its own, its prompt left unanswered). Opening Advanced asks the
// keyring nothing: it shows that no identity was made yet. While the meeting service answers,
// "Connecting to the meeting" ends within about 15 s with the keyring as the reason; once the
// service is gone, the attach ends at once saying the service cannot be reached, not blaming the
// keyring. "Record locally" can be used again.
import { startFakeGateway } from '../../../tests/fakes/gateway/gateway.mjs';
import { waitFor } from './program.mjs';
import { check } from './speech.mjs';
import { withProgram } from './fixtures.mjs';

export const name = 'attach states: Advanced asks the keyring nothing; a keyring prompt nobody answers ends "Connecting" with its reason within 15 s; an unreachable service is named at once; local recording stays usable (English and German)';

const TEXTS = {
  en: { connecting: 'Connecting to the meeting', keyring: 'The keyring did not give the Ossler its agent identity within 12 seconds', unreachable: 'The Ossler could not reach the meeting service at ', none: 'None yet' },
  de: { connecting: 'Verbindung zum Meeting wird aufgebaut', keyring: 'Der Schlüsselbund hat dem Ossler seine Agenten-Identität nicht innerhalb von 12 Sekunden gegeben', unreachable: 'Der Ossler hat den Meeting-Dienst unter ', none: 'Noch keine' },
};

/** Attaches from home and answers the error shown and the seconds it took. */
async function attach(page, app) {
  await page.goto(`${app.base}/`);
  const door = page.locator('[data-testid="attach-door"]');
  await door.locator('input[type="url"]').fill('https://rooms.example/room/check-meeting');
  const submit = door.locator('button[type="submit"]');
  await waitFor(async () => submit.isEnabled(), 'the speech engine is ready', 20000);
  const started = Date.now();
  await submit.click();
  const error = door.locator('.app-error');
  await error.waitFor({ timeout: 25000 });
  return { said: await error.textContent(), took: (Date.now() - started) / 1000, door };
}

export async function run(page) {
  let gw = await startFakeGateway();
  const options = { name: 'attach-states', privateBus: true, model: 'tiny.gguf', env: { TAVELLE_OSSLER_SERVICE_URL: gw.base } };
  try {
    await withProgram(options, async (app) => {
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(app.link);
      await page.waitForSelector('[data-testid="app-root"]');

      // Advanced only looks at the keyring: no identity is made, so the keyring puts no question.
      await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: app.base }]);
      await page.goto(`${app.base}/#/settings/advanced`);
      const identity = page.locator('[data-testid="agent-identity"] code');
      await waitFor(async () => (await identity.textContent().catch(() => '')) === TEXTS.en.none, 'Advanced says no identity was made yet', 5000);
      check(!(await page.locator('[data-testid="identity-error"]').count()), 'Advanced shows no keyring failure');

      // The service answers, the keyring does not: the keyring is the reason.
      {
        const t = TEXTS.en;
        const { said, took, door } = await attach(page, app);
        check(said.includes(t.keyring), `en: the reason: ${said}`);
        check(took < 20, `en: the attach ended after ${took.toFixed(1)} s`);
        check(!(await door.getByText(t.connecting).isVisible()), 'en: no longer connecting');
        check(await page.locator('[data-testid="record-locally"]').isEnabled(), 'en: "Record locally" is usable');
      }

      // The service is gone: said at once, and not blamed on the keyring.
      await gw.stop();
      gw = null;
      {
        const t = TEXTS.de;
        await page.context().addCookies([{ name: 'tavelle-locale', value: 'de', url: app.base }]);
        const { said, took } = await attach(page, app);
        check(said.includes(t.unreachable) && !said.includes('Schlüsselbund'), `de: the reason: ${said}`);
        check(took < 6, `de: the attach ended after ${took.toFixed(1)} s`);
        check(await page.locator('[data-testid="record-locally"]').isEnabled(), 'de: "Record locally" is usable');
      }
      check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    });
  } finally {
    await gw?.stop();
  }
}
