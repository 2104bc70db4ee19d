import { describe, expect, it } from 'vitest';
import { initialNav, navigate, shownPage, tabOf, type Move, type NavFacts, type NavState } from './navigator';

const idle: NavFacts = { phase: 'home', active: false, readingOpen: false };
const prep: NavFacts = { ...idle, phase: 'prep' };
const live: NavFacts = { ...idle, phase: 'live', active: true };
const done: NavFacts = { ...idle, phase: 'done' };
const at = (over: Partial<NavState> = {}): NavState => ({ ...initialNav(), ...over });

describe('navigator moves', () => {
  const cases: Array<{
    name: string;
    from: Partial<NavState>;
    facts: NavFacts;
    move: Move;
    want: Partial<NavState>;
    close?: boolean;
  }> = [
    { name: 'home tab from the list', from: { page: 'sessions' }, facts: idle, move: { tab: '/' }, want: { page: 'home' } },
    { name: 'home tab returns to the meeting being prepared', from: { page: 'sessions', homeAt: 'session' }, facts: prep, move: { tab: '/' }, want: { page: 'session' } },
    { name: 'home tab on the preparation page goes home and drops it', from: { page: 'session', homeAt: 'session' }, facts: prep, move: { tab: '/' }, want: { page: 'home', homeAt: 'home' }, close: true },
    { name: 'home tab remembers no preparation once it ended', from: { page: 'sessions', homeAt: 'session' }, facts: idle, move: { tab: '/' }, want: { page: 'home' } },
    { name: 'sessions tab returns to the ended session', from: { page: 'settings', back: 'session', sessionsAt: 'session' }, facts: done, move: { tab: '/sessions' }, want: { page: 'session' } },
    { name: 'sessions tab on the ended session goes to the list and closes it', from: { page: 'session', sessionsAt: 'session' }, facts: done, move: { tab: '/sessions' }, want: { page: 'sessions', sessionsAt: 'sessions' }, close: true },
    { name: 'sessions tab while live keeps the live session', from: { page: 'session' }, facts: live, move: { tab: '/sessions' }, want: { page: 'sessions' }, close: false },
    { name: 'sessions tab returns to the reading view', from: { page: 'home', sessionsAt: 'reading' }, facts: { ...idle, readingOpen: true }, move: { tab: '/sessions' }, want: { page: 'reading' } },
    { name: 'sessions tab shows the list once nothing is open for reading', from: { page: 'home', sessionsAt: 'reading' }, facts: idle, move: { tab: '/sessions' }, want: { page: 'sessions', sessionsAt: 'sessions' } },
    { name: 'settings remember the page before', from: { page: 'sessions' }, facts: idle, move: '/settings', want: { page: 'settings', back: 'sessions', section: 'account' } },
    { name: 'a settings section keeps the first back page', from: { page: 'settings', back: 'reading', section: 'account' }, facts: idle, move: { settings: 'agents' }, want: { page: 'settings', back: 'reading', section: 'agents' } },
    { name: 'settings tab keeps the section shown last', from: { page: 'home', section: 'summaries' }, facts: idle, move: { tab: '/settings' }, want: { page: 'settings', section: 'summaries', back: 'home' } },
    { name: 'done closes settings', from: { page: 'settings', back: 'reading' }, facts: idle, move: 'done', want: { page: 'reading' } },
    { name: 'done outside settings stays', from: { page: 'sessions' }, facts: idle, move: 'done', want: { page: 'sessions' } },
    { name: 'the session page needs a session', from: { page: 'home' }, facts: idle, move: '/session', want: { page: 'home' } },
    { name: 'the session page during preparation', from: { page: 'home' }, facts: prep, move: '/session', want: { page: 'session', homeAt: 'session' } },
    { name: 'home during preparation closes it', from: { page: 'session' }, facts: prep, move: '/', want: { page: 'home' }, close: true },
    { name: 'the list after an ended session closes it', from: { page: 'session' }, facts: done, move: '/sessions', want: { page: 'sessions' }, close: true },
    { name: 'home after an ended session keeps it', from: { page: 'session', sessionsAt: 'session' }, facts: done, move: '/', want: { page: 'home', sessionsAt: 'session' }, close: false },
    { name: 'the reading view', from: { page: 'sessions' }, facts: idle, move: { reading: true }, want: { page: 'reading', sessionsAt: 'reading' } },
  ];
  it.each(cases)('$name', ({ from, facts, move, want, close }) => {
    const r = navigate(at(from), facts, move);
    expect(r.state).toMatchObject(want);
    if (close !== undefined) expect(r.closeSession).toBe(close);
  });

  it('raises the ticket and clears the wait on every move but the answers of an open', () => {
    let s = navigate(at({ page: 'sessions' }), idle, { open: 'a' }).state;
    expect(s).toMatchObject({ ticket: 1, waiting: 1, page: 'sessions' });
    s = navigate(s, idle, { reading: true }).state;
    expect(s).toMatchObject({ ticket: 1, waiting: 1 });
    s = navigate(s, idle, '/sessions').state;
    expect(s).toMatchObject({ ticket: 2, waiting: null });
  });

  it('drops the answer for an open the user moved away from', () => {
    let s = navigate(at({ page: 'sessions' }), idle, { open: 'a' }).state;
    const first = s.waiting!;
    s = navigate(s, idle, { open: 'b' }).state;
    const second = s.waiting!;
    expect(navigate(s, done, { opened: first }).state.page).toBe('sessions');
    s = navigate(s, done, { opened: second }).state;
    expect(s).toMatchObject({ page: 'session', waiting: null, sessionsAt: 'session' });
  });

  it('shows the reading view for an opened stored session that did not end', () => {
    const s = navigate(at({ page: 'sessions' }), idle, { open: 'a' }).state;
    expect(navigate(s, { ...idle, readingOpen: true }, { opened: s.waiting!, as: 'reading' }).state.page).toBe('reading');
  });

  it('a failed open only clears its own wait', () => {
    const s = navigate(at({ page: 'sessions' }), idle, { open: 'a' }).state;
    expect(navigate(s, idle, { failed: s.waiting! + 1 }).state.waiting).toBe(s.waiting);
    expect(navigate(s, idle, { failed: s.waiting! }).state.waiting).toBeNull();
  });

  it('leaving an ended session through settings, the sessions tab returns to it', () => {
    let s = at({ page: 'session' });
    s = navigate(s, done, '/session').state;
    s = navigate(s, done, '/settings').state;
    s = navigate(s, done, { tab: '/sessions' }).state;
    expect(s.page).toBe('session');
  });
});

describe('tabs and drawn pages', () => {
  it.each([
    ['settings', idle, '/settings'],
    ['reading', idle, '/sessions'],
    ['session', live, '/session'],
    ['session', done, '/sessions'],
    ['session', prep, '/'],
    ['home', live, '/'],
  ] as const)('%s with phase %o belongs to %s', (page, facts, tab) => {
    expect(tabOf(page, facts)).toBe(tab);
  });

  it('draws the session page as home while there is no session', () => {
    expect(shownPage('session', 'home')).toBe('home');
    expect(shownPage('session', 'prep')).toBe('session');
  });
});
