// Re-transcribing after a line was given to a speaker, against the real program and its
// tiny speech model, in English and in German: two sections hold the same recording and the
// same live line; the line of the first is given to a new person from the menu under its name,
// then both sections are transcribed again. The first must end with exactly the lines of the
// second (no kept copy of the old line, no cut-off piece of the new one), the words over the
// given line keep its person, and its summary says it was written before the new lines.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { turnsWav } from './sound.mjs';
import { startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 're-transcribing after giving a line to a person: one copy of each line, the person kept, the summary marked (en, de)';

const ID = '2026-06-02-retranscribe-r001';

const TEXTS = {
  en: { newPerson: 'New person', thisLine: 'This line', stale: 'It describes the transcript before the improvement.', update: 'Update' },
  de: { newPerson: 'Neue Person', thisLine: 'Diese Zeile', stale: 'Sie beschreibt das Transkript vor der Verbesserung.', update: 'Aktualisieren' },
};

/** A live line whose words are spread over the first 5 s of its section's recording. */
function liveLine(id, start) {
  const words = ['alpha', 'beta', 'gamma', 'delta', 'epsilon'].map((w, i) => ({ w, t: start + 0.5 + i }));
  return { id, speakerId: 'you', at: words[0].t, text: words.map((x) => x.w).join(' '), src: 'mic', words };
}

function fixture(lang) {
  const createdAt = '2026-06-02T09:00:00.000Z';
  return {
    id: ID,
    title: 'Retranscribe',
    createdAt,
    updatedAt: createdAt,
    phase: 'done',
    elapsed: 12,
    mode: 'room',
    lang,
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [
      { id: 's0', title: 'Given', entries: [liveLine(1, 0)], summary: { text: 'They named the first Greek letters.', actions: [] } },
      { id: 's1', title: 'Plain', entries: [liveLine(2, 6)] },
    ],
    segments: [
      { from: 0, to: 6, sectionId: 's0', speakerId: 'you', tapped: false },
      { from: 6, to: 12, sectionId: 's1', speakerId: 'you', tapped: false },
    ],
    activity: [],
    audio: ['s0', 's1'],
    audioFormat: 'wav',
    audioRanges: { s0: [{ from: 0, to: 6 }], s1: [{ from: 6, to: 12 }] },
  };
}

async function stored(page) {
  const r = await page.evaluate(async (id) => (await fetch(`/api/vault?id=${encodeURIComponent(id)}`)).json(), ID);
  return r.sidecar ? JSON.parse(r.sidecar) : null;
}

const linesOf = (doc, section) => doc?.sections.find((s) => s.id === section)?.entries ?? [];
const joined = (entries) => entries.map((e) => e.text).join(' ');

export async function run(page) {
  for (const locale of ['en', 'de']) await inLocale(page, locale);
}

async function inLocale(page, locale) {
  const t = TEXTS[locale];
  const md = `---\ntavelle: ossler/v1\nid: ${ID}\ntitle: Retranscribe\n---\n\n# Retranscribe\n\n## Given\n\n## Plain\n`;
  const app = await startProgram({
    name: `retranscribe-${locale}`,
    model: 'tiny.gguf',
    files: new Map([[ID, { md, sidecar: JSON.stringify(fixture(locale)) }]]),
    before: async (root) => {
      // Both sections hold the same recording: two turns of a voiced sound.
      const folder = join(root, 'vault', `${ID}.audio`);
      await mkdir(folder, { recursive: true });
      for (const s of ['s0', 's1']) await writeFile(join(folder, `${s}.wav`), turnsWav(6, 2, 2, 16000));
    },
  });
  const errors = [];
  const onError = (e) => errors.push(String(e));
  page.on('pageerror', onError);
  try {
    const base = `${app.base}/`;
    await page.context().clearCookies();
    await page.context().addCookies([{ name: 'tavelle-locale', value: locale, url: base }]);
    await page.goto(app.link);
    await page.goto(`${base}#/`);
    await page.waitForSelector('[data-testid="app-root"]');
    await page.click('[data-testid="session-row"] .app-row-open');
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');

    // Give the first section's line to a new person.
    const given = page.locator('[data-section-block="s0"] [data-testid="transcript-editor"]');
    await given.locator('.name-chip[data-entry="1"]').click();
    const menu = page.locator('[data-testid="line-name-menu"]');
    await menu.getByRole('textbox', { name: t.newPerson }).fill('Bert');
    await menu.getByRole('button', { name: t.thisLine }).click();
    const bert = await waitFor(async () => {
      const d = await stored(page);
      const who = d?.speakers.find((s) => s.name === 'Bert');
      return who && linesOf(d, 's0')[0]?.speakerId === who.id ? who.id : null;
    }, `${locale}: the line is saved with the new person`, 20000);

    // Transcribe both sections again (each asks first).
    for (const section of ['s0', 's1']) {
      await page.click(`[data-section-block="${section}"] button[data-kind="retranscribe"]:not([disabled])`);
      await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
      await waitFor(async () => linesOf(await stored(page), section).some((e) => e.src === 'redo'), `${locale}: ${section} has its new lines`, 60000);
    }
    const doc = await stored(page);
    const first = linesOf(doc, 's0');
    const second = linesOf(doc, 's1');
    check(second.length > 0 && second.every((e) => e.src === 'redo'), `${locale}: the plain section holds only new lines: ${JSON.stringify(second)}`);
    check(joined(first) === joined(second), `${locale}: one copy of each line: "${joined(first)}" against "${joined(second)}"`);
    check(!joined(first).includes('alpha beta'), `${locale}: the old line is gone: ${joined(first)}`);
    check(first.some((e) => e.speakerId === bert), `${locale}: the new words over the given line keep its person: ${JSON.stringify(first)}`);

    // The summary was written from the old lines: it says so and offers to write it again.
    const note = page.locator('[data-section-block="s0"] .sp-summary-note');
    await note.waitFor();
    check((await note.textContent()).includes(t.stale), `${locale}: the summary note: ${await note.textContent()}`);
    check((await note.locator('button').textContent()) === t.update, `${locale}: the note offers to write it again`);
    check(doc.refinement?.oldSummaries?.includes('s0'), `${locale}: stored as a summary before the new lines`);
    check(errors.length === 0, `${locale}: page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}\nprogram said: ${app.stderr().slice(-1500)}`);
  } finally {
    page.off('pageerror', onError);
    await app.stop();
  }
}
