// Starts the real ossler-desktop for a browser check: a private data folder,
// the given vault, a stand-in for xdg-open that records the browser view's
// one-time link (the program's test seam opens it after its setup), and a
// private display and session bus when the caller has none.
import { spawn, spawnSync } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const programPath = resolve(here, '../../../build/bin/ossler-desktop');
const modelwriter = join(dirname(programPath), 'ossler-modelwriter');

/** Writes the model writer's tiny transducer (random weights: it says the same few words for any sound). */
export function writeTinyModel(file, profile = 'parakeet') {
  const written = spawnSync(modelwriter, ['--profile', profile, '--out', file], { encoding: 'utf8' });
  if (written.status !== 0) throw new Error(`model file (${profile}): ${written.stderr}`);
}

/** Writes the addresses the program keeps (Settings, Advanced) into the data folder of `root`, before the program starts. */
export async function keepAddresses(root, addresses) {
  await mkdir(join(root, 'data'), { recursive: true, mode: 0o700 });
  await writeFile(join(root, 'data', 'addresses.json'), JSON.stringify(addresses), { mode: 0o600 });
}

/** PUTs each key and value to one of the program's routes from an admitted page, in order; stops at the first refusal. */
async function putEach(page, route, values, what) {
  const failed = await page.evaluate(async ({ route, all }) => {
    for (const [key, value] of Object.entries(all)) {
      const r = await fetch(route, { method: 'PUT', body: JSON.stringify({ key, value }) });
      if (!r.ok) return `${key}: ${await r.text()}`;
    }
    return null;
  }, { route, all: values });
  if (failed) throw new Error(`setting ${what}: ${failed}`);
}

/** Sets the addresses through the program's route from an admitted page. */
export const setAddresses = (page, addresses) => putEach(page, '/api/local-addresses', addresses, 'an address');

/**
 * Sets the page's own values (theme, switches) as the browser view keeps them,
 * through the program's route from an admitted page (an empty value removes
 * one); the page reads them when it next loads.
 */
export const setPageValues = (page, values) => putEach(page, '/api/page-values', values, 'a page value');

/** The page's own values the program keeps for the browser view. */
export const pageValues = (page) => page.evaluate(async () => (await fetch('/api/page-values')).json());

