// The UI-kit page renders in each interface language: texts, dialog focus,
// the Escape stack and find in page work in Chromium.
import { check } from './speech.mjs';

export const name = 'UI kit renders in en, de and de-x-sie';

const expected = {
  en: { kicker: 'On this computer', hint: 'You can change the sections', found: '1 of 1', end: 'End meeting' },
  de: { kicker: 'Auf diesem Rechner', hint: 'Du kannst die Abschnitte', found: '1 von 1', end: 'Meeting beenden' },
  'de-x-sie': { kicker: 'Auf diesem Rechner', hint: 'Sie können die Abschnitte', found: '1 von 1', end: 'Meeting beenden' },
};

export async function run(page, base) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  for (const [locale, want] of Object.entries(expected)) {
    await page.context().clearCookies();
    await page.context().addCookies([{ name: 'tavelle-locale', value: locale, url: base }]);
    await page.goto(`${base}?l=${locale}#/kit`);
    await page.waitForSelector('[data-testid="kit-showcase"]', { timeout: 10000 });

    const lang = await page.evaluate(() => document.documentElement.getAttribute('lang'));
    check(lang === locale, `${locale}: document language is ${lang}`);
    const theme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    check(['morning', 'noon', 'golden', 'twilight', 'dusk', 'night'].includes(theme), `${locale}: theme ${theme}`);
    const kicker = await page.textContent('[data-testid="kit-kicker"]');
    check(kicker === want.kicker, `${locale}: kicker reads ${kicker}`);
    const hint = await page.textContent('[data-testid="kit-hint"]');
    check(hint.startsWith(want.hint), `${locale}: hint reads ${hint}`);

    // A danger confirm takes the focus on its danger button; Escape answers no.
    await page.click('[data-testid="ask-confirm"]');
    await page.waitForSelector('[role="alertdialog"]');
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    check(focused === want.end, `${locale}: focus on ${focused}`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="alertdialog"]', { state: 'detached' });
    const answer = await page.textContent('[data-testid="ask-answer"]');
    check(answer === 'false', `${locale}: confirm answered ${answer}`);

    // Find in page.
    await page.keyboard.press('Control+f');
    await page.fill('input[type="search"]', 'ship');
    const count = await page.textContent('.kit-find-count');
    check(count === want.found, `${locale}: find count ${count}`);
    const highlighted = await page.evaluate(() => (globalThis.CSS?.highlights ? CSS.highlights.has('tavelle-find-current') : true));
    check(highlighted, `${locale}: current match not highlighted`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.kit-findbar', { state: 'detached' });
  }
  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
}
