// The interface's root: it makes the page's one set of services over the bridge (the
// shared stores, the session controller with its meeting, share and owner pieces, the
// navigation, the live-meeting claim and the menu bar) and hands them down with the parts
// the frame mounts from the pages. Everything below reaches them through the app context.
import { useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { AppContext, useApp, type AppParts, type AppServices } from './app/context';
import { followWindowFrame } from './app/frame';
import { LiveClaim } from './app/liveClaim';
import { MenubarSync, pageId } from './app/menubar';
import { AppNavigation } from './app/navigation';
import { type Page, type SettingsSection, type TabPath } from './app/navigator';
import { PageHead } from './app/PageHead';
import { HashRouter } from './app/router';
import { formatRoute, routeOf } from './app/routes';
import { installClickFilter, installShortcuts, isApple, type Shortcut } from './app/shortcuts';
import { DisclosureNotice, SaveFailureBar } from './app/StatusOverlays';
import { TopBar } from './app/TopBar';
import { activeLocale } from './i18n/translate';
import { askHost } from './kit/ask';
import { Backdrop } from './kit/Backdrop';
import { FindBar } from './kit/FindBar';
import { AskHostView } from './kit/QuestionDialog';
import { KitShowcase, isShowcaseRoute } from './kit/Showcase';
import { useStore } from './kit/use-store';
import { DeleteMenuPart, DeletionNoticePart, RecordingDeletedNotePart } from './pages/deletion/DeletionParts';
import { Home } from './pages/home/Home';
import { Preparation } from './pages/prep/Preparation';
import { ReadingView } from './pages/reading/ReadingView';
import { EndButtonPart, ReadingDisplay, SessionPagePart, SessionTitlePart } from './pages/session/parts';
import { SessionPiecesContext, type SessionPieces } from './pages/session/pieces';
import { LineNameMenu } from './pages/session/voices/LineNameMenu';
import { SomeoneElseDialogView } from './pages/session/voices/SomeoneElseDialogView';
import { SessionsBrowser } from './pages/sessions/SessionsBrowser';
import { AccountLinkPart, PairingCardPart, PluginOfferPart, UpdateBannerPart, useImprovable } from './pages/settings/parts';
import { meetingPiecesFor, pageStores, settingsServices, sharePortFor } from './pages/settings/services';
import { SettingsShell } from './pages/settings/SettingsShell';
import { platform, type PlatformBridge } from './platform/bridge';
import type { MenubarAct } from './platform/types';
import type { AppController } from './session/controller/app';
import { SessionController } from './session/controller/controller';
import type { LiveMeetingPort } from './session/controller/ports';

/** The parts the frame mounts from the pages. */
const PARTS: AppParts = {
  sessionPage: SessionPagePart,
  sessionTitle: SessionTitlePart,
  endButton: EndButtonPart,
  readingDisplay: ReadingDisplay,
  deleteMenu: DeleteMenuPart,
  deletionNotice: DeletionNoticePart,
  recordingDeletedNote: RecordingDeletedNotePart,
  settingsShell: SettingsShell,
  pairingCard: PairingCardPart,
  accountLink: AccountLinkPart,
  updateBanner: UpdateBannerPart,
  pluginOffer: PluginOfferPart,
};

/**
 * The session page's pieces: the offer of the improvement plugins shows on the session
 * document as on home, and what improving can do follows the same plugin list.
 */
const SESSION_PIECES: SessionPieces = {
  someoneElse: SomeoneElseDialogView,
  lineNameMenu: LineNameMenu,
  speechPluginOffer: ({ onOpenTranscripts }) => <PluginOfferPart onOpenSettings={onOpenTranscripts} />,
  useImprovable,
};

/**
 * The session controller of a bridge with the page's claim on the program's one live meeting:
 * the owner's name follows the paired account, online meetings attach through the meeting
 * pieces, the summons poll runs while the controller lives, and the held session is shared
 * live through the share port.
 */
function sessionController(bridge: PlatformBridge, live: LiveMeetingPort): AppController {
  const stores = pageStores(bridge);
  const meeting = meetingPiecesFor(bridge);
  return new SessionController({ owner: stores.owner, speechModel: stores.speechModel, live, attach: meeting.attach, summons: meeting.summons, share: sharePortFor(bridge), bridge });
}

/** The stores the root hands down beside the controller. */
export type RootStores = Pick<AppServices, 'speechModel' | 'machine' | 'updates' | 'pluginDownload'>;

/** The speech-model and machine stores the controller shares, the settings' update and plugin-download stores. */
function rootStores(bridge: PlatformBridge): RootStores {
  const page = pageStores(bridge);
  const settings = settingsServices(bridge);
  return { speechModel: page.speechModel, machine: page.machine, updates: settings.updates, pluginDownload: settings.pluginChip };
}

/** What the root makes over the bridge; a test may give its own. */
export interface RootMakers {
  createController(bridge: PlatformBridge, live: LiveMeetingPort): AppController;
  stores(bridge: PlatformBridge): RootStores;
}

/** Creates the page's services once. */
export function createServices(bridge: PlatformBridge, make: Partial<RootMakers> = {}, win: Window = window): AppServices {
  // The claim follows the controller's facts, and the controller asks the claim (its quit and
  // its attaches): it is handed a port that reaches the claim once made.
  let claim: LiveClaim | null = null;
  const livePort: LiveMeetingPort = {
    elsewhere: () => claim?.get().elsewhere ?? null,
    refresh: () => claim?.refresh() ?? Promise.resolve(),
    take: (meeting) => claim?.take(meeting) ?? Promise.resolve(null),
  };
  const controller = (make.createController ?? sessionController)(bridge, livePort);
  const router = new HashRouter(win.history);
  const stores = (make.stores ?? rootStores)(bridge);
  const updates = stores.updates;
  // One identifier of this page for the menu bar and the live-meeting claim.
  const page = pageId();
  const live = new LiveClaim({ page, facts: controller.facts, hold: (p, m, o) => bridge.liveHold(p, m, o) });
  claim = live;
  // The menu bar follows the session only inside the desktop window.
  const menubar = bridge.inDesktopShell
    ? new MenubarSync({
        page,
        read: () => ({
          facts: controller.facts.get(),
          now: controller.menubarNow(Date.now()),
          locale: activeLocale(),
          update: updates.get(),
          restartBlock: controller.restartGate.block,
        }),
        send: (snapshot) => bridge.menubarSet(snapshot as unknown as Record<string, unknown>),
        timers: { setInterval: (fn, ms) => win.setInterval(fn, ms), clearInterval: (h) => win.clearInterval(h as number) },
      })
    : null;
  return {
    bridge,
    controller,
    navigation: new AppNavigation(controller, router, win.location.hash, () => live.get().elsewhere),
    ...stores,
    menubar,
    live,
    parts: PARTS,
  };
}

/** The acts the menubar item sends. */
export function menubarAct(s: AppServices, act: MenubarAct): void {
  const { controller, navigation, updates } = s;
  const active = controller.facts.get().active;
  switch (act) {
    case 'close':
      void controller.closeWindow();
      return;
    case 'show':
      if (active) navigation.move('/session');
      return;
    case 'stop':
      if (!active) return;
      navigation.move('/session');
      void controller.endMeeting();
      return;
    case 'restart':
      void updates.restart(() => controller.restartGate.prepare());
      return;
  }
}

/** The page each tab names. */
const TAB_PAGE: Record<TabPath, Page> = { '/': 'home', '/sessions': 'sessions', '/settings': 'settings' };

/** The act of a shortcut now, or null when it does not apply. */
export function shortcutAct(s: AppServices, sc: Shortcut): (() => void) | null {
  const { controller, navigation } = s;
  const f = controller.facts.get();
  const page = navigation.page();
  switch (sc.kind) {
    case 'settings':
      return page === 'settings' ? null : () => navigation.move('/settings');
    case 'new':
      if (f.active) return null;
      if (f.phase === 'prep') return page === 'session' ? null : () => navigation.move('/session');
      return () => void navigation.newMeeting();
    case 'tab':
      return TAB_PAGE[sc.tab] === page ? null : () => navigation.tab(sc.tab);
    case 'back':
      return () => navigation.back();
    case 'forward':
      return () => navigation.forward();
  }
}

/** Wires the root to the window: history steps, menubar, shortcuts, frame. */
function useShellBindings(s: AppServices): void {
  const { bridge, controller, navigation, updates } = s;
  const facts = useStore(controller.facts);
  const sync = useRef<MenubarSync | null>(null);

  useEffect(() => {
    const onPop = (e: PopStateEvent) => {
      // Leaving the field first commits what is typed there to the page it was typed on.
      (document.activeElement as HTMLElement | null)?.blur?.();
      navigation.popped(e.state, window.location.hash);
    };
    window.addEventListener('popstate', onPop);
    const off = controller.facts.subscribe(() => navigation.sync());
    return () => {
      window.removeEventListener('popstate', onPop);
      off();
    };
  }, [controller, navigation]);

  // Every page (the window's and each tab's) takes part in the one live meeting.
  useEffect(() => {
    const live = s.live;
    if (!live) return;
    live.start();
    const onHide = () => live.leave();
    const onShow = (e: PageTransitionEvent) => {
      if (e.persisted) live.start();
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') void live.refresh();
    };
    window.addEventListener('pagehide', onHide);
    window.addEventListener('pageshow', onShow);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('pagehide', onHide);
      window.removeEventListener('pageshow', onShow);
      document.removeEventListener('visibilitychange', onVisible);
      live.stop();
    };
  }, [s]);

  useEffect(() => {
    const m = s.menubar;
    if (!bridge.inDesktopShell || !m) return;
    sync.current = m;
    m.start();
    const offUpdates = updates.subscribe(() => m.check());
    const offActs = bridge.onMenubarAct((act) => menubarAct(s, act));
    const offKeys = installShortcuts(document, (sc) => shortcutAct(s, sc));
    const offClicks = installClickFilter(document);
    const offFrame = isApple() && bridge.mode === 'desktop' ? followWindowFrame(document.documentElement, bridge) : () => {};
    return () => {
      m.stop();
      sync.current = null;
      offUpdates();
      offActs();
      offKeys();
      offClicks();
      offFrame();
    };
  }, [s, bridge, controller, updates]);

  // A change of the active state or the attach phase goes out at once.
  useEffect(() => {
    sync.current?.check();
  }, [facts.active, facts.attach?.phase]);

  // An attached meeting that turns live brings the session page forward.
  const lastPhase = useRef(facts.phase);
  useEffect(() => {
    const was = lastPhase.current;
    lastPhase.current = facts.phase;
    if (was !== 'live' && facts.phase === 'live' && facts.attach && navigation.get().nav.page !== 'settings') navigation.move('/session');
  }, [facts.phase, facts.attach, navigation]);
}

