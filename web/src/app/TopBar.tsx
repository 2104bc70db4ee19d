import { useRef, type MouseEvent } from 'react';
import { NAV_TABS } from '../kit/nav';
import { useTopbarFit } from '../kit/topbar-fit';
import { useStore } from '../kit/use-store';
import { translate } from '../i18n/translate';
import { ThemePicker } from '../kit/ThemePicker';
import { useApp } from './context';
import { tabOf, type Tab, type TabPath } from './navigator';
import { usePublishedHeight } from './StatusOverlays';

/** Room the open theme picker takes beyond the closed one (its wheel and longest label). */
const PICKER_OPEN_PX = 120;

interface TabItem {
  path: Tab;
  label: string;
  hint: string;
  mark?: 'recording' | 'open';
}

/** The tabs of the top bar; while a meeting is live it has one of its own. */
export function topTabs(f: { phase: string; active: boolean; title: string; listening: boolean; attach: { phase: string; recording?: boolean } | null }): TabItem[] {
  const tabs: TabItem[] = NAV_TABS.map((t) => ({
    path: t.path as TabPath,
    label: t.id === 'home' ? translate('ossler.head.title') : translate(t.label),
    hint: translate(t.hint),
  }));
  if (f.phase === 'live') {
    const recording = f.listening || (f.attach?.phase === 'attached' && f.attach.recording === true);
    tabs.push({
      path: '/session',
      label: f.title.trim() || translate('ossler.nav.untitled'),
      hint: translate(recording ? 'shell.nav.returnRecording' : 'shell.nav.returnOpen'),
      mark: recording ? 'recording' : 'open',
    });
  }
  return tabs;
}

function Tabs({ items, current, onTab }: { items: TabItem[]; current: Tab | null; onTab?: (t: Tab) => void }) {
  return (
    <>
      {items.map((t) => (
        <a
          key={t.path}
          href={t.path === '/session' ? '#/' : `#${t.path === '/settings' ? '/settings/account' : t.path}`}
          className={`app-tab ${t.mark ?? ''}`}
          title={t.hint}
          aria-current={current === t.path ? 'page' : undefined}
          data-tab={t.path}
          onClick={(e: MouseEvent) => {
            if (!onTab) return;
            e.preventDefault();
            onTab(t.path);
          }}
        >
          {t.mark && <span className="app-tab-dot" aria-hidden="true" />}
          <span className="app-tab-label">{t.label}</span>
        </a>
      ))}
    </>
  );
}

export function TopBar() {
  const { controller, navigation, parts } = useApp();
  const facts = useStore(controller.facts);
  useStore(navigation);
  const bar = useRef<HTMLElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const row = useTopbarFit(bar, measure, PICKER_OPEN_PX);
  usePublishedHeight(bar, '--topbar-h');
  const page = navigation.page();
  const current = tabOf(page, facts);
  const items = topTabs(facts);
  const onTab = (t: Tab) => (t === '/session' ? navigation.move('/session') : navigation.tab(t));
  const Account = parts.accountLink;
  const wordmark = (
    <a
      href="#/"
      className="app-wordmark"
      title={translate('shell.nav.homeHint')}
      onClick={(e) => {
        e.preventDefault();
        navigation.move('/');
      }}
    >
      <span className="app-wordmark-family">Tavelle</span> <span className="app-wordmark-name">Ossler</span>
    </a>
  );
  return (
    <header ref={bar} className="app-topbar" data-row={row}>
      {wordmark}
      <nav className="app-tabs" aria-label={translate('shell.nav.home')}>
        <Tabs items={items} current={current} onTab={onTab} />
      </nav>
      <div className="app-topbar-end">
        <ThemePicker />
        {Account && <Account onHome={page === 'home'} onSettings={() => navigation.move({ settings: 'account' })} />}
      </div>
      <div ref={measure} className="app-topbar-measure" aria-hidden="true">
        <span className="app-wordmark">Tavelle Ossler</span>
        <Tabs items={items} current={null} />
        <span className="kit-theme-button">☀ {translate('shell.moment.golden')} ☾</span>
      </div>
    </header>
  );
}
