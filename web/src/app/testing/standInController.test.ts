import { describe, expect, it } from 'vitest';
import { createPlatformBridge } from '../../platform/bridge';
import { FakeServer, fakeDeps, flush } from '../../platform/testing/fakes';
import { askHost } from '../../kit/ask';
import { storedDoc } from './fakeController';
import { StandInController } from './standInController';

function rig(saveStatus = 200, mode: 'browser' | 'hosted' = 'browser', panel = false) {
  const saved: Array<Record<string, unknown>> = [];
  const server = new FakeServer()
    .on('GET /api/menubar', { json: { ok: true, acts: { show: 0, stop: 0, restart: 0, close: 0 }, shown: panel } })
    .on('POST /api/menubar/hide', { json: { ok: true } })
    .on('GET /api/transcribe', { json: { ready: true, model: '/m/tiny.gguf' } })
    .on('GET /api/vault?path=1', { json: { path: '/vault' } })
    .on('GET /api/vault', (call) => {
      const id = new URLSearchParams(call.path.split('?')[1]).get('id');
      const doc = id === 'u' ? storedDoc('u', { phase: 'live' }) : id === 'd' ? storedDoc('d') : null;
      return { json: { md: null, sidecar: doc ? JSON.stringify(doc) : null } };
    })
    .on('PUT /api/vault', (call) => {
      saved.push(call.body as Record<string, unknown>);
      return saveStatus === 200 ? { json: { ok: true } } : { status: saveStatus, json: { error: 'The disk is full.' } };
    });
  const bridge = createPlatformBridge(fakeDeps(mode, null, server));
  const c = new StandInController(bridge, () => new Date('2026-03-02T10:00:00Z'));
  return { c, saved, server };
}

describe('stand-in session controller', () => {
  it('prepares, begins and ends a meeting, saving it live and then done', async () => {
    const { c, saved } = rig();
    await flush();
    expect(c.facts.get()).toMatchObject({ engine: { ready: true }, vaultDir: '/vault' });
    expect(c.newMeeting()).toBe(true);
    c.setTitle('  ');
    c.begin();
    expect(c.facts.get()).toMatchObject({ phase: 'live', active: true, title: 'Meeting' });
    expect(c.facts.get().sessionId).toMatch(/^2026-03-02-meeting-[0-9a-z]{4}$/);
    expect(c.newMeeting()).toBe(false);
    await c.endMeeting();
    expect(saved.map((s) => JSON.parse(String(s.sidecar)).phase)).toEqual(['live', 'done']);
    expect(c.facts.get()).toMatchObject({ phase: 'done', active: false });
    expect(c.facts.get().folderBlock).toContain('Close the session');
    c.closeSession();
    expect(c.facts.get()).toMatchObject({ phase: 'home', sessionId: null, folderBlock: null });
  });

  it('a failed save is kept, reported and retried', async () => {
    const { c } = rig(507);
    c.newMeeting();
    c.begin();
    await flush();
    expect(c.facts.get().saveFailures).toEqual([{ id: c.facts.get().sessionId, title: 'Meeting', error: 'The disk is full.' }]);
    expect(c.restartGate.block).toBe('A meeting is active. End it before you restart the Ossler.');
    await c.endMeeting();
    expect(c.restartGate.block).toBe('A session is not saved. Save it again before you restart the Ossler.');
    expect((await c.readSession(c.facts.get().sessionId!))?.phase).toBe('done');
  });

  it('opens an ended session for editing and one that did not end as live', async () => {
    const { c } = rig();
    expect(await c.openSession('d')).toBe(true);
    expect(c.facts.get()).toMatchObject({ phase: 'done', active: false, sessionId: 'd', title: 'Title d' });
    c.closeSession();
    expect(await c.openSession('u', () => false)).toBe(false);
    expect(await c.openSession('missing')).toBe(false);
    expect(await c.openSession('u')).toBe(true);
    expect(c.facts.get()).toMatchObject({ phase: 'live', active: true });
    expect(await c.openSession('d')).toBe(false);
    expect(await c.openSession('u')).toBe(true);
  });

  it('keeps every stored field when it saves an opened session', async () => {
    const { c, saved } = rig();
    await c.openSession('u');
    await c.endMeeting();
    const stored = JSON.parse(String(saved[0].sidecar));
    expect(stored).toMatchObject({ id: 'u', phase: 'done', createdAt: '2026-01-05T09:00:00.000Z', elapsed: 600, mode: 'room' });
    expect(stored.sections[0].entries[0].text).toBe('Hello there');
  });

  // The window hides to the panel only while a panel shows the menubar item.
  it.each([
    [true, ['quit', 'keep'], 1],
    [false, ['quit', 'stay'], 0],
  ] as const)('closing the window with a panel %s offers %j', async (panel, choices, hides) => {
    const { c, server } = rig(200, 'hosted', panel);
    const closed = c.closeWindow();
    await flush();
    const asked = askHost.store.get();
    expect(asked?.choices.map((o) => o.choice)).toEqual([...choices]);
    askHost.answer(choices[1]);
    await closed;
    expect(server.calls.filter((call) => call.method === 'POST' && call.path === '/api/menubar/hide')).toHaveLength(hides);
  });
});
