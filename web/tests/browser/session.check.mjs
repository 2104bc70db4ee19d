// The session page against the real program: ossler-desktop serves the interface and the
// vault through its browser view; Chromium opens a finished session, edits a transcript
// line, renames a speaker, moves a section boundary on the timeline, plays a section
// recording whose ranges skip a gap while the player's meeting time follows the mapping, and
// gives one line to a new person from the menu under its name; a line typed into the note
// file in a text editor shows when the session opens again and stays in the note after the
// next edit in the app, the edited file kept in the Trash; removed by hand, the recording is
// said to be missing and is offered neither for playing nor for transcribing again.
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { wav } from './fixtures.mjs';
import { startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'session page: edit lines, rename a speaker, move a boundary, play a recording across a gap, give a line to a new person, take in a note edited outside';

const ID = '2026-06-01-planning-p001';
const TITLE = 'Planning';
/** The recording of the "Discussion" section covers 30–50 s and 70–90 s of the session: 40 s of file. */
const RANGES = [
  { from: 30, to: 50 },
  { from: 70, to: 90 },
];

function fixture() {
  const createdAt = '2026-06-01T09:00:00.000Z';
  return {
    id: ID,
    title: TITLE,
    createdAt,
    updatedAt: createdAt,
    phase: 'done',
    elapsed: 90,
    mode: 'room',
    lang: 'en',
    speakers: [
      { id: 'you', name: 'You', seed: 31 },
      { id: 'sp-1', name: 'Ana', seed: 34 },
    ],
    sections: [
      {
        id: 's0',
        title: 'Opening',
        entries: [
          { id: 1, speakerId: 'you', at: 2, text: 'Hello everyone', src: 'mic' },
          { id: 2, speakerId: 'sp-1', at: 14, text: 'Thanks for having me', src: 'mic' },
        ],
      },
      {
        id: 's1',
        title: 'Discussion',
        entries: [
          { id: 3, speakerId: 'you', at: 35, text: 'First the budget', src: 'mic' },
          { id: 4, speakerId: 'sp-1', at: 75, text: 'Then the dates', src: 'mic' },
        ],
      },
    ],
    segments: [
      { from: 0, to: 12, sectionId: 's0', speakerId: 'you', tapped: false },
      { from: 12, to: 30, sectionId: 's0', speakerId: 'sp-1', tapped: false },
      { from: 30, to: 50, sectionId: 's1', speakerId: 'you', tapped: false },
      { from: 70, to: 90, sectionId: 's1', speakerId: 'sp-1', tapped: false },
    ],
    activity: [],
    audio: ['s1'],
    audioFormat: 'wav',
    audioRanges: { s1: RANGES },
  };
}

/** The stored session: note and sidecar, then its "Discussion" recording. */
const files = new Map([[ID, { md: `---\ntavelle: ossler/v1\nid: ${ID}\ntitle: ${TITLE}\n---\n\n# ${TITLE}\n\n## Opening\n\n## Discussion\n`, sidecar: JSON.stringify(fixture()) }]]);

async function writeRecording(vault) {
  await mkdir(join(vault, `${ID}.audio`), { recursive: true });
  await writeFile(join(vault, `${ID}.audio`, 's1.wav'), wav(40));
}

/** The session as the vault holds it now. */
async function stored(page) {
  const r = await page.evaluate(async (id) => (await fetch(`/api/vault?id=${encodeURIComponent(id)}`)).json(), ID);
  return r.sidecar ? JSON.parse(r.sidecar) : null;
}

/** Puts the caret at the end of `text` in a transcript editor and types `more`, then leaves the transcript. */
async function typeAfter(page, editor, text, more) {
  const placed = await editor.evaluate((el, at) => {
    const node = [...el.childNodes].find((n) => n.nodeType === 3 && n.nodeValue.includes(at));
    if (!node) return false;
    const r = document.createRange();
    r.setStart(node, node.nodeValue.indexOf(at) + at.length);
    r.collapse(true);
    el.focus();
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
    return true;
  }, text);
  check(placed, `caret placed after "${text}"`);
  await page.keyboard.type(more);
  await page.keyboard.press('Control+Enter');
}

const entryText = (doc, id) => doc?.sections.flatMap((s) => s.entries).find((e) => e.id === id)?.text;
const sectionOf = (doc, id) => doc?.sections.find((s) => s.entries.some((e) => e.id === id))?.id;

export async function run(page) {
  const app = await startProgram({ name: 'session', files });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await writeRecording(app.vault);
    const { link } = app;
    await page.goto(link);
    await page.waitForSelector('[data-testid="app-root"]');

    // Open the finished session from the home list.
    await page.click(`[data-testid="session-row"]:has-text("${TITLE}") .app-row-open`);
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    const opening = page.locator('[data-section-block="s0"] [data-testid="transcript-editor"]');
    await opening.locator('.name-chip[data-entry="1"]').waitFor();

    // Edit a line: type at the end of its text, then leave the transcript.
    await typeAfter(page, opening, 'Hello everyone', ' and welcome');
    await waitFor(async () => (await opening.textContent()).includes('You (0:02): Hello everyone and welcome'), 'the edited line shows');
    const edited = await waitFor(async () => {
      const d = await stored(page);
      return entryText(d, 1) === 'Hello everyone and welcome' ? d : null;
    }, 'the edited line is saved', 20000);
    const line = edited.sections[0].entries.find((e) => e.id === 1);
    check(line.edited === true && line.at === 2 && line.src === 'mic', `edited entry keeps id, time and source: ${JSON.stringify(line)}`);
    check(entryText(edited, 2) === 'Thanks for having me', 'the other line stays');

    // Rename a speaker from the voices card.
    await page.click('[data-testid="voices-card"] [data-speaker="sp-1"] button');
    await page.fill('[data-testid="rename-field"]', 'Anna');
    await page.press('[data-testid="rename-field"]', 'Enter');
    await page.waitForSelector('[data-testid="voices-card"] [data-speaker="sp-1"]:has-text("Anna")');
    await waitFor(async () => (await opening.locator('.name-chip[data-entry="2"]').textContent()) === 'Anna', 'the transcript shows the new name');
    await waitFor(async () => (await stored(page))?.speakers.find((s) => s.id === 'sp-1')?.name === 'Anna', 'the new name is saved', 20000);

    // Move the boundary between "Opening" and "Discussion" from 30 s to about 40 s.
    await page.evaluate(() => window.scrollTo(0, 0));
    const handle = page.locator('[data-testid="section-handle"]').first();
    check(Math.abs(Number(await handle.getAttribute('data-time')) - 30) < 0.01, 'the handle stands at 30 s');
    const lane = await page.locator('[data-testid="timeline-sections"]').boundingBox();
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(lane.x + (lane.width * 40) / 90, box.y + box.height / 2, { steps: 8 });
    await page.mouse.up();
    const moved = await waitFor(async () => {
      const d = await stored(page);
      return sectionOf(d, 3) === 's0' ? d : null;
    }, 'the line at 35 s moves into the section that gained the time', 20000);
    const opened = moved.segments.filter((g) => g.sectionId === 's0').reduce((t, g) => Math.max(t, g.to), 0);
    check(Math.abs(opened - 40) < 1.5, `the boundary stands near 40 s: ${opened}`);
    await page.waitForSelector('[data-section-block="s0"] .name-chip[data-entry="3"]');

    // Play the "Discussion" recording past the end of its first range: file 20 s is meeting 70 s.
    const player = page.locator('[data-section-block="s1"] [data-testid="recording-player"]');
    await player.waitFor();
    const clock = player.locator('[data-testid="player-clock"]');
    await waitFor(async () => (await clock.textContent()).endsWith('/ 0:40'), 'the recording knows its 40 s');
    await player.locator('select').selectOption('2');
    await player.locator('input[type="range"]').evaluate((el) => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(el, '17');
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await waitFor(async () => Number(await clock.getAttribute('data-meeting')) >= 46.9, 'the cue maps file 17 s to meeting 47 s');
    await player.locator('[data-testid="player-toggle"]').click();
    const samples = [];
    await waitFor(async () => {
      // Both times from one render: read apart, playback could cross the gap between the reads.
      const [file, meeting] = await clock.evaluate((el) => [Number(el.getAttribute('data-file')), Number(el.getAttribute('data-meeting'))]);
      samples.push([file, meeting]);
      return file > 22;
    }, 'playback passes the end of the first range', 20000);
    for (const [file, meeting] of samples) {
      const want = file < 20 ? 30 + file : 70 + (file - 20);
      check(Math.abs(meeting - want) < 0.6, `meeting time ${meeting} follows file time ${file} (want ${want})`);
    }
    check(samples.some(([, m]) => m < 50) && samples.some(([, m]) => m > 70), `the meeting time jumps the gap: ${JSON.stringify(samples)}`);
    await player.locator('[data-testid="player-toggle"]').click();

    // Give one line to a new person from the menu under its name.
    const discussion = page.locator('[data-section-block="s1"] [data-testid="transcript-editor"]');
    await discussion.locator('.name-chip[data-entry="4"]').click();
    const menu = page.locator('[data-testid="line-name-menu"]');
    await menu.waitFor();
    await menu.getByRole('textbox', { name: 'New person' }).fill('Bert');
    await menu.getByRole('button', { name: 'This line' }).click();
    await waitFor(async () => (await discussion.locator('.name-chip[data-entry="4"]').textContent()) === 'Bert', 'the line shows the new person');
    const given = await waitFor(async () => {
      const d = await stored(page);
      const e = d?.sections.flatMap((x) => x.entries).find((x) => x.id === 4);
      const who = d?.speakers.find((x) => x.id === e?.speakerId);
      return who?.name === 'Bert' ? d : null;
    }, 'the line is saved with the new person', 20000);
    check(given.sections.flatMap((x) => x.entries).filter((e) => e.speakerId === 'sp-1').length === 1, 'the other line of Anna stays hers');

    // The note edited in a text editor: a speech line, a plain line and a changed heading.
    const notePath = join(app.vault, `${ID}.md`);
    const written = await waitFor(async () => {
      const t = await readFile(notePath, 'utf8');
      return t.includes('**Bert** (1:15): Then the dates\n') ? t : null;
    }, 'the note holds what the app saved', 20000);
    const typed = '**Anna** (1:06): The budget is approved.';
    const typedNote = 'Bring the figures on Monday.';
    const byHand = written
      .replace('**Bert** (1:15): Then the dates\n', `**Bert** (1:15): Then the dates\n${typed}\n${typedNote}\n`)
      .replace('## Discussion\n', '## Discussion of the budget\n');
    check(byHand.includes(typed) && byHand.includes('## Discussion of the budget'), 'the note was edited by hand');
    await writeFile(notePath, byHand);

    // Opened again, the session shows what was typed and says what happened to the file.
    await page.reload();
    const discussionNow = page.locator('[data-section-block="s1"] [data-testid="transcript-editor"]');
    await waitFor(async () => ((await discussionNow.textContent().catch(() => '')) ?? '').includes('The budget is approved.'), 'the typed line shows');
    check((await page.locator('[data-section-block="s1"]').textContent()).includes('Discussion of the budget'), 'the changed heading shows');
    const notice = await page.locator('[data-testid="outside-note"]').textContent();
    check(notice.includes('changed outside the Ossler') && notice.includes('moves that file to the Trash'), `the page says what happened: ${notice}`);

    // An edit in the app writes the note again: the typed lines are still in it, and the
    // file as edited by hand is in the Trash.
    const openingNow = page.locator('[data-section-block="s0"] [data-testid="transcript-editor"]');
    await typeAfter(page, openingNow, 'Thanks for having me', ' today');
    const rewritten = await waitFor(async () => {
      const t = await readFile(notePath, 'utf8');
      return t.includes('Thanks for having me today') ? t : null;
    }, 'the edit in the app reaches the note', 20000);
    check(rewritten.includes(typed) && rewritten.includes(typedNote) && rewritten.includes('## Discussion of the budget\n'), `the typed lines stay in the note:\n${rewritten}`);
    const savedDoc = await stored(page);
    check(savedDoc.sections[1].title === 'Discussion of the budget' && savedDoc.sections[1].entries.some((e) => e.text === 'The budget is approved.' && e.speakerId === 'sp-1'), 'the typed line is saved with the session');
    const trashed = await readFile(join(app.root, 'data-home', 'Trash', 'files', `${ID}.md`), 'utf8').catch(() => null);
    check(trashed === byHand, 'the note as edited by hand is in the Trash');

    // The recording removed by hand: opened again, the section says so and offers neither
    // playing nor transcribing again.
    await rm(join(app.vault, `${ID}.audio`), { recursive: true });
    await page.reload();
    await page.waitForSelector('[data-section-block="s1"] [data-testid="recording-missing"]');
    const s1 = page.locator('[data-section-block="s1"]');
    check((await s1.locator('[data-testid="recording-player"]').count()) === 0, 'no player for a recording that is gone');
    check((await s1.locator('button[data-kind="retranscribe"]').count()) === 0, 'no Retranscribe for a recording that is gone');
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } finally {
    await app.stop();
  }
}
