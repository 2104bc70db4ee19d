// Browser checks: serves the built interface on loopback and drives Debian's
// Chromium with playwright-core. Every *.check.mjs file in this folder exports
// `name` and `run(page, baseUrl)`; a check that cannot run on this machine
// returns `{ skipped: 'why' }` and is counted as skipped, never as passed.
// Prints "browser: N passed, N failed, N skipped".
import { createServer } from 'node:http';
import { readFile, readdir, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { createFakeApi } from './fake-api.mjs';
import { slowdown } from './slowdown.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = resolve(here, '../../dist');
const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function serve() {
  // Until the browser view serves these pages, a fake answers the /api/ routes.
  const api = createFakeApi();
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      if (await api.handle(req, res, url)) return;
      let path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '');
      if (path === '' || path.endsWith('/')) path += 'index.html';
      const file = resolve(dist, path);
      if (!file.startsWith(dist)) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end('not found');
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

export const chromiumArgs = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

async function main() {
  await stat(join(dist, 'index.html'));
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}/`;
  if (slowdown) console.log(`slowed: processor ${slowdown.rate || 1}x slower, ${slowdown.latency} ms per request`);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  // OSSLER_BROWSER_ONLY=word runs only the checks whose file name holds the word.
  const only = process.env.OSSLER_BROWSER_ONLY ?? '';
  const files = (await readdir(here)).filter((f) => f.endsWith('.check.mjs') && f.includes(only)).sort();
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  for (const f of files) {
    const mod = await import(pathToFileURL(join(here, f)).href);
    const page = await browser.newPage();
    try {
      const outcome = await mod.run(page, base);
      if (outcome?.skipped) {
        skipped++;
        console.log(`skip ${mod.name ?? f}: ${outcome.skipped}`);
      } else {
        passed++;
        console.log(`ok   ${mod.name ?? f}`);
      }
    } catch (err) {
      failed++;
      console.log(`FAIL ${mod.name ?? f}: ${err?.stack ?? err}`);
    } finally {
      await page.close();
    }
  }
  await browser.close();
  server.close();
  console.log(`browser: ${passed} passed, ${failed} failed, ${skipped} skipped`);
  process.exit(failed ? 1 : 0);
}

main().catch((err) => {
  console.log(`FAIL browser run: ${err?.stack ?? err}`);
  console.log('browser: 0 passed, 1 failed, 0 skipped');
  process.exit(1);
});
