import { describe, expect, it } from 'vitest';
import { Store } from './platform/store';
import type { PlatformBridge } from './platform/bridge';
import { menubarAct, shortcutAct } from './App';
import type { AppServices } from './app/context';
import type { PluginDownload, UpdateSource } from './session/controller/app';
import { AppNavigation } from './app/navigation';
import type { Page } from './app/navigator';
import { FakeController } from './app/testing/fakeController';
import type { Shortcut } from './app/shortcuts';

function services(page: Page, facts: Parameters<FakeController['patch']>[0] = {}) {
  const controller = new FakeController();
  controller.patch(facts);
  const navigation = new AppNavigation(controller, null, '#/');
  navigation.view.set({ ...navigation.get(), nav: { ...navigation.get().nav, page } });
  const restarts: string[] = [];
  const updates = {
    get: () => null,
    subscribe: () => () => {},
    refresh: async () => {},
    restart: async (prepare: () => Promise<string | null>) => {
      restarts.push(String(await prepare()));
      return null;
    },
  } as UpdateSource;
  const s = {
    bridge: {} as PlatformBridge,
    controller,
    navigation,
    updates,
    speechModel: null as never,
    machine: null as never,
    pluginDownload: new Store<PluginDownload | null>(null),
    parts: {},
  } as AppServices;
  return { s, controller, navigation, restarts };
}

describe('keyboard shortcuts in context', () => {
  const cases: Array<{ name: string; page: Page; facts?: Parameters<FakeController['patch']>[0]; key: Shortcut; applies: boolean; after?: Page }> = [
    { name: 'settings from home', page: 'home', key: { kind: 'settings' }, applies: true, after: 'settings' },
    { name: 'settings while shown', page: 'settings', key: { kind: 'settings' }, applies: false },
    { name: 'the tab of the page shown', page: 'sessions', key: { kind: 'tab', tab: '/sessions' }, applies: false },
    { name: 'another tab', page: 'sessions', key: { kind: 'tab', tab: '/' }, applies: true, after: 'home' },
    { name: 'the sessions tab from an ended session', page: 'session', facts: { phase: 'done', sessionId: 'a' }, key: { kind: 'tab', tab: '/sessions' }, applies: true, after: 'sessions' },
    { name: 'a new meeting', page: 'home', key: { kind: 'new' }, applies: true, after: 'session' },
    { name: 'no new meeting while a session is active', page: 'home', facts: { phase: 'live', active: true }, key: { kind: 'new' }, applies: false },
    { name: 'a new meeting during preparation returns to it', page: 'sessions', facts: { phase: 'prep' }, key: { kind: 'new' }, applies: true, after: 'session' },
    { name: 'nothing when the preparation is shown', page: 'session', facts: { phase: 'prep' }, key: { kind: 'new' }, applies: false },
  ];
  it.each(cases)('$name', ({ page, facts, key, applies, after }) => {
    const { s, navigation } = services(page, facts);
    const act = shortcutAct(s, key);
    expect(act !== null).toBe(applies);
    act?.();
    if (after) expect(navigation.page()).toBe(after);
  });
});

describe('menu-bar acts', () => {
  it('close asks the controller to close the window', () => {
    const { s, controller } = services('home');
    menubarAct(s, 'close');
    expect(controller.calls).toEqual(['closeWindow']);
  });

  it('show and stop bring an active session forward; stop ends it', () => {
    const { s, controller, navigation } = services('sessions', { phase: 'live', active: true, sessionId: 'a' });
    menubarAct(s, 'show');
    expect(navigation.page()).toBe('session');
    navigation.move('/sessions');
    menubarAct(s, 'stop');
    expect(navigation.page()).toBe('session');
    expect(controller.calls).toContain('endMeeting');
  });

  it('show and stop do nothing without an active session', () => {
    const { s, controller, navigation } = services('sessions');
    menubarAct(s, 'show');
    menubarAct(s, 'stop');
    expect(navigation.page()).toBe('sessions');
    expect(controller.calls).toEqual([]);
  });

  it('restart goes through the restart gate', async () => {
    const { s, restarts } = services('home');
    menubarAct(s, 'restart');
    await Promise.resolve();
    await Promise.resolve();
    expect(restarts).toEqual(['null']);
  });
});
