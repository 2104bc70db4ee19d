import { useEffect, useState } from 'react';
import { useApp } from '../../app/context';
import { endFirst } from '../../app/PageHead';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import type { VaultPage } from '../../platform/types';
import { SessionRows, useRowState } from '../sessions/SessionRow';
import { AttachDoor, StartDoor } from './Doors';
import { SetupCard } from './SetupCard';

export const RECENT_LIMIT = 5;

export interface HomeProps {
  onSessions(): void;
  onNew(): void;
  onOpen(id: string): void;
  onReturn(): void;
  onModels(): void;
  onSettings(): void;
  /** Opens the session-folder settings. */
  onFolder?(): void;
  onDeleted(id: string, what: 'session' | 'recording'): void;
}

type Recent = { state: 'loading' } | { state: 'error'; error: string } | { state: 'ready'; page: VaultPage };

/** The five newest sessions, read again whenever the session list changes. */
function RecentSessions({ onSessions, onOpen, onDeleted }: Pick<HomeProps, 'onSessions' | 'onOpen' | 'onDeleted'>) {
  const { bridge, controller } = useApp();
  const f = useStore(controller.facts);
  const rowState = useRowState();
  const [recent, setRecent] = useState<Recent>({ state: 'loading' });
  const [again, setAgain] = useState(0);

  useEffect(() => {
    const ctl = new AbortController();
    bridge.vault.page({ q: null, after: null, limit: RECENT_LIMIT }, ctl.signal).then(
      (page) => setRecent({ state: 'ready', page }),
      (err: unknown) => {
        if (!ctl.signal.aborted) setRecent({ state: 'error', error: err instanceof Error ? err.message : String(err) });
      },
    );
    return () => ctl.abort();
  }, [bridge, f.listVersion, again]);

  let body;
  if (recent.state === 'loading') body = <p className="app-note">{translate('ossler.sessions.loading')}</p>;
  else if (recent.state === 'error')
    body = (
      <p className="app-error" role="alert">
        {recent.error}
      </p>
    );
  else if (recent.page.items.length === 0) body = <p className="app-note">{translate('ossler.home.noSessions')}</p>;
  else {
    const { items, total } = recent.page;
    // A meeting whose page closed while it was live is still live in its
    // note: say so, with the way to continue or end it.
    // One live on another page of the program is not unfinished: it runs there.
    const unfinished = items.find((m) => m.phase === 'live' && !rowState(m.id).active);
    body = (
      <>
        {unfinished && (
          <div className="app-offer" role="status" data-testid="unfinished-notice">
            <p>{translate('ossler.home.unfinished', { title: `“${unfinished.title || translate('ossler.prep.meeting')}”` })}</p>
            <button type="button" className="kit-button" onClick={() => onOpen(unfinished.id)}>
              {translate('ossler.home.openUnfinished')}
            </button>
          </div>
        )}
        <SessionRows items={items} rowState={rowState} onOpen={onOpen} onDeleted={onDeleted} onChanged={() => setAgain((n) => n + 1)} />
        <button type="button" className="kit-button quiet" onClick={onSessions} data-testid="see-all">
          {total > items.length ? translate('ossler.home.seeAll', { n: total }) : translate('ossler.home.openSessions')}
        </button>
      </>
    );
  }
  return (
    <section className="app-card app-recent" data-testid="recent-sessions">
      <h2>{translate('ossler.home.recent')}</h2>
      {f.phase === 'live' && (
        <p className="app-hint">
          {translate('ossler.home.readOthers')} {endFirst(f.title, 'ossler.nav.beforeContinueOrChange')}
        </p>
      )}
      {body}
    </section>
  );
}

export function Home(p: HomeProps) {
  const { parts } = useApp();
  const Pairing = parts.pairingCard;
  const Offer = parts.pluginOffer;
  return (
    <div className="app-home" data-testid="home">
      <div className="app-doors">
        <StartDoor onNew={p.onNew} onReturn={p.onReturn} onFolder={p.onFolder} />
        <AttachDoor />
      </div>
      <SetupCard onModels={p.onModels} />
      {Pairing && <Pairing onSettings={p.onSettings} />}
      {Offer && <Offer onOpenSettings={p.onModels} />}
      <RecentSessions onSessions={p.onSessions} onOpen={p.onOpen} onDeleted={p.onDeleted} />
    </div>
  );
}
