// The built interface renders its root in Chromium.
export const name = 'interface renders';

export async function run(page, base) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base);
  await page.waitForSelector('[data-testid="app-root"]', { timeout: 10000 });
  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
}
