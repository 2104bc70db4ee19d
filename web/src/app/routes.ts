// The address's hash as a mirror of the page: one route per page, and the
// move a route asks for when the user steps through the history.
import { initialNav, isSettingsSection, type Move, type NavState, type Page, type Phase, type SettingsSection } from './navigator';

export type Route =
  | { kind: 'home' }
  | { kind: 'sessions' }
  | { kind: 'settings'; section: SettingsSection }
  | { kind: 'new' }
  | { kind: 'session'; id: string };

export function formatRoute(r: Route): string {
  switch (r.kind) {
    case 'home':
      return '#/';
    case 'sessions':
      return '#/sessions';
    case 'settings':
      return `#/settings/${r.section}`;
    case 'new':
      return '#/new';
    case 'session':
      return `#/session/${encodeURIComponent(r.id)}`;
  }
}

/** A hash as a route; a hash that matches no route, or an id that does not decode, is home. */
export function parseHash(hash: string): Route {
  const h = hash.startsWith('#') ? hash.slice(1) : hash;
  if (h === '/sessions') return { kind: 'sessions' };
  if (h === '/new') return { kind: 'new' };
  if (h === '/settings') return { kind: 'settings', section: 'account' };
  const settings = /^\/settings\/([^/]*)$/.exec(h);
  if (settings) return { kind: 'settings', section: isSettingsSection(settings[1]) ? settings[1] : 'account' };
  const session = /^\/session\/([^/]+)$/.exec(h);
  if (session) {
    try {
      const id = decodeURIComponent(session[1]);
      if (id) return { kind: 'session', id };
    } catch {
      /* not an id: home */
    }
  }
  return { kind: 'home' };
}

/** The state a page opened at this hash starts in: sessions and settings open there, anything else at home. */
export function startState(hash: string): NavState {
  const r = parseHash(hash);
  if (r.kind === 'sessions') return { ...initialNav('sessions'), sessionsAt: 'sessions' };
  if (r.kind === 'settings') return initialNav('settings', r.section);
  return initialNav('home');
}

export interface RouteFacts {
  phase: Phase;
  sessionId: string | null;
}

/** The route of the page shown. */
export function routeOf(page: Page, nav: Pick<NavState, 'section'>, facts: RouteFacts, readingId: string | null): Route {
  switch (page) {
    case 'sessions':
      return { kind: 'sessions' };
    case 'settings':
      return { kind: 'settings', section: nav.section };
    case 'reading':
      return readingId ? { kind: 'session', id: readingId } : { kind: 'sessions' };
    case 'session':
      if (facts.phase === 'prep') return { kind: 'new' };
      if ((facts.phase === 'live' || facts.phase === 'done') && facts.sessionId) return { kind: 'session', id: facts.sessionId };
      return { kind: 'home' };
    default:
      return { kind: 'home' };
  }
}

/** What a route reached by a history step asks for: a move, or opening a stored session by id. */
export type RouteMove = { move: Move } | { openStored: string };

export function moveForRoute(r: Route, facts: RouteFacts): RouteMove {
  switch (r.kind) {
    case 'home':
      return { move: '/' };
    case 'sessions':
      return { move: '/sessions' };
    case 'settings':
      return { move: { settings: r.section } };
    case 'new':
      // A step back into the entry of a preparation that became a meeting goes home.
      return { move: facts.phase === 'prep' ? '/session' : '/' };
    case 'session':
      if ((facts.phase === 'live' || facts.phase === 'done') && facts.sessionId === r.id) return { move: '/session' };
      return { openStored: r.id };
  }
}