function Body() {
  const s = useApp();
  const { controller, navigation, parts } = s;
  const facts = useStore(controller.facts);
  const view = useStore(navigation);
  const page = navigation.page();

  useEffect(() => {
    controller.setSessionPageShown(page === 'session' && (facts.phase === 'live' || facts.phase === 'done'));
  }, [controller, page, facts.phase]);

  // Questions belong to the page they were asked on: leaving it answers
  // them, so that no dialog or veil stays over the next page. A layout
  // effect, so that a question the next page asks once it is shown stays.
  const route = formatRoute(routeOf(page, view.nav, { phase: facts.phase, sessionId: facts.sessionId }, view.reading?.id ?? null));
  const shownRoute = useRef(route);
  useLayoutEffect(() => {
    if (shownRoute.current === route) return;
    shownRoute.current = route;
    askHost.leftPage();
  }, [route]);

  // Each page opens at its top, its title in view: another page, another session, and a
  // meeting that ends (the page it was scrolled down in becomes the ended one).
  const opened = `${route} ${facts.phase === 'done' ? 'done' : ''}`;
  const shownOpen = useRef(opened);
  useLayoutEffect(() => {
    if (shownOpen.current === opened) return;
    shownOpen.current = opened;
    document.scrollingElement?.scrollTo?.({ top: 0, left: 0 });
  }, [opened]);

  const toSettings = (section: SettingsSection) => navigation.move({ settings: section });
  const onDeleted = (id: string, what: 'session' | 'recording') => void navigation.afterDeletion(id, what);
  switch (page) {
    case 'home':
      return (
        <Home
          onSessions={() => navigation.move('/sessions')}
          onNew={() => void navigation.newMeeting()}
          onOpen={(id) => void navigation.openStored(id)}
          onReturn={() => navigation.move('/session')}
          onModels={() => toSettings('transcripts')}
          onSettings={() => toSettings('account')}
          onFolder={() => toSettings('sessions')}
          onDeleted={onDeleted}
        />
      );
    case 'sessions':
      return <SessionsBrowser onSettings={() => toSettings('sessions')} onOpen={(id) => void navigation.openStored(id)} onDeleted={onDeleted} />;
    case 'settings': {
      const Shell = parts.settingsShell;
      return Shell && <Shell section={view.nav.section} onSection={toSettings} controller={controller} engine={facts.engine} vaultDir={facts.vaultDir} folderBlock={facts.folderBlock} />;
    }
    case 'session': {
      if (facts.phase === 'prep') return <Preparation />;
      const Page = parts.sessionPage;
      return Page && <Page controller={controller} onOpenTranscripts={() => toSettings('transcripts')} />;
    }
    case 'reading':
      return view.reading ? <ReadingView doc={view.reading} /> : null;
  }
}

