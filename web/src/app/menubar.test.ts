import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlatformBridge } from '../platform/bridge';
import { FakeServer, FakeShell, FakeTimers, fakeDeps, flush } from '../platform/testing/fakes';
import type { AttachState, MenubarNow } from '../session/controller/app';
import { buildSnapshot, MenubarSync, pageId, type Snapshot, type SnapshotFacts, type SnapshotInput } from './menubar';

const attachOf = (a: Pick<AttachState, 'phase'> & Partial<AttachState>): AttachState => ({ recording: false, notices: [], ...a });

const quiet: MenubarNow = { reopenWait: false, reopenTitle: '', attachSession: null, heard: [], lastLineAt: null, speaking: false };
const facts: SnapshotFacts = {
  active: false,
  phase: 'home',
  attach: null,
  listening: false,
  summarizing: [],
  title: 'Standup',
  sections: [
    { id: 's0', title: 'Check-in', entries: [] },
    { id: 's1', title: 'Discussion', entries: [] },
  ],
  currentSection: 's1',
  saveFailures: [],
  engine: { ready: true },
  sessionId: 'sess-1',
};
const input = (f: Partial<SnapshotFacts> = {}, now: Partial<MenubarNow> = {}, more: Partial<SnapshotInput> = {}): SnapshotInput => ({
  facts: { ...facts, ...f },
  now: { ...quiet, ...now },
  locale: 'en',
  update: null,
  restartBlock: null,
  ...more,
});
// 2026-03-02 14:07 local time
const lineAt = new Date(2026, 2, 2, 14, 7, 30).getTime();

