// A page reloaded in the middle of a meeting, against the real program: the page asks before
// it leaves, the recording so far is already in the vault (up to a few seconds before the
// reload), the reloaded address opens the meeting again, and End finishes it with that
// recording, which still holds what was said. Continued instead, the meeting ends with a
// recording whose ranges leave out the seconds lost with the page.
import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitFor } from './program.mjs';
import {
  check, chromiumWithMicrophone, englishModel, heardIn, meetingFile, openView, recordingOf, samplesOf, sidecarOf, startMeeting, transcribeDirect, wav16,
} from './speech.mjs';

export const name = 'live meeting: a page reloaded mid-meeting keeps the recording so far, opens the meeting again and ends or continues it';

const SAID = [
  'Good morning, this is the weekly planning call.',
  'The first topic is the budget for the spring.',
  'The second topic is the new office in the city.',
];

/** Seconds of the meeting heard before the reload, and how much of it may still be on its way. */
const LISTEN = 14;
const MAY_LOSE = 7;

/** Frames of a 16-bit WAV's data chunk, as its header gives them (the recording a reader sees). */
function wavSeconds(bytes) {
  if (bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 36, 40) !== 'data') return -1;
  return bytes.readUInt32LE(40) / (2 * bytes.readUInt16LE(22)) / 16000;
}

export async function run() {
  const model = await englishModel();
  const work = await mkdtemp(join(tmpdir(), 'ossler-reload-input-'));
  const parts = [{ silence: 2 }];
  for (const say of SAID) parts.push({ say }, { silence: 1.5 });
  parts.push({ silence: 8 });
  const { file } = meetingFile(work, 'reload', parts, { voice: 'en-us', speed: 160 });
  let app = null;
  const browser = await chromiumWithMicrophone(file);
  try {
    app = await startProgram({ name: 'reload', env: { TRANSCRIBE_MODEL: model } });
    const { context, page, errors } = await openView(browser, app);
    const asked = [];
    page.on('dialog', (d) => {
      asked.push(d.type());
      void d.accept();
    });
    const listenedAt = await startMeeting(page, 'Reload check');
    const hash = await page.evaluate(() => location.hash);
    check(hash.startsWith('#/session/'), `the live meeting has its address: ${hash}`);
    const id = decodeURIComponent(hash.slice('#/session/'.length));
    await page.waitForTimeout(Math.max(0, listenedAt + LISTEN * 1000 - Date.now()));
    const heardFor = (Date.now() - listenedAt) / 1000;
    await page.reload();
    check(asked.includes('beforeunload'), `the page asked before it left the meeting (dialogs: ${asked.join(', ')})`);

    // What the vault held when the page went away (nothing is sent after it).
    const growing = join(app.vault, `${id}.audio`, 's0.wav');
    const held = wavSeconds(await readFile(growing).catch(() => Buffer.alloc(0)));
    check(held >= heardFor - MAY_LOSE && held <= heardFor + 1, `the vault holds ${held} s of the ${heardFor.toFixed(1)} s heard`);
    const doc = await sidecarOf(app.vault);
    const ranges = doc?.audioRanges?.s0 ?? [];
    const covered = ranges.reduce((n, r) => n + r.to - r.from, 0);
    check(doc?.phase === 'live' && doc.audio.includes('s0') && Math.abs(covered - held) < 0.01, `the note knows the recording: ${JSON.stringify(doc?.audioRanges)}`);

    // The reloaded address opens the meeting that did not end; End finishes it.
    await page.waitForSelector('[data-testid="reading-end"]', { timeout: 20000 });
    await page.click('[data-testid="reading-end"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    const ended = await waitFor(async () => {
      const d = await sidecarOf(app.vault);
      return d?.phase === 'done' && (d.audioFormats?.s0 ?? d.audioFormat) === 'm4a' ? d : null;
    }, 'the ended meeting with its finished recording', 20000);
    check(JSON.stringify(ended.audioRanges.s0) === JSON.stringify(ranges), 'the ranges stay those of the recording');
    await stat(join(app.vault, `${id}.audio`, 's0.m4a'));
    check(!(await stat(growing).catch(() => null)), 'the growing WAV became the recording');

    // The recording is the meeting: what was said before the reload is heard in it.
    const m4a = join(work, 'stored.m4a');
    await writeFile(m4a, await recordingOf(page, id, 's0'));
    const text = await transcribeDirect(page, await wav16(work, m4a, 'stored'));
    // The first sentence is always in it; the second ends about 10 s into the meeting, so it is
    // looked for only when the vault held 12 s or more before the reload (the rest may have
    // been on its way, and a sentence cut off there is heard as something else).
    check(heardIn(SAID[0], text), `the stored recording says the first sentence: ${text}`);
    check(held < 12 || heardIn(SAID[1], text), `the stored recording of ${held} s says the second sentence: ${text}`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  } catch (err) {
    throw new Error(`${err.message}${app ? `\nprogram said: ${app.stderr().slice(-1500)}` : ''}`);
  } finally {
    await app?.stop();
  }
  try {
    await continued(browser, model, work);
  } finally {
    await browser.close();
    await rm(work, { recursive: true, force: true });
  }
}

