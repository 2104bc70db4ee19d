import { describe, expect, it } from 'vitest';
import { flush } from '../platform/testing/fakes';
import { AppNavigation, decideOpen } from './navigation';
import { HashRouter, type HistoryLike } from './router';
import { FakeController, storedDoc } from './testing/fakeController';

/** A browser history whose steps report back like popstate does. */
class StepHistory implements HistoryLike {
  list: Array<{ state: unknown; url: string }> = [{ state: null, url: '' }];
  at = 0;
  onPop: (state: unknown, url: string) => void = () => {};
  get state() {
    return this.list[this.at].state;
  }
  get url() {
    return this.list[this.at].url;
  }
  pushState(state: unknown, _u: string, url: string) {
    this.list.splice(this.at + 1, this.list.length, { state, url });
    this.at += 1;
  }
  replaceState(state: unknown, _u: string, url: string) {
    this.list[this.at] = { state, url };
  }
  back() {
    if (this.at === 0) return;
    this.at -= 1;
    this.onPop(this.state, this.url);
  }
  forward() {
    if (this.at >= this.list.length - 1) return;
    this.at += 1;
    this.onPop(this.state, this.url);
  }
  urls() {
    return this.list.map((e) => e.url);
  }
}

function rig(startHash = '#/sessions', stored: ReturnType<typeof storedDoc>[] = []) {
  const c = new FakeController();
  for (const doc of stored) c.stored.set(doc.id, doc);
  const h = new StepHistory();
  const nav = new AppNavigation(c, new HashRouter(h), startHash);
  h.onPop = (state, url) => nav.popped(state, url);
  c.facts.subscribe(() => nav.sync());
  return { c, h, nav };
}

describe('what opening a stored session does', () => {
  it.each([
    ['the active session returns to it', 'a', 'live', { active: true, sessionId: 'a' }, 'return'],
    ['another session while one is active is read', 'b', 'done', { active: true, sessionId: 'a' }, 'read'],
    ['a meeting that did not end is read', 'b', 'live', { active: false, sessionId: null }, 'read'],
    ['an ended meeting opens for editing', 'b', 'done', { active: false, sessionId: 'a' }, 'open'],
  ] as const)('%s', (_n, id, phase, facts, want) => {
    expect(decideOpen(id, { phase }, facts)).toBe(want);
  });
});

describe('opening stored sessions', () => {
  it('drops the answer for the first of two quick opens', async () => {
    const { c, nav } = rig();
    c.stored.set('a', storedDoc('a'));
    c.stored.set('b', storedDoc('b'));
    c.holdReads = true;
    const first = nav.openStored('a');
    const second = nav.openStored('b');
    c.release('b');
    await second;
    c.release('a');
    await first;
    expect(c.calls.filter((x) => x.startsWith('open'))).toEqual(['open b']);
    expect(c.facts.get().sessionId).toBe('b');
    expect(nav.get().nav.page).toBe('session');
  });

  it('a stored meeting that did not end opens in the reading view until Continue', async () => {
    const { c, nav, h } = rig();
    c.stored.set('u', storedDoc('u', { phase: 'live' }));
    await nav.openStored('u');
    expect(nav.get().nav.page).toBe('reading');
    expect(nav.get().reading?.id).toBe('u');
    expect(c.calls).not.toContain('open u');
    expect(h.url).toBe('#/session/u');
    await nav.editReading();
    expect(c.calls).toContain('open u');
    expect(nav.get().nav.page).toBe('session');
    expect(nav.get().reading).toBeNull();
    expect(c.facts.get()).toMatchObject({ phase: 'live', active: true });
  });

  it('reads another session while one is active, and Continue does nothing then', async () => {
    const { c, nav } = rig();
    c.patch({ phase: 'live', active: true, sessionId: 'live-1' });
    c.stored.set('d', storedDoc('d'));
    await nav.openStored('d');
    expect(nav.get().nav.page).toBe('reading');
    await nav.editReading();
    expect(c.calls).not.toContain('open d');
    await nav.openStored('live-1');
    expect(nav.get().nav.page).toBe('session');
    expect(c.calls).not.toContain('read live-1');
  });

  it('End on the reading view of a meeting that did not end opens it and asks to end it', async () => {
    const { c, nav } = rig('#/sessions', [storedDoc('u', { phase: 'live' })]);
    await nav.openStored('u');
    await nav.endReading();
    expect(c.calls.filter((x) => x === 'open u' || x === 'endSession')).toEqual(['open u', 'endSession']);
    expect(nav.get().nav.page).toBe('session');
  });

  it('a session that cannot be read leaves the page as it was', async () => {
    const { nav } = rig();
    await nav.openStored('missing');
    expect(nav.get().nav).toMatchObject({ page: 'sessions', waiting: null });
  });
});

