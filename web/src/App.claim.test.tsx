// One live meeting for the whole program, as two pages (the window and a browser tab) see it:
// the claim store against a program that keeps one claim, and what home, preparation and the
// reading view show and refuse while the other page runs a meeting.
import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { PlatformBridge } from './platform/bridge';
import { Store } from './platform/store';
import { flush } from './platform/testing/fakes';
import type { LiveClaimRequest, LiveMeetingRecord } from './platform/types';
import { StartDoor, AttachDoor } from './pages/home/Doors';
import type { LiveMeetingPort } from './session/controller/ports';
import { createServices } from './App';
import { AppContext, type AppServices } from './app/context';
import { LiveClaim } from './app/liveClaim';
import { AppNavigation } from './app/navigation';
import { PageHead } from './app/PageHead';
import { FakeController, storedDoc } from './app/testing/fakeController';

/** The program's side: one claim, renewed by its page, refused to every other. */
class Program {
  held: LiveMeetingRecord | null = null;
  reachable = true;
  calls: string[] = [];
  hold(where: 'window' | 'browser') {
    return async (page: string, m: LiveClaimRequest | null): Promise<LiveMeetingRecord | null | undefined> => {
      this.calls.push(`${page} ${m ? `claims ${m.session || '-'}` : 'lets go'}`);
      if (!this.reachable) return undefined;
      if (m && (!this.held || this.held.page === page)) this.held = { page, ...m, where };
      if (!m && this.held?.page === page) this.held = null;
      return this.held;
    };
  }
}

function fakeTimers() {
  const fns: Array<() => void> = [];
  return {
    fire: () => fns.forEach((f) => f()),
    setInterval: (fn: () => void) => fns.push(fn),
    clearInterval: () => undefined,
  };
}

function pageOf(program: Program, page: string, where: 'window' | 'browser') {
  const c = new FakeController();
  const timers = fakeTimers();
  const live = new LiveClaim({ page, facts: c.facts, hold: program.hold(where), timers });
  return { c, live, timers };
}

afterEach(cleanup);

describe('the live-meeting claim of a page', () => {
  it('lets one page run the meeting and shows it to the other until it ends', async () => {
    const program = new Program();
    const win = pageOf(program, 'win', 'window');
    const tab = pageOf(program, 'tab', 'browser');
    win.live.start();
    tab.live.start();
    await flush();
    expect([win.live.get().elsewhere, tab.live.get().elsewhere]).toEqual([null, null]);

    // The window begins a meeting: the claim goes out with the change, the tab reads it on its next renewal.
    expect(await win.live.take({ session: '', title: 'Standup', kind: 'local' })).toBeNull();
    win.c.patch({ phase: 'live', active: true, sessionId: 's-1', title: 'Standup' });
    await flush();
    expect(program.held).toEqual({ page: 'win', session: 's-1', title: 'Standup', kind: 'local', where: 'window' });
    tab.timers.fire();
    await flush();
    expect(tab.live.get().elsewhere).toEqual(program.held);
    expect(win.live.get().elsewhere).toBeNull();

    // The tab may not start its own, and is told of the window's.
    expect(await tab.live.take({ session: '', title: 'Second', kind: 'local' })).toEqual(program.held);
    // Its later renewals do not take the claim either.
    tab.timers.fire();
    await flush();
    expect(program.held?.page).toBe('win');

    // Nobody can tell (the program does not answer): what the page knew stays.
    program.reachable = false;
    tab.timers.fire();
    await flush();
    expect(tab.live.get().elsewhere?.page).toBe('win');
    program.reachable = true;

    // The window ends the meeting: the claim goes; the tab sees none and may start.
    win.c.patch({ phase: 'done', active: false });
    await flush();
    expect(program.held).toBeNull();
    tab.timers.fire();
    await flush();
    expect(tab.live.get().elsewhere).toBeNull();
    expect(await tab.live.take({ session: '', title: 'Second', kind: 'local' })).toBeNull();
    expect(program.held?.page).toBe('tab');
  });

  it('keeps a claim taken for a start until the meeting begins, and lets it go when the page leaves', async () => {
    const program = new Program();
    const p = pageOf(program, 'tab', 'browser');
    p.live.start();
    await flush();
    expect(await p.live.take({ session: '', title: 'Standup', kind: 'local' })).toBeNull();
    // A renewal between the claim and the begin keeps it.
    p.timers.fire();
    await flush();
    expect(program.held?.page).toBe('tab');
    p.c.patch({ phase: 'live', active: true, sessionId: 's-9', attach: { phase: 'attached' } as never });
    await flush();
    expect(program.held).toMatchObject({ session: 's-9', kind: 'attached' });
    p.live.leave();
    await flush();
    expect(program.held).toBeNull();
    expect(program.calls.at(-1)).toBe('tab lets go');
  });
});