/** Seconds heard before the reload and after Continue, in the meeting that goes on. */
const BEFORE_RELOAD = 8;
const AFTER_CONTINUE = 5;

/** Reload, Continue, listen on, End: the ranges count only seconds the recording holds. */
async function continued(browser, model, work) {
  let app = null;
  try {
    app = await startProgram({ name: 'reload-continue', env: { TRANSCRIBE_MODEL: model } });
    const { context, page, errors } = await openView(browser, app);
    page.on('dialog', (d) => void d.accept());
    const listenedAt = await startMeeting(page, 'Reload and continue');
    const id = decodeURIComponent((await page.evaluate(() => location.hash)).slice('#/session/'.length));
    await page.waitForTimeout(Math.max(0, listenedAt + BEFORE_RELOAD * 1000 - Date.now()));
    await page.reload();
    const held = wavSeconds(await readFile(join(app.vault, `${id}.audio`, 's0.wav')).catch(() => Buffer.alloc(0)));
    check(held > 0, `the vault holds ${held} s before the reload`);

    await page.waitForSelector('[data-testid="reading-edit"]', { timeout: 20000 });
    await page.click('[data-testid="reading-edit"]');
    await page.waitForSelector('[data-testid="session-page"][data-phase="live"]');
    await page.click('[data-testid="record-button"]');
    const agree = page.locator('[data-testid="agree-record"]');
    if (await agree.isVisible().catch(() => false)) await agree.click();
    await page.waitForSelector('[data-testid="record-button"]:has-text("Pause")');
    await page.waitForTimeout(AFTER_CONTINUE * 1000);
    await page.click('[data-testid="session-end"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    const ended = await waitFor(async () => {
      const d = await sidecarOf(app.vault);
      return d?.phase === 'done' && d.audio.includes('s0') ? d : null;
    }, 'the continued meeting ended with its recording', 20000);
    const ranges = ended.audioRanges?.s0 ?? [];
    const shown = JSON.stringify(ranges);
    // The first range is what the vault held before the reload; the new run starts after a gap.
    check(ranges.length >= 2 && Math.abs(ranges[0].to - ranges[0].from - held) < 0.01, `the earlier run keeps its ${held} s: ${shown}`);
    check(ranges[1].from > ranges[0].to, `the seconds lost with the page are not counted as recorded: ${shown}`);
    const format = ended.audioFormats?.s0 ?? ended.audioFormat ?? 'wav';
    const stored = join(work, `continued.${format}`);
    await writeFile(stored, await recordingOf(page, id, 's0'));
    const seconds = samplesOf(await wav16(work, stored, 'continued')).length / 16000;
    const covered = ranges.reduce((n, r) => n + r.to - r.from, 0);
    // (An m4a may decode a few milliseconds longer or shorter than it was cut.)
    check(Math.abs(seconds - covered) < 0.15, `the recording of ${seconds} s is as long as its ranges (${covered.toFixed(2)} s)`);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  } catch (err) {
    throw new Error(`${err.message}${app ? `\nprogram said: ${app.stderr().slice(-1500)}` : ''}`);
  } finally {
    await app?.stop();
  }
}