function Overlays() {
  const { controller, navigation, parts } = useApp();
  const facts = useStore(controller.facts);
  useStore(navigation);
  const page = navigation.page();
  const sessionShown = page === 'session' && (facts.phase === 'live' || facts.phase === 'done');
  const Banner = parts.updateBanner;
  const Deletion = parts.deletionNotice;
  const Deleted = parts.recordingDeletedNote;
  return (
    <>
      <SaveFailureBar />
      <DisclosureNotice sessionOnScreen={sessionShown ? facts.sessionId : null} />
      {Banner && <Banner controller={controller} />}
      {Deletion && <Deletion controller={controller} />}
      {Deleted && (sessionShown || page === 'reading') && <Deleted controller={controller} />}
    </>
  );
}

function Shell() {
  const s = useApp();
  useShellBindings(s);
  const facts = useStore(s.controller.facts);
  useStore(s.navigation);
  const page = s.navigation.page();
  const findable = page === 'reading' || (page === 'session' && facts.phase !== 'prep');
  return (
    <div className="app" data-testid="app-root" data-page={page} data-phase={facts.phase}>
      <Backdrop phase={facts.phase} />
      <TopBar />
      <Overlays />
      {findable && <FindBar />}
      <main className="app-main" data-find-area>
        <PageHead page={page} />
        <Body />
      </main>
      <AskHostView />
    </div>
  );
}

/** The interface's root: one set of services for the page's life. */
export function AppRoot({ bridge, services }: { bridge: PlatformBridge; services?: AppServices }) {
  const s = useMemo(() => services ?? createServices(bridge), [bridge, services]);
  return (
    <AppContext.Provider value={s}>
      <SessionPiecesContext.Provider value={SESSION_PIECES}>
        <Shell />
      </SessionPiecesContext.Provider>
    </AppContext.Provider>
  );
}

export function App() {
  if (isShowcaseRoute()) return <KitShowcase />;
  return <AppRoot bridge={platform()} />;
}
