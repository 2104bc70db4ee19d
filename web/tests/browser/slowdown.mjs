// Slows every page the checks open, as a busy or distant machine would, to find checks and
// code that assume speed. Off unless asked for:
//   OSSLER_BROWSER_CPU_SLOWDOWN=4        the page's processor four times slower
//   OSSLER_BROWSER_LATENCY_MS=300        every request of the page waits that long
// Imported once by run.mjs; it wraps playwright-core's chromium so that every browser and
// context a check launches applies it to each of its pages.
import { chromium } from 'playwright-core';

const rate = Number(process.env.OSSLER_BROWSER_CPU_SLOWDOWN ?? 0);
const latency = Number(process.env.OSSLER_BROWSER_LATENCY_MS ?? 0);

export const slowdown = rate > 1 || latency > 0 ? { rate, latency } : null;

async function slowPage(page) {
  const cdp = await page.context().newCDPSession(page);
  if (rate > 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate });
  if (latency > 0) {
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: -1, uploadThroughput: -1 });
  }
}

function slowContext(context) {
  if (context.__slowed) return context;
  context.__slowed = true;
  const seen = new WeakSet();
  const once = (page) => {
    if (seen.has(page)) return Promise.resolve();
    seen.add(page);
    return slowPage(page).catch(() => {});
  };
  context.on('page', once);
  const newPage = context.newPage.bind(context);
  context.newPage = async (...a) => {
    const page = await newPage(...a);
    await once(page);
    return page;
  };
  for (const p of context.pages()) once(p);
  return context;
}

function slowBrowser(browser) {
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...a) => slowContext(await newContext(...a));
  // As playwright's own: the page's context goes with the page.
  browser.newPage = async (...a) => {
    const context = await browser.newContext(...a);
    const page = await context.newPage();
    page.once('close', () => context.close().catch(() => {}));
    return page;
  };
  return browser;
}

if (slowdown) {
  const launch = chromium.launch.bind(chromium);
  chromium.launch = async (...a) => slowBrowser(await launch(...a));
  const persistent = chromium.launchPersistentContext.bind(chromium);
  chromium.launchPersistentContext = async (...a) => slowContext(await persistent(...a));
}