export async function waitFor(fn, what, ms = 15000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}${last === undefined ? '' : ` (last: ${JSON.stringify(last)})`}`);
}

/**
 * Writes `files` (id → {md, sidecar}) as the vault, starts the program and
 * answers {root, vault, link, base, group, stderr(), stop(), signal(name)} (`group`: the
 * process group the program runs in, which `signal` signals). `env` adds variables;
 * `model` names a speech-model file that is made (the model writer's tiny
 * model) and chosen through TRANSCRIBE_MODEL. `before(root)` runs once the
 * private folders exist, before the program starts. `privateBus` gives the
 * program a session bus of its own even under the test session's, so that
 * its keyring is a fresh one that has to ask before it can keep anything (as
 * on a desktop without an unlocked login keyring). `cpus` (a list such as
 * "2,5") starts it pinned to those processors, as a container would; without it,
 * OSSLER_BROWSER_PROGRAM_CPUS pins every check's program so (to run the checks on a
 * program starved of processors).
 */
export async function startProgram({ name, files = new Map(), env = {}, model = null, before = null, privateBus = false, cpus = null }) {
  await stat(programPath);
  const root = await mkdtemp(join(tmpdir(), `ossler-${name}-check-`));
  const bin = join(root, 'bin');
  const vault = join(root, 'vault');
  const links = join(root, 'links');
  await mkdir(bin, { recursive: true });
  // A home folder that exists, as every real user has (the Trash needs it).
  await mkdir(join(root, 'home'), { recursive: true });
  await mkdir(join(vault, '.tavelle'), { recursive: true });
  for (const [id, f] of files) {
    await writeFile(join(vault, `${id}.md`), f.md);
    await writeFile(join(vault, '.tavelle', `${id}.json`), f.sidecar);
  }
  const extra = { ...env };
  if (model) {
    await mkdir(join(root, 'models'), { recursive: true });
    writeTinyModel(join(root, 'models', model));
    extra.TRANSCRIBE_MODEL = join(root, 'models', model);
  }
  if (before) await before(root);
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${links}'\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);
  const fullEnv = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data-home'),
    XDG_CACHE_HOME: join(root, 'cache-home'),
    OSSLER_TEST_OPEN_IN_BROWSER: '1',
    TAVELLE_OSSLER_DATA_DIR: join(root, 'data'),
    TAVELLE_OSSLER_VAULT_DIR: vault,
    ...extra,
  };
  let cmd = programPath;
  let args = [];
  const pinned = cpus ?? process.env.OSSLER_BROWSER_PROGRAM_CPUS ?? null;
  if (pinned) [cmd, args] = ['taskset', ['-c', pinned, cmd]];
  if (privateBus) delete fullEnv.DBUS_SESSION_BUS_ADDRESS;
  if (privateBus || !process.env.DBUS_SESSION_BUS_ADDRESS) [cmd, args] = ['dbus-run-session', ['--', cmd, ...args]];
  if (!process.env.DISPLAY) [cmd, args] = ['xvfb-run', ['-a', cmd, ...args]];
  const child = spawn(cmd, args, { env: fullEnv, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
  // The program finishes what it writes before it exits: its folders are removed only once
  // it is gone (after 10 s it is killed).
  const stop = async () => {
    const signal = (name) => {
      try {
        process.kill(-child.pid, name);
      } catch {
        /* already gone */
      }
    };
    signal('SIGTERM');
    const timer = new Promise((resolve) => setTimeout(() => resolve('late'), 10000));
    if ((await Promise.race([exited, timer])) === 'late') {
      signal('SIGKILL');
      await exited;
    }
    await rm(root, { recursive: true, force: true, maxRetries: 3 });
  };
  try {
    // A bound that only ends a hang: on a busy machine, and pinned to two
    // busy processors, the program can take well over 15 s to start.
    const link = await waitFor(async () => {
      const text = await readFile(links, 'utf8').catch(() => '');
      return text.split('\n').find((l) => l.startsWith('http://127.0.0.1:'));
    }, `the opener gets the link (program said: ${stderr})`, 60000);
    return { root, vault, link, base: new URL(link).origin, group: child.pid, stderr: () => stderr, stop, signal: (name) => process.kill(-child.pid, name) };
  } catch (err) {
    await stop();
    throw err;
  }
}

/**
 * Opens the program's page as its desktop window shows it: English, the window's
 * script-message handler present, admitted through the one-time link, at home.
 */
export async function openAsWindow(page, app) {
  const base = `${app.base}/`;
  await page.context().clearCookies();
  await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: base }]);
  // The desktop window's script-message handler, on a page it did not load itself.
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { ossler: { postMessage: () => undefined } } };
  });
  // The one-time link trades for the admission cookie and leads to the page.
  await page.goto(app.link);
  await page.goto(`${base}#/`);
  await page.waitForSelector('[data-testid="head-home"]');
}

/** A new browser context (with `options`) whose pages of the program are in English. */
export async function englishContext(browser, app, options = {}) {
  const context = await browser.newContext(options);
  await context.addCookies([{ name: 'tavelle-locale', value: 'en', url: app.base }]);
  return context;
}

/**
 * From home: a new local meeting (titled `title` when one is given), started and listening
 * once the recording is agreed to.
 */
export async function listenInNewMeeting(page, title = null) {
  await page.click('[data-testid="record-locally"]');
  if (title !== null) await page.fill('[data-testid="prep-title"]', title);
  await page.click('[data-testid="prep-start"]');
  await page.waitForSelector('[data-testid="session-page"][data-phase="live"]');
  await page.click('[data-testid="record-button"]');
  await page.click('[data-testid="agree-record"]');
}