describe('history', () => {
  it('the new-meeting address opened as such opens preparation, not home', () => {
    const { c, h, nav } = rig('#/new');
    expect(c.facts.get().phase).toBe('prep');
    expect(nav.page()).toBe('session');
    expect(h.urls()).toEqual(['#/new']);
  });

  it.each([
    ['an ended session opens for editing', 'done', 'session', true],
    ['a meeting that did not end opens for reading', 'live', 'reading', false],
  ] as const)('a session address opened as such (a reload, a link): %s', async (_n, phase, page, held) => {
    const { c, h, nav } = rig('#/session/d%2F1', [storedDoc('d/1', { phase })]);
    expect(h.urls()).toEqual(['#/session/d%2F1']);
    await flush();
    expect(nav.get().nav.page).toBe(page);
    expect(c.facts.get().sessionId === 'd/1').toBe(held);
    expect(h.urls()).toEqual(['#/session/d%2F1']);
  });

  it('a session address whose session is gone lands home in place of its entry', async () => {
    const { h, nav } = rig('#/session/gone');
    await flush();
    expect(nav.get().nav.page).toBe('home');
    expect(h.urls()).toEqual(['#/']);
  });

  it('back and forward follow the pages, and a stored session reopens by id', async () => {
    const { c, h, nav } = rig('#/');
    c.stored.set('d', storedDoc('d'));
    nav.tab('/sessions');
    await nav.openStored('d');
    expect(h.urls()).toEqual(['#/', '#/sessions', '#/session/d']);
    h.back();
    expect(nav.get().nav.page).toBe('sessions');
    expect(c.facts.get().phase).toBe('home');
    h.forward();
    await flush();
    expect(nav.get().nav.page).toBe('session');
    expect(c.facts.get().sessionId).toBe('d');
    expect(h.urls()).toEqual(['#/', '#/sessions', '#/session/d']);
    expect(h.at).toBe(2);
    h.back();
    h.back();
    expect(nav.get().nav.page).toBe('home');
    expect(h.at).toBe(0);
  });

  it('a forward step to a session that is gone lands on the page shown', async () => {
    const { c, h, nav } = rig('#/');
    c.stored.set('d', storedDoc('d'));
    nav.tab('/sessions');
    await nav.openStored('d');
    h.back();
    c.stored.delete('d');
    h.forward();
    await flush();
    expect(nav.get().nav.page).toBe('sessions');
    expect(h.urls()).toEqual(['#/', '#/sessions', '#/sessions']);
  });

  it('settings close by a history step when the page before is the previous entry', () => {
    const { h, nav } = rig('#/');
    nav.tab('/sessions');
    nav.tab('/settings');
    expect(h.urls()).toEqual(['#/', '#/sessions', '#/settings/account']);
    nav.settingsDone();
    expect(nav.get().nav.page).toBe('sessions');
    expect(h.at).toBe(1);
  });

  it('settings opened at start close by the move', () => {
    const { h, nav } = rig('#/settings/agents');
    expect(nav.get().nav).toMatchObject({ page: 'settings', section: 'agents' });
    nav.settingsDone();
    expect(nav.get().nav.page).toBe('home');
    expect(h.urls()).toEqual(['#/settings/agents', '#/']);
  });

  it('a new meeting shows the preparation; back from it drops it', () => {
    const { c, h, nav } = rig('#/');
    expect(nav.newMeeting()).toBe(true);
    expect(h.url).toBe('#/new');
    h.back();
    expect(nav.get().nav.page).toBe('home');
    expect(c.calls).toContain('close');
  });

  it('a deleted session leaves for the list in place of its entry', async () => {
    const { c, h, nav } = rig('#/');
    c.stored.set('u', storedDoc('u', { phase: 'live' }));
    nav.tab('/sessions');
    await nav.openStored('u');
    await nav.afterDeletion('u', 'session');
    expect(h.urls()).toEqual(['#/', '#/sessions', '#/sessions']);
    expect(nav.get().reading).toBeNull();
  });

  it('an ended session deleted from its own head leaves for the list in place of its entry', async () => {
    const { h, nav } = rig('#/sessions', [storedDoc('u')]);
    await nav.openStored('u');
    expect(h.urls()).toEqual(['#/sessions', '#/session/u']);
    await nav.afterDeletion('u', 'session');
    expect(nav.get().nav.page).toBe('sessions');
    expect(h.urls()).toEqual(['#/sessions', '#/sessions']);
  });

  // The lists of home and of the sessions page delete from their rows through the same call.
  it.each([
    ['home', '#/', 'home'],
    ['the sessions list', '#/sessions', 'sessions'],
  ] as const)('a session deleted from a row of %s stays on that page, and the next page is a step of its own', async (_n, start, page) => {
    const { h, nav } = rig(start, [storedDoc('gone'), storedDoc('b')]);
    await nav.afterDeletion('gone', 'session');
    expect(nav.get().nav.page).toBe(page);
    expect(h.urls()).toEqual([start]);
    await nav.openStored('b');
    expect(h.urls()).toEqual([start, '#/session/b']);
    h.back();
    expect(nav.get().nav.page).toBe(page);
  });

  it('a deleted recording reads the document again', async () => {
    const { c, nav } = rig();
    c.stored.set('u', storedDoc('u', { phase: 'live' }));
    await nav.openStored('u');
    c.stored.set('u', storedDoc('u', { phase: 'live', recordingDeleted: '2026-01-06T10:00:00Z' }));
    await nav.afterDeletion('u', 'recording');
    expect(nav.get().reading?.recordingDeleted).toBe('2026-01-06T10:00:00Z');
    expect(nav.get().nav.page).toBe('reading');
  });
});
