import { useStore } from '../../../kit/use-store';
import { AccountMenu } from '../../../kit/Menus';
import { accountLinks } from '../../../kit/nav';
import { DefaultPortrait } from '../../../kit/Pebble';
import { translate } from '../../../i18n/translate';
import type { DeviceAuthorization } from '../../../service';
import { confirmUnpair, type PairingStore } from './store';

/** The code to compare and the approval link while the account holder decides. */
export function PendingView({ pending, onCancel, openUrl }: { pending: DeviceAuthorization; onCancel(): void; openUrl?: (url: string) => void }) {
  const url = pending.verificationUriComplete || pending.verificationUri;
  return (
    <div className="pairing-pending" data-testid="pairing-pending">
      <p>{translate('ossler.pairingUi.pendingIntro')}</p>
      <p className="pairing-code" aria-live="polite">
        {pending.userCode}
      </p>
      <p className="app-hint">
        {translate('ossler.pairingUi.notOpen')}{' '}
        <a
          href={url}
          target="_blank"
          rel="noopener noreferrer"
          onClick={(e) => {
            if (!openUrl) return;
            e.preventDefault();
            openUrl(url);
          }}
        >
          {url}
        </a>
        {translate('ossler.pairingUi.signInFirst')}
      </p>
      <button type="button" className="kit-button quiet" onClick={onCancel}>
        {translate('ossler.pairingUi.cancel')}
      </button>
    </div>
  );
}

function Reasons() {
  return (
    <>
      <ul className="pairing-reasons">
        <li>{translate('ossler.pairingUi.why1')}</li>
        <li>{translate('ossler.pairingUi.why2')}</li>
        <li>{translate('ossler.pairingUi.why3')}</li>
      </ul>
      <p className="app-hint">{translate('ossler.pairingUi.withoutAccount')}</p>
    </>
  );
}

function PairError({ error }: { error: string | null }) {
  return error ? (
    <p className="app-error" role="alert">
      {error}
    </p>
  ) : null;
}

/** The keychain did not keep the pairing: the reason, and a retry. */
function KeepFailed({ store, reason }: { store: PairingStore; reason: string | null }) {
  if (reason === null) return null;
  return (
    <div data-testid="pairing-keep-failed">
      <p className="app-error" role="alert">
        {translate('ossler.pairing.handOverFailed', { message: reason })}
      </p>
      <button type="button" className="kit-button" onClick={() => void store.pushBridgeConfig()}>
        {translate('ossler.keychain.retry')}
      </button>
    </div>
  );
}

export interface PairingViewProps {
  store: PairingStore;
  confirm: (q: { title: string; lede: string; label: string; tone: 'danger' }) => Promise<boolean>;
  openUrl?: (url: string) => void;
}

/** The pairing card of home: shown while not paired or while pending. */
export function PairingCard({ store, openUrl }: Omit<PairingViewProps, 'confirm'>) {
  const s = useStore(store);
  if (s.paired && !s.pending) return null;
  return (
    <section className="app-card pairing-card" data-testid="pairing-card">
      <p className="app-kicker">{translate('ossler.pairingUi.firstStep')}</p>
      <h2>{translate('ossler.pairingUi.connectTitle')}</h2>
      {s.pending ? <PendingView pending={s.pending} onCancel={() => store.cancel()} openUrl={openUrl} /> : <Reasons />}
      <PairError error={s.error} />
      <KeepFailed store={store} reason={s.keepFailed} />
      {!s.pending && (
        <button type="button" className="kit-button primary" onClick={() => void store.start()}>
          {translate('ossler.pairingUi.pairAccount')}
        </button>
      )}
    </section>
  );
}

/** The account group of the settings. */
export function PairingGroup({ store, confirm, openUrl }: PairingViewProps) {
  const s = useStore(store);
  let body;
  if (s.pending) body = <PendingView pending={s.pending} onCancel={() => store.cancel()} openUrl={openUrl} />;
  else if (s.paired) {
    const a = s.account;
    body = (
      <div className="pairing-account" data-testid="pairing-account">
        {a ? (
          <div className="pairing-who">
            <DefaultPortrait id={String(a.paint ?? a.sub)} seed={a.name.length} paint={a.paint ?? null} photo={a.image ?? null} size={40} />
            <div>
              <div className="pairing-name">{a.name}</div>
              {a.email && a.email !== a.name && <div className="app-hint">{a.email}</div>}
            </div>
          </div>
        ) : (
          <p className="app-note">{translate('ossler.pairingUi.silent')}</p>
        )}
        <button type="button" className="kit-button danger" onClick={() => void confirmUnpair(store, confirm)}>
          {translate('ossler.pairingUi.unpair')}
        </button>
        <p className="app-hint">{translate('ossler.pairingUi.pairedNote')}</p>
      </div>
    );
  } else {
    body = (
      <div data-testid="pairing-none">
        <p>{translate('ossler.pairingUi.notPaired')}</p>
        <button type="button" className="kit-button primary" onClick={() => void store.start()}>
          {translate('ossler.pairingUi.pairAccount')}
        </button>
        <Reasons />
      </div>
    );
  }
  return (
    <section className="kit-settings-group" data-testid="pairing-group">
      <header className="kit-settings-head">
        <h3>{translate('ossler.pairingUi.groupTitle')}</h3>
      </header>
      {body}
      <PairError error={s.error} />
      <KeepFailed store={store} reason={s.keepFailed} />
    </section>
  );
}

export interface AccountLinkViewProps extends PairingViewProps {
  onSettings(): void;
  onHome: boolean;
  /** The service's account pages. */
  accountPages: string;
}

/** The end of the top bar: a pair button, or the account menu while paired. */
export function AccountLinkView({ store, confirm, openUrl, onSettings, onHome, accountPages }: AccountLinkViewProps) {
  const s = useStore(store);
  if (!s.paired) {
    return (
      <button
        type="button"
        className="kit-button quiet topbar-pair"
        title={translate('ossler.topbar.pairTitle')}
        data-testid="topbar-pair"
        onClick={() => {
          void store.start();
          if (!onHome) onSettings();
        }}
      >
        <span className="topbar-pair-wide">{translate('ossler.pairingUi.pairAccount')}</span>
        <span className="topbar-pair-short">{translate('ossler.pairingUi.pairShort')}</span>
      </button>
    );
  }
  const a = s.account;
  const links = [{ label: translate('shell.nav.settings'), href: '#/settings/account' }, ...accountLinks(accountPages)];
  return (
    <AccountMenu
      name={a ? a.name : translate('ossler.pairingUi.yourAccount')}
      email={a ? a.email || undefined : translate('ossler.pairingUi.silentShort')}
      seed={(a?.name ?? '').length}
      paint={a?.paint ?? null}
      photo={a?.image ?? null}
      links={links}
      onOpenLink={(href) => (href.startsWith('#') ? onSettings() : openUrl ? openUrl(href) : window.open(href, '_blank', 'noopener,noreferrer'))}
      signOut={{ label: translate('ossler.pairingUi.unpair'), tone: 'danger', onSelect: () => void confirmUnpair(store, confirm) }}
    />
  );
}