describe('menubar snapshot', () => {
  const cases: Array<{ name: string; in: SnapshotInput; want: Record<string, unknown>; absent?: string[] }> = [
    {
      name: 'idle: nothing but the locale',
      in: input(),
      want: { active: false, session: 'none', listening: false, summarizing: false, title: '', heard: [], speaking: false, canStop: false, locale: 'en' },
      absent: ['hearing', 'waiting', 'error', 'section', 'lastLine', 'restart'],
    },
    {
      name: 'a local meeting shows its details',
      in: input({ active: true, phase: 'live', listening: true }, { heard: ['Ana', 'Ben'], lastLineAt: lineAt, speaking: true }),
      want: { active: true, session: 'local', listening: true, title: 'Standup', section: 'Discussion', heard: ['Ana', 'Ben'], lastLine: '02:07 PM', speaking: true, canStop: true },
    },
    {
      name: 'a paused local meeting is not speaking',
      in: input({ active: true, phase: 'live', listening: false }, { speaking: true }),
      want: { session: 'local', listening: false, speaking: false, canStop: true },
    },
    {
      name: 'an ended session is no meeting',
      in: input({ phase: 'done' }, { heard: ['Ana'] }),
      want: { session: 'none', title: '', heard: [], canStop: false },
      absent: ['section'],
    },
    {
      name: 'admission pending',
      in: input({ active: true, phase: 'live', attach: attachOf({ phase: 'pending' }) }, { attachSession: 'sess-1' }),
      want: { session: 'attached', listening: false, waiting: 'Waiting for the host or a moderator', title: 'Standup' },
      absent: ['hearing'],
    },
    {
      name: 'connecting',
      in: input({ active: true, attach: attachOf({ phase: 'connecting' }) }),
      want: { session: 'attached', waiting: 'Connects to the meeting', title: '' },
    },
    {
      name: 'attached without a hearing state',
      in: input({ active: true, phase: 'live', attach: attachOf({ phase: 'attached' }) }, { attachSession: 'sess-1' }),
      want: { session: 'attached', waiting: 'Connects to the meeting', listening: false },
      absent: ['hearing'],
    },
    {
      name: 'attached and hearing',
      in: input({ active: true, phase: 'live', attach: attachOf({ phase: 'attached', hearing: 'listening' }) }, { attachSession: 'sess-1', speaking: true }),
      want: { session: 'attached', hearing: 'listening', listening: true, speaking: true, title: 'Standup', section: 'Discussion' },
      absent: ['waiting'],
    },
    {
      name: 'attached for another session hides the details',
      in: input({ active: true, phase: 'live', attach: attachOf({ phase: 'attached', hearing: 'reconnecting' }) }, { attachSession: 'other', heard: ['Ana'] }),
      want: { session: 'attached', hearing: 'reconnecting', listening: false, title: '', heard: [] },
      absent: ['section'],
    },
    {
      name: 'waiting for an adjourned meeting',
      in: input({ phase: 'done' }, { reopenWait: true, reopenTitle: 'Board', heard: [] }),
      want: { session: 'attached', waiting: 'The meeting is unfinished. When it continues, the Ossler asks to join again, and the host or a moderator admits it.', title: 'Board' },
    },
    {
      name: 'a failed save comes first',
      in: input({ active: true, phase: 'live', engine: { ready: false, hint: 'No model.' }, saveFailures: [{ id: 'a', title: 'Retro', error: 'Disk full.' }, { id: 'b', title: 'X', error: 'Y' }] }),
      want: { error: '“Retro” is not saved: Disk full.' },
    },
    {
      name: 'an engine that is not ready while active',
      in: input({ active: true, phase: 'live', engine: { ready: false, hint: 'No model.' } }),
      want: { error: 'No model.' },
    },
    {
      name: 'an engine without a hint',
      in: input({ active: true, phase: 'live', engine: { ready: false } }),
      want: { error: 'Ossler engine not reachable.' },
    },
    {
      name: 'an engine that is not ready while idle says nothing',
      in: input({ engine: { ready: false, hint: 'No model.' } }),
      want: {},
      absent: ['error'],
    },
    {
      name: 'summaries running',
      in: input({ summarizing: ['s1'] }),
      want: { summarizing: true },
    },
    {
      name: 'a ready update offers a restart',
      in: input({}, {}, { update: { state: 'ready', current: '1.0.0', next: '1.1.0' } }),
      want: { restart: '1.1.0' },
    },
    {
      name: 'an installed update offers a restart',
      in: input({}, {}, { update: { state: 'installed', current: '1.0.0', next: '1.1.0' } }),
      want: { restart: '1.1.0' },
    },
    {
      name: 'no restart while a session is active',
      in: input({ active: true, phase: 'live' }, {}, { update: { state: 'ready', current: '1.0.0', next: '1.1.0' } }),
      want: {},
      absent: ['restart'],
    },
    {
      name: 'no restart while the gate blocks',
      in: input({}, {}, { update: { state: 'ready', current: '1.0.0', next: '1.1.0' }, restartBlock: 'A session is not saved.' }),
      want: {},
      absent: ['restart'],
    },
    {
      name: 'no restart without a next version or while downloading',
      in: input({}, {}, { update: { state: 'downloading', current: '1.0.0', next: '1.1.0' } }),
      want: {},
      absent: ['restart'],
    },
    {
      name: 'German',
      in: input({ active: true, phase: 'live' }, { lastLineAt: lineAt }, { locale: 'de-x-sie' }),
      want: { locale: 'de-x-sie', lastLine: '14:07' },
    },
  ];

  it.each(cases)('$name', (c) => {
    const s = buildSnapshot(c.in) as unknown as Record<string, unknown>;
    expect(s).toMatchObject(c.want);
    for (const k of c.absent ?? []) expect(s, k).not.toHaveProperty(k);
  });

  it('writes the fields in their fixed order', () => {
    const s = buildSnapshot(
      input(
        { active: false, phase: 'done', attach: attachOf({ phase: 'attached', hearing: 'listening' }), saveFailures: [{ id: 'a', title: '', error: 'e' }] },
        { attachSession: 'sess-1', lastLineAt: lineAt },
        { update: { state: 'ready', current: '1', next: '2' } },
      ),
    );
    expect(Object.keys(s)).toEqual(['active', 'session', 'listening', 'hearing', 'error', 'summarizing', 'title', 'section', 'heard', 'lastLine', 'speaking', 'canStop', 'locale', 'restart']);
    expect(s.error).toBe('“Meeting” is not saved: e');
  });
});

