// Attaching to an online meeting against the real program: ossler-desktop with a tiny
// synthetic speech model and the fake gateway as its meeting service; Chromium opens the
// browser view, the listen-only media module is replaced by a fake room whose one voice
// speaks in bursts, and the meeting's lines go through the program's transcription to
// the gateway, come back as the meeting's copy and end in the vault.
import { startFakeGateway } from '../../../tests/fakes/gateway/gateway.mjs';
import { startProgram, waitFor } from './program.mjs';
import { check, sidecarOf } from './speech.mjs';

export const name = 'online meeting: attach to the fake gateway; lines of a fake room, consent, regain after 4000 and the end at 4403 against the real program';

/** The media module as the page loads it, standing in for the media rooms: voice "p1", 2 s bursts and 2 s pauses. */
const FAKE_MEDIA = `
export function createListenMedia() {
  const audio = new Set();
  const events = new Set();
  let timer = null;
  return {
    async connect(c) {
      if (c.provider !== 'livekit') throw new Error('unexpected credential ' + c.provider);
      let n = 0;
      const rate = 48000, len = 4800;
      timer = setInterval(() => {
        const a = new Float32Array(len);
        if (n % 40 < 20) for (let i = 0; i < len; i++) {
          const t = (n * len + i) / rate;
          a[i] = 0.35 * (0.6 * Math.sin(2 * Math.PI * 180 * t) + 0.3 * Math.sin(2 * Math.PI * 360 * t));
        }
        n++;
        for (const cb of audio) cb('p1', a, rate);
      }, 100);
    },
    disconnect() { clearInterval(timer); timer = null; },
    onAudio(cb) { audio.add(cb); return () => audio.delete(cb); },
    onMediaEvent(cb) { events.add(cb); return () => events.delete(cb); },
  };
}
`;

const roomLines = (doc) => (doc?.sections ?? []).flatMap((s) => s.entries).filter((e) => e.src === 'room');

export async function run(page) {
  const gw = await startFakeGateway();
  const meeting = gw.meeting('check-meeting');
  const start = Date.now() - 5000;
  meeting.push(
    { type: 'session.created', payload: { title: 'Attach check', startedAtEpochMs: start, path: { elements: [{ id: 'e1', sectionId: 's1', title: 'Opening' }] } } },
    { type: 'participant.joined', payload: { participant: { id: 'p1', kind: 'human', name: 'Ada', consent: { transcribe: true } } } },
    { type: 'phase.changed', payload: { phase: 'live', startedAtEpochMs: start } },
  );
  let app = null;
  try {
    app = await startProgram({ name: 'attach', model: 'tiny.gguf', env: { TAVELLE_OSSLER_SERVICE_URL: gw.base } });
    const { vault, link } = app;
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    let mediaServed = 0;
    await page.route(/\/assets\/listen-[^/]*\.js$/, (route) => {
      mediaServed++;
      return route.fulfill({ contentType: 'text/javascript', body: FAKE_MEDIA });
    });
    await page.context().addCookies([{ name: 'tavelle-locale', value: 'en', url: new URL(link).origin }]);
    await page.goto(link);
    await page.waitForSelector('[data-testid="app-root"]');
    await page.waitForSelector('[data-testid="status-chip"]:has-text("ready")', { timeout: 20000 });

    // The invite link on the home door; the trust question when the service is new.
    await page.fill('[data-testid="attach-door"] input[type="url"]', 'https://rooms.example/room/check-meeting');
    await page.click('[data-testid="attach-door"] button[type="submit"]');
    const asked = page.locator('[role="alertdialog"] button', { hasText: 'Connect' });
    await Promise.race([
      asked.click({ timeout: 15000 }).catch(() => undefined),
      page.waitForSelector('[data-testid="attached-card"]', { timeout: 15000 }),
    ]);
    await page.waitForSelector('[data-testid="attached-card"]:has-text("Attached to the meeting")', { timeout: 20000 }).catch(async (err) => {
      const door = await page.textContent('[data-testid="app-root"]').catch(() => '');
      throw new Error(`${err.message}; the page says: ${door.slice(0, 600)}; program said: ${app.stderr().slice(-1500)}`);
    });
    check(mediaServed === 1, `the media module was loaded once: ${mediaServed}`);
    check(meeting.manifests.length === 1 && meeting.manifests[0].signed && meeting.proofs[0] === true, 'the gateway verified the manifest and the proof');

    // Lines of the fake room: posted to the meeting, back as its copy, in the live sidecar.
    await waitFor(() => meeting.appended.length >= 1, 'a line posted to the meeting', 60000).catch((err) => {
      throw new Error(`${err.message} (notices: ${JSON.stringify(meeting.hearings)}; program said: ${app.stderr().slice(-1500)})`);
    });
    check(meeting.appended.every((a) => a.speakerId === 'p1' && typeof a.text === 'string' && a.text.trim() !== ''), `posted lines: ${JSON.stringify(meeting.appended)}`);
    const live = await waitFor(async () => {
      const doc = await sidecarOf(vault);
      return doc && roomLines(doc).length >= 1 ? doc : null;
    }, 'the meeting line in the live sidecar', 30000);
    check(roomLines(live)[0].text === meeting.appended[0].text && roomLines(live)[0].speakerId === 'p1', `stored line: ${JSON.stringify(roomLines(live)[0])}`);
    check(live.speakers.some((s) => s.id === 'p1' && s.name === 'Ada'), 'the participant is a speaker');

    // Consent withdrawn: the voice is dropped, and the page says so.
    meeting.push({ type: 'consent.changed', payload: { participantId: 'p1', consent: { transcribe: false } } });
    await page.waitForSelector('[data-testid="attached-card"]:has-text("dropped audio from Ada")', { timeout: 15000 });
    const heldAt = meeting.appended.length;
    await new Promise((r) => setTimeout(r, 5000));
    check(meeting.appended.length === heldAt, `no line after the withdrawal: ${meeting.appended.length - heldAt}`);
    meeting.push({ type: 'consent.changed', payload: { participantId: 'p1', consent: { transcribe: true } } });

    // The gateway closes with 4000: the program connects again from its cursor.
    const cursor = meeting.events.at(-1).id;
    meeting.close(4000, 'restart');
    await page.waitForSelector('[data-testid="attached-card"]:has-text("connected to the meeting again")', { timeout: 20000 });
    check(meeting.manifests.length === 2 && meeting.manifests[1].signed && meeting.manifests[1].since === cursor, `proposed again from the cursor: ${JSON.stringify(meeting.manifests.map((m) => m.since))} vs ${cursor}`);
    await waitFor(() => meeting.appended.length > heldAt, 'a line after the regain', 60000);

    // Ejected (4403): the attach ends for good and the session is stored as ended.
    meeting.close(4403, 'spam');
    await page.waitForSelector('[data-testid="ended-card"]:has-text("ejected by the host or a moderator (spam)")', { timeout: 20000 });
    const ended = await waitFor(async () => {
      const doc = await sidecarOf(vault);
      return doc && doc.phase === 'done' ? doc : null;
    }, 'the ended session in the vault', 30000);
    check(roomLines(ended).length >= 2 && ended.title === 'Attach check', `ended session: ${JSON.stringify({ title: ended.title, lines: roomLines(ended).length })}`);
    await new Promise((r) => setTimeout(r, 1500));
    check(meeting.manifests.length === 2, 'no new connection after 4403');
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } finally {
    await app?.stop();
    await gw.stop();
  }
}