describe('the session controller’s way to the claim', () => {
  // The controller is made before the claim (which follows the controller's facts): the port it
  // is handed must still reach the page's claim, or its quit and attaches would see no meeting.
  it('reads, reads again and claims through the page’s own claim', async () => {
    const program = new Program();
    const hold = program.hold('window');
    const bridge = { inDesktopShell: true, mode: 'desktop', liveHold: (page: string, m: LiveClaimRequest | null) => hold(page, m) } as unknown as PlatformBridge;
    let port: LiveMeetingPort | undefined;
    const s = createServices(bridge, {
      createController: (_b, live) => {
        port = live;
        return new FakeController();
      },
      stores: () => ({ speechModel: null as never, machine: null as never, updates: null as never, pluginDownload: new Store(null) }),
    });
    const tabs = { page: 'tab', session: 's-1', title: 'Standup', kind: 'local' as const, where: 'browser' as const };
    program.held = tabs;
    expect(port?.elsewhere()).toBeNull();
    await port?.refresh();
    expect(port?.elsewhere()).toEqual(tabs);
    expect(s.live?.get().elsewhere).toEqual(tabs);
    expect(await port?.take({ session: '', title: 'Sync', kind: 'attached' })).toEqual(tabs);
    program.held = null;
    expect(await port?.take({ session: '', title: 'Sync', kind: 'attached' })).toBeNull();
    expect(program.held).toMatchObject({ page: s.live?.page, title: 'Sync', kind: 'attached' });
  });
});

function withApp(node: React.ReactNode, c: FakeController, elsewhere: LiveMeetingRecord | null, opts: { inWindow: boolean; shown?: string[] } = { inWindow: true }) {
  const state = new Store({ elsewhere });
  const live = { get: state.get, subscribe: state.subscribe, take: async () => elsewhere } as unknown as LiveClaim;
  const shown = opts.shown ?? [];
  const s = {
    bridge: {
      inDesktopShell: opts.inWindow,
      mode: opts.inWindow ? 'desktop' : 'browser',
      openUrl: async () => {},
      serviceTrustAskInView: async () => void shown.push('window'),
    } as unknown as PlatformBridge,
    controller: c,
    navigation: new AppNavigation(c, null, '#/', () => elsewhere),
    speechModel: new Store({ status: null, error: null }) as never,
    machine: null as never,
    updates: null as never,
    pluginDownload: new Store(null),
    live,
    parts: {},
  } as AppServices;
  return { ...render(<AppContext.Provider value={s}>{node}</AppContext.Provider>), s };
}

const inWindow: LiveMeetingRecord = { page: 'w', session: 's-1', title: 'Standup', kind: 'local', where: 'window' };
const inTab: LiveMeetingRecord = { page: 't', session: 's-1', title: '', kind: 'local', where: 'browser' };

