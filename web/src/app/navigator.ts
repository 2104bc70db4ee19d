// The page state machine: which page shows, where each tab returns to, and
// the ticket that lets a slow open of a stored session be dropped.

export type Page = 'home' | 'sessions' | 'settings' | 'session' | 'reading';
export type Phase = 'home' | 'prep' | 'live' | 'done';

export const SETTINGS_SECTIONS = ['account', 'transcripts', 'summaries', 'agents', 'sessions', 'advanced'] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

/** The text key of the line under each settings section's title. */
export const SETTINGS_INTRO_KEY: Record<SettingsSection, string> = {
  account: 'ossler.section.accountIntro',
  transcripts: 'ossler.section.transcriptsIntro',
  summaries: 'ossler.section.summariesIntro',
  agents: 'ossler.section.agentsIntro',
  sessions: 'ossler.section.sessionsIntro',
  advanced: 'ossler.section.advancedIntro',
};

export function isSettingsSection(v: unknown): v is SettingsSection {
  return typeof v === 'string' && (SETTINGS_SECTIONS as readonly string[]).includes(v);
}

export type TabPath = '/' | '/sessions' | '/settings';
export type Tab = TabPath | '/session';

export interface NavState {
  page: Page;
  section: SettingsSection;
  /** Where settings return to when they close. */
  back: Page;
  /** Raised by every move. */
  ticket: number;
  /** The ticket of an open request still in flight. */
  waiting: number | null;
  /** What the home tab shows: home, or the meeting being prepared. */
  homeAt: 'home' | 'session';
  /** What the sessions tab shows: the list, an ended session that is open, or the reading view. */
  sessionsAt: 'sessions' | 'session' | 'reading';
}

/** The session facts that moves read. */
export interface NavFacts {
  phase: Phase;
  active: boolean;
  /** A stored session is open in the reading view. */
  readingOpen: boolean;
}

export type Move =
  | { tab: TabPath }
  | '/session'
  | '/'
  | '/sessions'
  | '/settings'
  | { settings: SettingsSection }
  | 'done'
  | { open: string }
  | { opened: number; as?: 'session' | 'reading' }
  | { failed: number }
  | { reading: true };

export interface MoveResult {
  state: NavState;
  /** The move leaves a meeting being prepared or an ended session: close it. */
  closeSession: boolean;
}

export function initialNav(page: Page = 'home', section: SettingsSection = 'account'): NavState {
  return { page, section, back: 'home', ticket: 0, waiting: null, homeAt: 'home', sessionsAt: 'sessions' };
}

/** The tab a page belongs to; the live meeting has a tab of its own. */
export function tabOf(page: Page, facts: Pick<NavFacts, 'phase' | 'active'>): Tab {
  switch (page) {
    case 'settings':
      return '/settings';
    case 'sessions':
    case 'reading':
      return '/sessions';
    case 'session':
      if (facts.active) return '/session';
      return facts.phase === 'done' ? '/sessions' : '/';
    default:
      return '/';
  }
}

/** The page drawn: the session page reads as home while there is no session. */
export function shownPage(page: Page, phase: Phase): Page {
  return page === 'session' && phase === 'home' ? 'home' : page;
}

type Resolved = Exclude<Move, { tab: TabPath }>;

function resolveTab(tab: TabPath, s: NavState, f: NavFacts): Resolved {
  if (tab === '/settings') return '/settings';
  if (tabOf(s.page, f) === tab) return tab;
  if (tab === '/') return s.homeAt === 'session' && f.phase === 'prep' ? '/session' : '/';
  if (s.sessionsAt === 'session' && f.phase === 'done' && !f.active) return '/session';
  if (s.sessionsAt === 'reading' && f.readingOpen) return { reading: true };
  return '/sessions';
}

function show(s: NavState, page: Page): NavState {
  return page === s.page ? s : { ...s, page };
}

/** Tab memory follows the page shown after a move. */
function remember(s: NavState, f: NavFacts): NavState {
  let { homeAt, sessionsAt } = s;
  if (s.page === 'home') homeAt = 'home';
  if (s.page === 'session' && (f.phase === 'prep' || f.phase === 'home')) homeAt = 'session';
  if (s.page === 'sessions' || s.page === 'reading') sessionsAt = s.page;
  if (s.page === 'session' && f.phase === 'done' && !f.active) sessionsAt = 'session';
  return homeAt === s.homeAt && sessionsAt === s.sessionsAt ? s : { ...s, homeAt, sessionsAt };
}

/** Applies one move. */
export function navigate(state: NavState, facts: NavFacts, move: Move): MoveResult {
  const m: Resolved = typeof move === 'object' && 'tab' in move ? resolveTab(move.tab, state, facts) : move;

  if (typeof m === 'object' && 'opened' in m) {
    if (state.waiting !== m.opened) return { state, closeSession: false };
    return { state: remember({ ...show(state, m.as ?? 'session'), waiting: null }, facts), closeSession: false };
  }
  if (typeof m === 'object' && 'failed' in m) {
    return { state: state.waiting === m.failed ? { ...state, waiting: null } : state, closeSession: false };
  }
  if (typeof m === 'object' && 'reading' in m) {
    return { state: remember(show(state, 'reading'), facts), closeSession: false };
  }

  const ticket = state.ticket + 1;
  let s: NavState = { ...state, ticket, waiting: null };
  let closeSession = false;

  if (typeof m === 'object' && 'open' in m) {
    s = { ...s, waiting: ticket };
  } else if (m === '/settings' || (typeof m === 'object' && 'settings' in m)) {
    const section = typeof m === 'object' ? m.settings : s.section;
    s = { ...s, page: 'settings', section, back: state.page === 'settings' ? state.back : state.page };
  } else if (m === 'done') {
    if (state.page === 'settings') s = show(s, state.back);
  } else if (m === '/session') {
    if (facts.phase !== 'home') s = show(s, 'session');
  } else if (m === '/' || m === '/sessions') {
    s = show(s, m === '/' ? 'home' : 'sessions');
    closeSession = !facts.active && ((facts.phase === 'done' && m === '/sessions') || (facts.phase === 'prep' && m === '/'));
  }
  return { state: remember(s, facts), closeSession };
}