describe('menubar sync', () => {
  function rig(first: SnapshotInput) {
    let now = first;
    const sent: Snapshot[] = [];
    const timers = new FakeTimers();
    const sync = new MenubarSync({ read: () => now, send: (s) => void sent.push(s), timers, page: 'pg1' });
    return { sync, sent, timers, set: (next: SnapshotInput) => (now = next) };
  }

  it('sends a changed snapshot with a sequence rising by one, an equal one never', async () => {
    const r = rig(input());
    r.sync.start();
    r.timers.tick();
    r.timers.tick();
    await flush();
    expect(r.sent.map((s) => s.seq)).toEqual([1]);
    r.set(input({ active: true, phase: 'live' }));
    r.timers.tick();
    r.timers.tick();
    r.set(input({ active: true, phase: 'live', listening: true }));
    expect(r.sync.check()).toBe(true);
    expect(r.sync.check()).toBe(false);
    await flush();
    expect(r.sent.map((s) => [s.seq, s.page, s.session, s.listening])).toEqual([
      [1, 'pg1', 'none', false],
      [2, 'pg1', 'local', false],
      [3, 'pg1', 'local', true],
    ]);
  });

  it('keeps one snapshot on its way; a newer one waiting replaces an older one', async () => {
    let release: () => void = () => {};
    const sent: number[] = [];
    let now = input();
    const sync = new MenubarSync({
      read: () => now,
      send: (s) => {
        sent.push(s.seq);
        return new Promise<void>((ok) => (release = ok));
      },
      timers: new FakeTimers(),
    });
    sync.check();
    await flush();
    now = input({ summarizing: ['a'] });
    sync.check();
    now = input({ summarizing: [] , title: 'x', phase: 'live', active: true });
    sync.check();
    await flush();
    expect(sent).toEqual([1]);
    release();
    await flush();
    expect(sent).toEqual([1, 3]);
  });

  it('a failing send does not stop later ones', async () => {
    let now = input();
    const sent: number[] = [];
    const sync = new MenubarSync({
      read: () => now,
      send: (s) => {
        sent.push(s.seq);
        if (s.seq === 1) throw new Error('gone');
      },
      timers: new FakeTimers(),
    });
    sync.check();
    await flush();
    now = input({ summarizing: ['a'] });
    sync.check();
    await flush();
    expect(sent).toEqual([1, 2]);
  });

  it('stops its timer', () => {
    const r = rig(input());
    r.sync.start();
    expect(r.timers.active.size).toBe(1);
    r.sync.stop();
    expect(r.timers.active.size).toBe(0);
  });

  it('names the page with a base-36 identifier', () => {
    expect(pageId()).toMatch(/^[0-9a-z]{12}$/);
    expect(pageId()).not.toBe(pageId());
  });

  describe('with a program that fails to take a snapshot once', () => {
    const modes = [
      {
        name: 'in the window',
        rig: () => {
          const shell = new FakeShell();
          let failing = true;
          const taken: number[] = [];
          shell.on('menubar_set', (args: Record<string, unknown>) => {
            if (failing) throw 'busy';
            taken.push((args as { snapshot: Snapshot }).snapshot.seq);
            return null;
          });
          const bridge = createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
          return { bridge, taken: () => taken, heal: () => (failing = false) };
        },
      },
      {
        name: 'in the window on a foreign origin',
        rig: () => {
          const server = new FakeServer().on('POST /api/menubar', { status: 500, json: { error: 'busy' } });
          const bridge = createPlatformBridge(fakeDeps('hosted', null, server));
          const taken = () =>
            server.calls.filter((c) => c.method === 'POST' && c.path === '/api/menubar').slice(1).map((c) => (c.body as Snapshot).seq);
          return { bridge, taken, heal: () => void server.on('POST /api/menubar', { json: { ok: true } }) };
        },
      },
    ];
    it.each(modes)('$name sends the unchanged snapshot again at the next tick', async ({ rig }) => {
      const r = rig();
      const timers = new FakeTimers();
      const now = input({ active: true, phase: 'live', listening: true });
      const sync = new MenubarSync({ read: () => now, send: (s) => r.bridge.menubarSet({ ...s }), timers });
      sync.start();
      await flush();
      r.heal();
      timers.tick();
      await flush();
      expect(r.taken()).toHaveLength(1);
      timers.tick();
      await flush();
      expect(r.taken()).toHaveLength(1);
    });
  });

  describe('in the window on a foreign origin, with a program that takes a snapshot and never answers it', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it('gives that snapshot up, so the next one still goes out', async () => {
      vi.useFakeTimers();
      const server = new FakeServer().on('POST /api/menubar', { json: { ok: true } });
      const bridge = createPlatformBridge(fakeDeps('hosted', null, server, new FakeTimers()));
      let now = input();
      const sync = new MenubarSync({ read: () => now, send: (s) => bridge.menubarSet({ ...s }), timers: new FakeTimers() });
      server.hangs = true;
      sync.check();
      await vi.advanceTimersByTimeAsync(60_000);
      server.hangs = false;
      now = input({ active: true, phase: 'live' });
      sync.check();
      await vi.advanceTimersByTimeAsync(1_000);
      const posted = server.calls.filter((c) => c.method === 'POST' && c.path === '/api/menubar').map((c) => (c.body as Snapshot).seq);
      expect(posted).toEqual([1, 2]);
    });
  });
});
