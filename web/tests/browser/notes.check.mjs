// Vault notes against the real program: meetings started from the home page with the titles
// people give them ("Q3: Planning", "yes", "#1 priority", …) leave notes whose front matter a
// YAML library reads back as the title typed, the id, the phase and the speakers (read as
// YAML 1.2 and as YAML 1.1, which takes "yes" for true and "2026-12-19" for a date). Then a
// note is changed in another app: a typed sentence shows as the user's note line, not as a
// spoken line, and a front matter broken there is named on the page while the body is read.
import { readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { parse } from 'yaml';
import { startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'vault notes: meetings with hostile titles leave front matter a YAML reader reads back; a note edited in another app';

const TITLES = [
  'Q3: Planning',
  'Sync: Ana & Ben — v2',
  '[draft] roadmap',
  '"Board" review',
  '- agenda',
  '@team sync',
  '#1 priority',
  'yes',
  '2026-12-19',
  'Plain weekly sync',
];

function frontMatter(note) {
  const lines = note.split('\n');
  check(lines[0] === '---', `the note opens with its front matter: ${lines[0]}`);
  const end = lines.indexOf('---', 1);
  check(end > 0, 'the front matter is closed');
  return lines.slice(1, end).join('\n');
}

const notesIn = async (vault) => (await readdir(vault)).filter((f) => f.endsWith('.md')).sort();

/** Starts a meeting titled `title` from home and ends it; answers the id of its note. */
async function meeting(page, app, title, before) {
  await page.goto(`${app.base}/#/`);
  await page.click('[data-testid="record-locally"]');
  await page.fill('[data-testid="prep-title"]', title);
  await page.click('[data-testid="prep-start"]');
  await page.waitForSelector('[data-testid="session-page"][data-phase="live"]');
  await page.click('[data-testid="session-end"]');
  const confirm = page.locator('[role="alertdialog"] .kit-dialog-actions button.danger');
  if (await confirm.isVisible().catch(() => false)) await confirm.click();
  await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
  const added = await waitFor(async () => {
    const now = await notesIn(app.vault);
    const fresh = now.filter((f) => !before.includes(f));
    return fresh.length === 1 ? fresh[0] : null;
  }, `the note of "${title}" in the vault`, 20000);
  const id = added.slice(0, -3);
  // The note of the ended meeting: phase "done" once the end is saved.
  const note = await waitFor(async () => {
    const text = await readFile(join(app.vault, added), 'utf8');
    return /\nphase: done\n/u.test(text) ? text : null;
  }, `the ended note of "${title}"`, 20000);
  return { id, note };
}

export async function run(page) {
  const app = await startProgram({ name: 'notes' });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: `${app.base}/` }]);
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');

    const made = [];
    for (const title of TITLES) {
      const before = await notesIn(app.vault);
      const { id, note } = await meeting(page, app, title, before);
      const sidecar = JSON.parse(await readFile(join(app.vault, '.tavelle', `${id}.json`), 'utf8'));
      const names = sidecar.speakers.map((s) => s.name);
      const source = frontMatter(note);
      for (const version of ['1.2', '1.1']) {
        let fm;
        try {
          fm = parse(source, { version });
        } catch (err) {
          throw new Error(`YAML ${version} cannot read the front matter of "${title}": ${err.message}\n${source}`);
        }
        check(fm.title === title, `YAML ${version} reads the title "${title}" as ${JSON.stringify(fm.title)}\n${source}`);
        check(fm.tavelle === 'ossler/v1' && fm.id === id && fm.phase === 'done', `YAML ${version}: marker, id and phase of "${title}": ${JSON.stringify(fm)}`);
        const speakers = Array.isArray(fm.speakers) ? fm.speakers : String(fm.speakers ?? '').split(', ').filter((n) => n !== '');
        check(JSON.stringify(speakers) === JSON.stringify(names), `YAML ${version}: speakers of "${title}": ${JSON.stringify(fm.speakers)} for ${JSON.stringify(names)}`);
        if (version === '1.2') check(typeof fm.date === 'string' && fm.date === sidecar.createdAt, `the date of "${title}": ${JSON.stringify(fm.date)}`);
      }
      made.push({ id, title, note });
    }
    // An ordinary title keeps the plain line it always had.
    const plain = made.find((m) => m.title === 'Plain weekly sync');
    check(plain.note.includes('\ntitle: Plain weekly sync\n'), 'the ordinary title is written plain');

    // The sessions page lists every title as typed.
    await page.goto(`${app.base}/#/sessions`);
    for (const { title } of made) {
      await waitFor(async () => (await page.locator('[data-testid="sessions-browser"] [data-testid="session-row"]').allTextContents()).some((t) => t.includes(title)), `the sessions page lists "${title}"`);
    }

    // A sentence typed into a note in another app stays the user's note line.
    const first = made[0];
    const notePath = join(app.vault, `${first.id}.md`);
    const typed = 'A note typed in another app.';
    const edited = first.note.replace(/(\n## [^\n]*\n)/u, `$1\n${typed}\n`);
    check(edited !== first.note, 'the note was edited');
    await writeFile(notePath, edited);
    await page.goto(`${app.base}/#/session/${encodeURIComponent(first.id)}`);
    await page.waitForSelector('[data-testid="session-page"]');
    await waitFor(async () => ((await page.locator('[data-testid="note-line"]').allTextContents()) ?? []).includes(typed), 'the typed sentence shows as a note line');
    const transcript = (await page.locator('[data-testid="transcript-editor"]').allTextContents()).join('\n');
    check(!transcript.includes(typed), `the typed sentence is no spoken line: ${transcript}`);
    const stored = await waitFor(async () => {
      const doc = JSON.parse(await readFile(join(app.vault, '.tavelle', `${first.id}.json`), 'utf8'));
      return doc.sections.flatMap((s) => s.entries).some((e) => e.text === typed) ? doc : null;
    }, 'the typed sentence is saved with the session', 20000);
    const line = stored.sections.flatMap((s) => s.entries).find((e) => e.text === typed);
    check(line.src === 'seed', `the saved line is a note line: ${JSON.stringify(line)}`);

    // Its front matter broken in another app: the page names the line, the title stays.
    const second = made[1];
    const brokenPath = join(app.vault, `${second.id}.md`);
    const broken = second.note.replace(/\ntitle: [^\n]*\n/u, `\ntitle: ${second.title}\n`);
    check(broken !== second.note, 'the title line was unquoted');
    await writeFile(brokenPath, broken);
    await page.goto(`${app.base}/#/session/${encodeURIComponent(second.id)}`);
    // The first session's notice stays on the page until the second one has opened.
    const notice = await waitFor(async () => {
      const shown = await page.locator('[data-testid="outside-note"]').allTextContents();
      return shown.find((t) => t.includes('not valid YAML')) ?? null;
    }, 'the page says the front matter is not valid YAML');
    check(notice.includes(`title: ${second.title}`), `the page names the failing line: ${notice}`);
    await waitFor(async () => (await page.textContent('[data-testid="session-page"]')).includes(second.title), 'the session keeps its title');
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } finally {
    await app.stop();
  }
}
