// The real program pointed at the fake meeting service: every page loads
// without a failing /api/ route and without a "not available yet" text, and
// the routes of the meeting-service link answer from the program: the
// announced deployment record, an empty trust list, the agent endpoint's
// configured port, and no room-agent runs.
import { startFakeService } from './fake-service.mjs';
import { startProgram } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'meeting-service link: pages load calmly against the fake service';

const PAGES = ['#/', '#/sessions', '#/settings/account', '#/settings/transcripts', '#/settings/summaries', '#/settings/agents',
  '#/settings/sessions', '#/settings/advanced', '#/'];

export async function run(page) {
  const service = await startFakeService();
  const app = await startProgram({
    name: 'services',
    env: { TAVELLE_OSSLER_ACCOUNT_URL: service.base, TAVELLE_OSSLER_SERVICE_URL: service.base },
  });
  try {
    const failed = [];
    page.on('response', (r) => {
      if (r.status() >= 500) failed.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
    });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    for (const hash of PAGES) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.waitForTimeout(700);
      const text = await page.evaluate(() => document.body.innerText);
      check(!/not available yet/.test(text), `${hash} says: ${text.match(/.*not available yet.*/g)}`);
    }
    check(failed.length === 0, `failing routes: ${failed.join(', ')}`);
    check(errors.length === 0, `page errors: ${errors.join(' | ')}`);

    const get = (path) => page.evaluate(async (p) => { const r = await fetch(p); return [r.status, await r.json()]; }, path);
    const [ds, deployment] = await get('/api/deployment');
    check(ds === 200 && deployment.announced === true && deployment.service === service.base && deployment.room === `${service.base}/rooms`,
      `deployment: ${ds} ${JSON.stringify(deployment)}`);
    const log = await service.control('GET', '/_fake/log');
    check(log.some((e) => e.path === '/api/deployment' && e.authorization === null), `the program asked the fake: ${JSON.stringify(log)}`);
    const [ts, trust] = await get(`/api/service-trust?service=${encodeURIComponent(`${service.base}/x`)}`);
    check(ts === 200 && trust.trusted === true && trust.origin === service.base, `trust: ${JSON.stringify(trust)}`);
    const [ls, list] = await get('/api/service-trust/list');
    check(ls === 200 && Array.isArray(list) && list.length === 0, `trust list: ${JSON.stringify(list)}`);
    const [as, agent] = await get('/api/agent');
    check(as === 200 && agent.running === false && agent.port === 4545, `agent endpoint: ${JSON.stringify(agent)}`);
    const [rs, runs] = await get('/api/local-agents/runs');
    check(rs === 200 && Array.isArray(runs) && runs.length === 0, `runs: ${rs} ${JSON.stringify(runs)}`);
  } finally {
    await app.stop();
    service.stop();
  }
}
