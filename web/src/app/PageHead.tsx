import { useRef, useState, type ReactNode } from 'react';
import { useTakeLostFocus } from '../kit/focus';
import { useStore } from '../kit/use-store';
import { translate } from '../i18n/translate';
import type { SessionDoc } from '../session/doc/types';
import { useApp } from './context';
import { elsewhereText, GoToLive, useLiveElsewhere, whereText } from './LiveElsewhere';
import type { Page } from './navigator';
import { StatusChip, useDownloads } from './StatusOverlays';

function Head({ kicker, title, sub, status, actions, testId }: { kicker?: string; title: ReactNode; sub?: ReactNode; status?: boolean; actions?: ReactNode; testId: string }) {
  return (
    <header className="app-head" data-testid={testId}>
      <div className="app-head-text">
        {kicker && <p className="app-kicker">{kicker}</p>}
        {typeof title === 'string' ? <h1 className="app-title">{title}</h1> : title}
        {sub && <p className="app-sub">{sub}</p>}
        {status && <StatusChip />}
      </div>
      {actions && <div className="app-head-actions">{actions}</div>}
    </header>
  );
}

/** The end-first line: "End the meeting “{title}” {before}." */
export function endFirst(activeTitle: string, beforeKey: string): string {
  return translate('ossler.nav.endFirst', { title: activeTitle.trim() || translate('ossler.nav.untitled'), before: translate(beforeKey) });
}

function PrepHead() {
  const { bridge, controller, live } = useApp();
  const { title } = useStore(controller.facts);
  const elsewhere = useLiveElsewhere();
  const [starting, setStarting] = useState(false);
  // Record locally pressed from the keyboard: the title takes the focus, its default selected,
  // so that a title typed right away replaces it.
  const field = useRef<HTMLInputElement>(null);
  useTakeLostFocus(field, { select: true });
  // The program's one meeting is claimed first: a meeting on another page keeps this one from starting.
  const start = async () => {
    if (starting) return;
    setStarting(true);
    try {
      const other = live ? await live.take({ session: '', title, kind: 'local' }) : null;
      if (!other) controller.begin();
    } finally {
      setStarting(false);
    }
  };
  return (
    <Head
      testId="head-prep"
      kicker={translate('ossler.head.newKicker')}
      title={
        <input
          ref={field}
          className="app-title app-title-input"
          value={title}
          aria-label={translate('ossler.head.titleLabel')}
          placeholder={translate('ossler.prep.meeting')}
          onChange={(e) => controller.setTitle(e.target.value)}
          data-testid="prep-title"
        />
      }
      sub={
        elsewhere ? (
          <span role="alert" data-testid="live-elsewhere">
            {elsewhereText(elsewhere, bridge.inDesktopShell, 'ossler.nav.beforeStart')}
          </span>
        ) : (
          translate('ossler.head.newSub')
        )
      }
      actions={
        <>
          {elsewhere && <GoToLive rec={elsewhere} />}
          <button type="button" className="kit-button primary" data-testid="prep-start" disabled={!!elsewhere || starting} onClick={() => void start()}>
            {translate('ossler.prep.start')}
          </button>
        </>
      }
    />
  );
}

function SessionHead() {
  const { controller, navigation, parts } = useApp();
  const facts = useStore(controller.facts);
  const { modelPct, plugin } = useDownloads();
  const live = facts.phase === 'live';
  const Title = parts.sessionTitle;
  const End = parts.endButton;
  const Delete = parts.deleteMenu;
  const notReady = facts.engine !== null && !facts.engine.ready;
  return (
    <Head
      testId="head-session"
      title={Title ? <Title controller={controller} /> : <h1 className="app-title">{facts.title.trim() || translate('ossler.nav.untitled')}</h1>}
      status={live || notReady || modelPct !== null || plugin !== null}
      actions={
        <>
          {live &&
            (End ? (
              <End controller={controller} />
            ) : (
              <button type="button" className="kit-button danger" data-testid="session-end" onClick={(e) => e.detail <= 1 && void controller.endSession()}>
                {translate('ossler.live.end')}
              </button>
            ))}
          {facts.phase === 'done' && (
            <button type="button" className="kit-button" data-testid="session-close" onClick={() => navigation.move('/sessions')}>
              {translate('ossler.head.close')}
            </button>
          )}
          {Delete && facts.sessionId && (
            <Delete id={facts.sessionId} title={facts.title} controller={controller} onDeleted={(what) => void navigation.afterDeletion(facts.sessionId!, what)} />
          )}
        </>
      }
    />
  );
}

