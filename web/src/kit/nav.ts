import { translate } from '../i18n/translate';
import { accountLink } from '../platform/deployment';

/** The interface's own tabs. */
export const NAV_TABS = [
  { id: 'home', path: '/', label: 'shell.nav.home', hint: 'shell.nav.homeHint' },
  { id: 'sessions', path: '/sessions', label: 'shell.nav.sessions', hint: 'shell.nav.sessionsHint' },
  { id: 'settings', path: '/settings', label: 'shell.nav.settings', hint: 'shell.nav.settingsHint' },
] as const;

/** The account pages linked from the account menu. */
export function accountLinks(app: string): Array<{ label: string; href: string }> {
  return [
    { label: translate('shell.nav.profile'), href: accountLink(app, '/profile') },
    { label: translate('shell.nav.teams'), href: accountLink(app, '/teams') },
    { label: translate('shell.nav.plan'), href: accountLink(app, '/plan') },
  ];
}
