// Inputs the checks against the real program share: a WAV recording and a finished session
// as the vault keeps it.
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from './program.mjs';
import { wavOf } from './sound.mjs';
import { chromiumWithMicrophone } from './speech.mjs';

/** A private folder for a check's inputs, `bytes` in it as the microphone's file (`file`): {work, wav}. */
export async function micInput(name, bytes, file = 'mic.wav') {
  const work = await mkdtemp(join(tmpdir(), `ossler-${name}-input-`));
  const wav = join(work, file);
  await writeFile(wav, bytes);
  return { work, wav };
}

/**
 * Runs `steps(app)` against the program started with startProgram's `options`; a failure
 * carries the end of what the program said. Afterwards `cleanup(app)` runs and the program stops.
 */
export async function withProgram(options, steps, { cleanup = () => {} } = {}) {
  let app = null;
  try {
    app = await startProgram(options);
    await steps(app);
  } catch (err) {
    throw new Error(`${err.message}; program said: ${app?.stderr().slice(-1500) ?? ''}`);
  } finally {
    await cleanup(app);
    await app?.stop();
  }
}

/**
 * withProgram with Chromium hearing `wav` as its microphone: runs `steps({ app, browser })`.
 * Afterwards `cleanup({ app })` runs, then the browser and the program stop and `work` goes.
 */
export async function withProgramAndMicrophone({ work, wav, options, cleanup = () => {} }, steps) {
  let browser = null;
  try {
    await withProgram(
      options,
      async (app) => {
        browser = await chromiumWithMicrophone(wav);
        await steps({ app, browser });
      },
      {
        cleanup: async (app) => {
          await cleanup({ app });
          await browser?.close();
        },
      },
    );
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

/** 16 kHz mono 16-bit WAV of a quiet 220 Hz tone. */
export const wav = (seconds) => wavOf(seconds, (t) => (800 / 32767) * Math.sin(2 * Math.PI * 220 * t));

/** A finished session of one section with one line, as the files map of startProgram takes it. */
export function doneSession({ id, title, elapsed = 20, audio = [] }) {
  const at = `${id.slice(0, 10)}T09:00:00.000Z`;
  const sidecar = {
    id,
    title,
    createdAt: at,
    updatedAt: at,
    phase: 'done',
    elapsed,
    mode: 'room',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [{ id: 's0', title: 'Opening', entries: [{ id: 1, speakerId: 'you', at: 0, text: 'Welcome', src: 'mic' }] }],
    segments: [{ from: 0, to: elapsed, sectionId: 's0', speakerId: 'you', tapped: false }],
    activity: [],
    audio,
  };
  return new Map([[id, { md: `---\ntavelle: ossler/v1\nid: ${id}\ntitle: ${title}\n---\n\n# ${title}\n\n## Opening\n`, sidecar: JSON.stringify(sidecar) }]]);
}