function ReadingHead({ doc }: { doc: SessionDoc }) {
  const { bridge, controller, navigation, parts } = useApp();
  const facts = useStore(controller.facts);
  const elsewhere = useLiveElsewhere();
  const unfinished = doc.phase === 'live';
  const Delete = parts.deleteMenu;
  // This meeting, or another one, runs on another page of the program: it is continued there.
  const liveThere = !facts.active && unfinished && elsewhere?.session === doc.id ? elsewhere : null;
  const blocked = facts.active || (unfinished && !!elsewhere);
  const sub = facts.active
    ? translate('ossler.nav.readEndFirst', { end: endFirst(facts.title, unfinished ? 'ossler.nav.beforeContinue' : 'ossler.nav.beforeChange') })
    : liveThere
      ? translate('ossler.live.readElsewhere', { where: whereText(liveThere, bridge.inDesktopShell) })
      : unfinished && elsewhere
        ? translate('ossler.nav.readEndFirst', { end: elsewhereText(elsewhere, bridge.inDesktopShell, 'ossler.nav.beforeContinue') })
        : translate(unfinished ? 'ossler.read.subUnfinished' : 'ossler.read.sub');
  return (
    <Head
      testId="head-reading"
      title={doc.title.trim() || translate('ossler.nav.untitled')}
      sub={sub}
      actions={
        <>
          {liveThere && <GoToLive rec={liveThere} />}
          <button type="button" className="kit-button primary" disabled={blocked} data-testid="reading-edit" onClick={() => void navigation.editReading()}>
            {translate(unfinished ? 'ossler.read.continue' : 'ossler.read.edit')}
          </button>
          {unfinished && (
            <button type="button" className="kit-button danger" disabled={blocked} data-testid="reading-end" onClick={() => void navigation.endReading()}>
              {translate('ossler.live.end')}
            </button>
          )}
          <button type="button" className="kit-button" data-testid="reading-close" onClick={() => navigation.closeReading()}>
            {translate('ossler.head.close')}
          </button>
          {Delete && <Delete id={doc.id} title={doc.title} hasRecording={doc.audio.length > 0} controller={controller} onDeleted={(what) => void navigation.afterDeletion(doc.id, what)} />}
        </>
      }
    />
  );
}

export function PageHead({ page }: { page: Page }) {
  const { controller, navigation } = useApp();
  const facts = useStore(controller.facts);
  const view = useStore(navigation);
  const { modelPct, plugin } = useDownloads();
  const downloading = modelPct !== null || plugin !== null;
  switch (page) {
    case 'home':
      return <Head testId="head-home" kicker={translate('ossler.head.homeKicker')} title={translate('ossler.head.title')} sub={translate('ossler.head.homeSub')} status />;
    case 'sessions':
      return (
        <Head
          testId="head-sessions"
          title={translate('shell.nav.sessions')}
          sub={translate('ossler.head.sessionsSub')}
          status={(facts.engine !== null && !facts.engine.ready) || downloading}
        />
      );
    case 'settings':
      return (
        <Head
          testId="head-settings"
          title={translate('shell.nav.settings')}
          sub={translate('ossler.head.settingsSub')}
          status={downloading}
          actions={
            <button type="button" className="kit-button primary" data-testid="settings-done" onClick={() => navigation.settingsDone()}>
              {translate('ossler.head.done')}
            </button>
          }
        />
      );
    case 'session':
      return facts.phase === 'prep' ? <PrepHead /> : <SessionHead />;
    case 'reading':
      return view.reading ? <ReadingHead doc={view.reading} /> : null;
  }
}
