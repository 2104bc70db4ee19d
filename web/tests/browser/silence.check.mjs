// A meeting that starts with silence, against the real program as scripts/run starts it: the
// English speech model and the voice-activity models that setup converts, Chromium's fake
// microphone playing a file that begins with 2 s of silence and then says two sentences with
// a pause between them (spoken by espeak-ng). Transcript lines with those sentences arrive
// while the meeting runs.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitFor } from './program.mjs';
import { check, chromiumWithMicrophone, englishModel, heardIn, meetingFile, micLines, openView, sidecarOf, startMeeting } from './speech.mjs';

export const name = 'live transcript: a meeting that starts with silence gets its lines from the real speech model';

const SENTENCES = ['Please send the report by Friday morning.', 'The children are playing in the garden.'];

export async function run() {
  const model = await englishModel();
  const work = await mkdtemp(join(tmpdir(), 'ossler-silence-input-'));
  // 2 s of silence, the first sentence, 2.5 s of silence, the second, 2 s of silence.
  const { file: wav } = meetingFile(work, 'microphone', [{ silence: 2 }, { say: SENTENCES[0] }, { silence: 2.5 }, { say: SENTENCES[1] }, { silence: 2 }]);

  let app = null;
  let browser = null;
  try {
    app = await startProgram({ name: 'silence', env: { TRANSCRIBE_MODEL: model } });
    const { vault } = app;
    browser = await chromiumWithMicrophone(wav);
    const { context, page, errors } = await openView(browser, app);
    const answers = [];
    page.on('response', (r) => {
      if (r.request().method() !== 'POST' || new URL(r.url()).pathname !== '/api/transcribe') return;
      r.json().then((j) => answers.push(`${r.status()} ${JSON.stringify(j?.text ?? j)}`), () => {});
    });
    await startMeeting(page, 'Silence check');

    // Both sentences reach the transcript while the meeting is live, each close to what was
    // said (on a slow machine a window can hold both, so a sentence is looked for in the
    // running text of the lines).
    const heard = (doc, sentence) => heardIn(sentence, micLines(doc).map((e) => e.text).join(' '));
    const live = await waitFor(async () => {
      const doc = await sidecarOf(vault);
      return doc && doc.phase === 'live' && SENTENCES.every((s) => heard(doc, s)) ? doc : null;
    }, 'both sentences as lines in the live sidecar', 90000).catch(async (err) => {
      const doc = await sidecarOf(vault);
      throw new Error(
        `${err.message}; lines: ${JSON.stringify(micLines(doc).map((e) => e.text))}; transcribe answers: ${answers.join(' | ')}; ` +
          `program said: ${app.stderr().slice(-1500)}`,
      );
    });
    const shown = await page.textContent('[data-testid="session-page"]');
    for (const e of micLines(live)) check(shown.includes(e.text), `the page shows "${e.text}"`);
    check(!shown.includes('Listening. The transcript appears here.'), 'the placeholder is gone');
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  } finally {
    await browser?.close();
    await app?.stop();
    await rm(work, { recursive: true, force: true });
  }
}
