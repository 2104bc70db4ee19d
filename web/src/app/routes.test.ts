import { describe, expect, it } from 'vitest';
import { formatRoute, moveForRoute, parseHash, routeOf, startState, type Route } from './routes';

describe('route parsing', () => {
  it.each<[string, Route]>([
    ['', { kind: 'home' }],
    ['#/', { kind: 'home' }],
    ['#/sessions', { kind: 'sessions' }],
    ['#/new', { kind: 'new' }],
    ['#/settings/agents', { kind: 'settings', section: 'agents' }],
    ['#/settings/nonsense', { kind: 'settings', section: 'account' }],
    ['#/settings', { kind: 'settings', section: 'account' }],
    ['#/session/2026-01-05-standup-ab12', { kind: 'session', id: '2026-01-05-standup-ab12' }],
    ['#/session/caf%C3%A9%20ok', { kind: 'session', id: 'café ok' }],
    ['#/session/%E0%A4%A', { kind: 'home' }],
    ['#/session/', { kind: 'home' }],
    ['#/session/a/b', { kind: 'home' }],
    ['#/kit', { kind: 'home' }],
    ['#/sessions/extra', { kind: 'home' }],
  ])('%s', (hash, route) => {
    expect(parseHash(hash)).toEqual(route);
  });

  it('writes every route so that it reads back', () => {
    const routes: Route[] = [
      { kind: 'home' },
      { kind: 'sessions' },
      { kind: 'new' },
      { kind: 'settings', section: 'advanced' },
      { kind: 'session', id: 'a b/c#d?e%f' },
    ];
    for (const r of routes) expect(parseHash(formatRoute(r))).toEqual(r);
    expect(formatRoute({ kind: 'session', id: 'a b/c' })).toBe('#/session/a%20b%2Fc');
  });

  it.each([
    ['#/sessions', 'sessions', 'account'],
    ['#/settings/summaries', 'settings', 'summaries'],
    ['#/settings/bogus', 'settings', 'account'],
    ['#/new', 'home', 'account'],
    ['#/session/x', 'home', 'account'],
  ])('a page opened at %s starts at %s', (hash, page, section) => {
    expect(startState(hash)).toMatchObject({ page, section });
  });
});

describe('routes of pages', () => {
  it.each<[Parameters<typeof routeOf>[0], Parameters<typeof routeOf>[2], string | null, Route]>([
    ['home', { phase: 'live', sessionId: 'a' }, null, { kind: 'home' }],
    ['sessions', { phase: 'home', sessionId: null }, null, { kind: 'sessions' }],
    ['session', { phase: 'prep', sessionId: null }, null, { kind: 'new' }],
    ['session', { phase: 'live', sessionId: 'a' }, null, { kind: 'session', id: 'a' }],
    ['session', { phase: 'done', sessionId: 'a' }, 'b', { kind: 'session', id: 'a' }],
    ['session', { phase: 'home', sessionId: null }, null, { kind: 'home' }],
    ['reading', { phase: 'live', sessionId: 'a' }, 'b', { kind: 'session', id: 'b' }],
  ])('%s in phase %o', (page, facts, readingId, route) => {
    expect(routeOf(page, { section: 'account' }, facts, readingId)).toEqual(route);
  });

  it('settings carry their section', () => {
    expect(routeOf('settings', { section: 'sessions' }, { phase: 'home', sessionId: null }, null)).toEqual({ kind: 'settings', section: 'sessions' });
  });
});

describe('history steps into moves', () => {
  it.each<[string, Parameters<typeof moveForRoute>[1], ReturnType<typeof moveForRoute>]>([
    ['#/', { phase: 'live', sessionId: 'a' }, { move: '/' }],
    ['#/sessions', { phase: 'home', sessionId: null }, { move: '/sessions' }],
    ['#/settings/agents', { phase: 'home', sessionId: null }, { move: { settings: 'agents' } }],
    ['#/new', { phase: 'prep', sessionId: null }, { move: '/session' }],
    ['#/new', { phase: 'done', sessionId: 'a' }, { move: '/' }],
    ['#/session/a', { phase: 'live', sessionId: 'a' }, { move: '/session' }],
    ['#/session/a', { phase: 'done', sessionId: 'a' }, { move: '/session' }],
    ['#/session/b', { phase: 'done', sessionId: 'a' }, { openStored: 'b' }],
    ['#/session/a', { phase: 'home', sessionId: null }, { openStored: 'a' }],
    ['#/whatever', { phase: 'live', sessionId: 'a' }, { move: '/' }],
  ])('%s with %o', (hash, facts, want) => {
    expect(moveForRoute(parseHash(hash), facts)).toEqual(want);
  });
});
