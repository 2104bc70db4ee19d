// Pairing that lasts, against the real program: the page in an ordinary
// browser pairs with the fake account server (the device flow), the program
// keeps the token in the keychain, a reload reads it back through the view
// and is still paired, and unpairing clears it for good. The token never
// reaches web storage or the program's log. The agent identity shows in the
// advanced settings, and forgetting it gives a new one that a reload keeps.
import { startFakeService } from './fake-service.mjs';
import { setAddresses, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'pairing: pair in a browser, reload and still paired, unpair clears it; the agent identity and forgetting it';

/** The fake account server answers another origin the way the real one answers the page. */
async function allowPageOrigin(page, base, origin) {
  await page.route(`${base}/api/auth/**`, async (route) => {
    const cors = {
      'access-control-allow-origin': origin,
      'access-control-allow-headers': 'authorization, content-type, accept',
      'access-control-allow-methods': 'GET, POST',
    };
    if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const r = await route.fetch();
    return route.fulfill({ response: r, headers: { ...r.headers(), ...cors } });
  });
}

const stored = (page) => page.evaluate(async () => (await fetch('/api/agent/bridge')).json());
const webStorage = (page) =>
  page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));

export async function run(page) {
  const service = await startFakeService();
  // The account server is the one the user set (kept by the program), so the
  // pairing takes the keychain road (a launch-fixed account would keep it in memory).
  const app = await startProgram({ name: 'pairing', env: { TAVELLE_OSSLER_SERVICE_URL: service.base } });
  try {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await allowPageOrigin(page, service.base, app.base);
    await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: app.base }]);
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    await setAddresses(page, { authUrl: service.base });
    await page.reload();
    await page.waitForSelector('[data-testid="pairing-card"]');
    check((await stored(page)) === null, 'nothing stored before pairing');

    // Pair from the home card; the approval tab the page opens is closed again.
    const popup = page.context().waitForEvent('page');
    await page.click('[data-testid="pairing-card"] button.primary');
    (await popup).close().catch(() => {});
    await page.waitForSelector('[data-testid="pairing-card"]', { state: 'detached', timeout: 15000 });
    const kept = await waitFor(async () => (await stored(page))?.accountToken, 'the program keeps the token');
    check((await stored(page)).authUrl === service.base, 'the token is kept with its issuer');
    check(!(await webStorage(page)).includes(kept), 'the token is not in web storage');

    // A reload reads the pairing back and shows the account.
    await page.reload();
    await page.waitForSelector('[data-testid="app-root"]');
    await page.evaluate(() => { location.hash = '#/settings/account'; });
    await page.waitForSelector('[data-testid="pairing-account"]:has-text("Ada Lovelace")', { timeout: 15000 });
    check((await page.$('[data-testid="topbar-pair"]')) === null, 'the top bar shows the account, not the pair button');
    const log = await service.control('GET', '/_fake/log');
    check(log.filter((e) => e.path === '/api/auth/get-session').every((e) => e.authorization === `Bearer ${kept}`), 'the session check carries the kept token');

    // The agent identity: none until asked for (opening the pane asks the keyring nothing), made
    // on request, and forgetting it (after asking) gives a new one that lasts.
    await page.evaluate(() => { location.hash = '#/settings/advanced'; });
    const identity = async () => page.$eval('[data-testid="agent-identity"] code', (e) => e.textContent);
    await waitFor(async () => (await identity()) === 'None yet', 'no identity before it is asked for');
    await page.click('[data-testid="identity-ask"]');
    const first = await waitFor(async () => { const t = await identity(); return t && /^[A-Za-z0-9_-]{43}$/.test(t) ? t : null; }, 'the public identity');
    await page.click('[data-testid="forget-identity"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    const second = await waitFor(async () => { const t = await identity(); return t && t !== first && /^[A-Za-z0-9_-]{43}$/.test(t) ? t : null; }, 'a new identity');
    await page.reload();
    await page.waitForSelector('[data-testid="agent-identity"]');
    await waitFor(async () => (await identity()) === second, 'the new identity after a reload');

    // Unpair asks first, clears the kept token and tells the account server.
    await page.evaluate(() => { location.hash = '#/settings/account'; });
    await page.click('[data-testid="pairing-account"] button.danger');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await page.waitForSelector('[data-testid="pairing-none"]');
    await waitFor(async () => (await stored(page)) === null, 'the kept token is gone');
    const out = await waitFor(async () => {
      const l = (await service.control('GET', '/_fake/log')).filter((e) => e.path === '/api/auth/sign-out');
      return l.length ? l : null;
    }, 'the account server is told');
    check(out.length === 1 && out[0].authorization === `Bearer ${kept}`, `sign-out: ${JSON.stringify(out)}`);
    await page.reload();
    await page.waitForSelector('[data-testid="pairing-none"]');
    await page.waitForSelector('[data-testid="topbar-pair"]');

    check(!app.stderr().includes(kept), 'the token is not in the program log');
    check(errors.length === 0, `page errors: ${errors.join(' | ')}`);
  } finally {
    await app.stop();
    service.stop();
  }
}