describe('pages while another page runs the meeting', () => {
  const homeCases = [
    {
      name: 'a tab sees the window’s meeting and can bring the window forward',
      rec: inWindow,
      inWindow: false,
      start: 'The meeting “Standup” is live in the Ossler window. End it there before you start another meeting.',
      attach: 'The meeting “Standup” is live in the Ossler window. End it there before you attach to another meeting.',
      window: true,
    },
    {
      name: 'the window sees a tab’s meeting (without a title: "Meeting")',
      rec: inTab,
      inWindow: true,
      start: 'The meeting “Meeting” is live in a browser tab. End it there before you start another meeting.',
      attach: 'The meeting “Meeting” is live in a browser tab. End it there before you attach to another meeting.',
      window: false,
    },
    {
      name: 'another tab sees a tab’s meeting',
      rec: inTab,
      inWindow: false,
      start: 'The meeting “Meeting” is live in another browser tab. End it there before you start another meeting.',
      attach: 'The meeting “Meeting” is live in another browser tab. End it there before you attach to another meeting.',
      window: false,
    },
  ];
  for (const k of homeCases) {
    it(`home: ${k.name}`, async () => {
      const c = new FakeController();
      const shown: string[] = [];
      withApp(
        <>
          <StartDoor onNew={() => c.calls.push('onNew')} onReturn={() => {}} />
          <AttachDoor />
        </>,
        c,
        k.rec,
        { inWindow: k.inWindow, shown },
      );
      expect(screen.getByTestId('live-elsewhere').textContent).toBe(k.start);
      expect(screen.getByText(k.attach)).toBeTruthy();
      expect((screen.getByTestId('record-locally') as HTMLButtonElement).disabled).toBe(true);
      expect(screen.queryByRole('textbox')).toBeNull();
      const show = screen.queryByTestId('show-live-window');
      expect(!!show).toBe(k.window);
      if (show) {
        fireEvent.click(show);
        await flush();
        expect(shown).toEqual(['window']);
      }
    });
  }

  it('the new-meeting move is refused', () => {
    const c = new FakeController();
    const nav = new AppNavigation(c, null, '#/', () => inWindow);
    expect(nav.newMeeting()).toBe(false);
    expect(c.calls).not.toContain('new');
  });

  it('preparation: Start is refused when the claim is taken, and begins when it is granted', async () => {
    for (const [rec, begins] of [
      [inWindow, false],
      [null, true],
    ] as const) {
      cleanup();
      const c = new FakeController();
      c.patch({ phase: 'prep', title: 'Planning' });
      withApp(<PageHead page="session" />, c, rec);
      const start = screen.getByTestId('prep-start') as HTMLButtonElement;
      expect(start.disabled).toBe(!begins);
      if (rec) expect(screen.getByTestId('live-elsewhere').textContent).toContain('End it there before you start another meeting.');
      // A click that comes anyway (the claim was taken meanwhile) does not begin.
      start.disabled = false;
      await act(async () => {
        fireEvent.click(start);
        await flush();
      });
      expect(c.calls.includes('begin')).toBe(begins);
    }
  });

  const readingCases = [
    { name: 'the meeting itself', doc: storedDoc('s-1', { phase: 'live' as const }), sub: 'This meeting is live in the Ossler window. You can read it here and continue it there.', blocked: true },
    {
      name: 'another meeting that did not end',
      doc: storedDoc('s-7', { phase: 'live' as const }),
      sub: 'You can read this session. The meeting “Standup” is live in the Ossler window. End it there before you continue it.',
      blocked: true,
    },
    { name: 'an ended session stays editable', doc: storedDoc('s-8'), sub: 'You can read this session. Select Edit to change it.', blocked: false },
  ];
  for (const k of readingCases) {
    it(`reading view: ${k.name}`, () => {
      const c = new FakeController();
      const { s } = withApp(<PageHead page="reading" />, c, inWindow, { inWindow: false });
      act(() => s.navigation.view.set({ ...s.navigation.view.get(), reading: k.doc }));
      expect(screen.getByTestId('head-reading').querySelector('.app-sub')?.textContent).toBe(k.sub);
      expect((screen.getByTestId('reading-edit') as HTMLButtonElement).disabled).toBe(k.blocked);
    });
  }
});
