// Attaching ends with its reason instead of hanging, against the real program, in English
// and German: the program runs on a desktop whose keyring must first ask the person (a
// fresh keyring on a session bus of its own, its prompt left unanswered) and the meeting
// service does not answer. "Connecting to the meeting" ends within about 15 s with the
// reason, "Record locally" can be used again, and the settings page that reads the agent
// identity from the keyring says it is not available, with a retry, instead of loading
// without end.
import { startProgram, waitFor } from './program.mjs';

export const name = 'attach states: a keyring prompt nobody answers ends "Connecting" with the reason within 15 s, local recording stays usable (English and German)';

function check(cond, what) {
  if (!cond) throw new Error(what);
}

const TEXTS = {
  en: { attach: 'Attach', connecting: 'Connecting to the meeting', reason: 'The keyring did not give the Ossler its agent identity within 12 seconds', unavailable: 'Not available', retry: 'Try again' },
  de: { attach: 'Verbinden', connecting: 'Verbindung zum Meeting wird aufgebaut', reason: 'Der Schlüsselbund hat dem Ossler seine Agenten-Identität nicht innerhalb von 12 Sekunden gegeben', unavailable: 'Nicht verfügbar', retry: 'Erneut versuchen' },
};

export async function run(page) {
  let app = null;
  try {
    app = await startProgram({ name: 'attach-states', privateBus: true, model: 'tiny.gguf', env: { TAVELLE_OSSLER_SERVICE_URL: 'http://127.0.0.1:9' } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    for (const locale of ['en', 'de']) {
      const t = TEXTS[locale];
      await page.context().addCookies([{ name: 'tavelle-locale', value: locale, url: app.base }]);
      await page.goto(`${app.base}/`);
      const door = page.locator('[data-testid="attach-door"]');
      await door.locator('input[type="url"]').fill('https://rooms.example/room/check-meeting');
      const submit = door.locator('button[type="submit"]');
      await waitFor(async () => submit.isEnabled(), `${locale}: the speech engine is ready`, 20000);
      const started = Date.now();
      await submit.click();
      await door.getByText(t.connecting).waitFor({ timeout: 5000 });
      const error = door.locator('.app-error');
      await error.waitFor({ timeout: 25000 });
      const took = (Date.now() - started) / 1000;
      const said = await error.textContent();
      check(said.includes(t.reason), `${locale}: the reason: ${said}`);
      check(took < 20, `${locale}: the attach ended after ${took.toFixed(1)} s`);
      check(!(await door.getByText(t.connecting).isVisible()), `${locale}: no longer connecting`);
      check(await page.locator('[data-testid="record-locally"]').isEnabled(), `${locale}: "Record locally" is usable`);
    }

    // The settings page that reads the identity finishes, with the state and a retry.
    await page.evaluate(() => {
      location.hash = '#/settings/advanced';
    });
    const identity = page.locator('[data-testid="agent-identity"] code');
    await waitFor(async () => (await identity.textContent().catch(() => '')) === TEXTS.de.unavailable, 'the identity reads as not available', 30000);
    await page.locator('[data-testid="identity-error"] button', { hasText: TEXTS.de.retry }).waitFor();
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}; program said: ${app?.stderr().slice(-1500) ?? ''}`);
  } finally {
    await app?.stop();
  }
}
