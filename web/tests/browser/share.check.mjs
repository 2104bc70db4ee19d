// Live share against the real program: ossler-desktop serves a finished session through its
// browser view; the addresses it keeps point the sync server and the account server at the fake
// sync relay on loopback. The share card starts the share (a sync token from the account
// route, the link on the clipboard), a participant's document in this process reads the
// session, counts as a peer, edits a line once edits are allowed, and sees the share stop.
import { createRequire } from 'node:module';
import { startFakeSync } from '../../../tests/fakes/sync/sync.mjs';
import { keepAddresses, startProgram, waitFor } from './program.mjs';
import { check } from './speech.mjs';

export const name = 'live share: the share card against the real program and a loopback sync relay; a participant reads, edits and sees the stop';

const require = createRequire(import.meta.url);
const { WebSocket } = require('ws');
const Y = await import('yjs');
const { WebsocketProvider } = await import('y-websocket');

const ID = '2026-06-02-review-r001';
const TITLE = 'Design review';

function fixture() {
  const at = '2026-06-02T09:00:00.000Z';
  return {
    id: ID,
    title: TITLE,
    createdAt: at,
    updatedAt: at,
    phase: 'done',
    elapsed: 40,
    mode: 'room',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [
      {
        id: 's0',
        title: 'Opening',
        entries: [
          { id: 1, speakerId: 'you', at: 2, text: 'Welcome to the review', src: 'mic' },
          { id: 2, speakerId: 'you', at: 9, text: 'First the layout', src: 'mic' },
        ],
      },
    ],
    segments: [{ from: 0, to: 40, sectionId: 's0', speakerId: 'you', tapped: false }],
    activity: [],
    audio: [],
  };
}

const files = new Map([[ID, { md: `---\ntavelle: ossler/v1\nid: ${ID}\ntitle: ${TITLE}\n---\n\n# ${TITLE}\n\n## Opening\n`, sidecar: JSON.stringify(fixture()) }]]);

/** The participant's view of the shared document. */
function shared(doc) {
  const meta = doc.getMap('meta');
  const sections = doc.getArray('sections').toArray();
  const lines = sections.flatMap((m) => m.get('entries').toArray().map((e) => ({ id: e.get('id'), text: e.get('text') })));
  return { title: meta.get('title'), live: meta.get('live'), ended: meta.get('ended'), allowEdits: meta.get('allowEdits'), lines };
}

export async function run(page) {
  const fake = await startFakeSync();
  // The addresses the program keeps for this user, as Settings would have stored them.
  const app = await startProgram({
    name: 'share',
    files,
    before: (root) => keepAddresses(root, { syncUrl: fake.server, authUrl: fake.base, shareBase: 'https://share.example' }),
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  let guest = null;
  try {
    const origin = new URL(app.link).origin;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await page.goto(app.link);
    await page.waitForSelector('[data-testid="app-root"]');
    await page.click(`[data-testid="session-row"]:has-text("${TITLE}") .app-row-open`);
    await page.waitForSelector('[data-testid="session-page"][data-phase="done"]');
    const card = page.locator('[data-testid="share-card"]');
    const host = new URL(fake.server).host;
    await waitFor(async () => (await card.textContent()).includes(host), `the card names the sync server ${host}`);

    await card.locator('button', { hasText: 'Start live sharing' }).click();
    await card.locator('.app-chip', { hasText: 'Sharing live' }).waitFor();
    const first = await waitFor(() => fake.connections[0], 'the page connects to the sync relay');
    check(/^[0-9a-f]{12}$/.test(first.room), `room id: ${first.room}`);
    check(first.token !== null && !first.refused, `the connection came with a sync token: ${JSON.stringify(first)}`);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(copied === `https://share.example/ossler/share/${first.room}`, `the share link on the clipboard: ${copied}`);

    // A participant joins the room and reads the session.
    const doc = new Y.Doc();
    guest = new WebsocketProvider(fake.server, first.room, doc, { WebSocketPolyfill: WebSocket, disableBc: true });
    guest.awareness.setLocalState({ name: 'Guest' });
    await waitFor(() => shared(doc).lines.length === 2, 'the participant reads the lines');
    const seen = shared(doc);
    check(seen.title === TITLE && seen.live === true && seen.ended === false && seen.allowEdits === false, `shared meta: ${JSON.stringify(seen)}`);
    check(seen.lines[0].text === 'Welcome to the review', `shared lines: ${JSON.stringify(seen.lines)}`);
    await card.locator('.app-chip', { hasText: '1 participant connected' }).waitFor();

    // Edits allowed: the participant's correction reaches the session and the vault.
    await card.locator('input[role="switch"]').check();
    await waitFor(() => shared(doc).allowEdits === true, 'allowEdits in the shared document');
    const line = doc.getArray('sections').get(0).get('entries').get(1);
    doc.transact(() => line.set('text', 'First the page layout'), 'editor');
    await page.locator('[data-section-block="s0"]', { hasText: 'First the page layout' }).waitFor();
    await waitFor(async () => {
      const r = await page.evaluate(async (id) => (await fetch(`/api/vault?id=${encodeURIComponent(id)}`)).json(), ID);
      const stored = r.sidecar ? JSON.parse(r.sidecar) : null;
      return stored?.sections[0].entries.find((e) => e.id === 2)?.text === 'First the page layout';
    }, 'the edit is saved', 20000);

    // Stop: the participant sees the share ended.
    await card.locator('button', { hasText: 'Stop sharing' }).click();
    await card.locator('.app-chip', { hasText: 'Sharing stopped' }).waitFor();
    await waitFor(() => shared(doc).live === false && shared(doc).ended === true, 'the share ended in the document');
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } catch (err) {
    throw new Error(`${err.message}; program said: ${app.stderr().slice(-1500)}`);
  } finally {
    guest?.destroy();
    await app.stop();
    await fake.stop();
  }
}
