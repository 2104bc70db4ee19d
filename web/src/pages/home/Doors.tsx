import { useEffect, useState } from 'react';
import { endFirst } from '../../app/PageHead';
import { useApp } from '../../app/context';
import { elsewhereText, GoToLive, useLiveElsewhere } from '../../app/LiveElsewhere';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import { BUILT_IN } from '../../platform/build-settings';

/**
 * Record a meeting on this computer, or return to the one that is live. A
 * session folder that cannot be used is named here, with the reason, before
 * anything is recorded that could not be saved.
 */
export function StartDoor({ onNew, onReturn, onFolder }: { onNew(): void; onReturn(): void; onFolder?(): void }) {
  const { bridge, controller } = useApp();
  const f = useStore(controller.facts);
  const live = f.phase === 'live';
  // A meeting on another page of the program holds the microphone: say where, start none.
  const other = useLiveElsewhere();
  const elsewhere = live ? null : other;
  // The folder and the speech model are asked again on each visit: either may have gone
  // (or come) since, and the page must not call a removed model ready.
  useEffect(() => {
    if (live) return;
    void controller.checkVault?.();
    void controller.refreshEngine?.();
  }, [controller, live]);
  const problem = !live ? f.vaultProblem : null;
  return (
    <section className="app-card app-door" data-testid="start-door">
      <h2>{translate('ossler.home.startTitle')}</h2>
      <p className="app-hint" data-testid={elsewhere ? 'live-elsewhere' : undefined}>
        {live
          ? endFirst(f.title, 'ossler.nav.beforeStart')
          : elsewhere
            ? elsewhereText(elsewhere, bridge.inDesktopShell, 'ossler.nav.beforeStart')
            : translate('ossler.home.startHint')}
      </p>
      {problem && (
        <p className="app-error" role="alert" data-testid="vault-problem">
          {problem}
        </p>
      )}
      {live ? (
        <button type="button" className="kit-button primary" onClick={onReturn}>
          {translate('ossler.home.return')}
        </button>
      ) : (
        <div className="app-actions">
          <button type="button" className="kit-button primary" disabled={f.active || !!problem || !!elsewhere} onClick={onNew} data-testid="record-locally">
            {translate('ossler.home.record')}
          </button>
          {elsewhere && <GoToLive rec={elsewhere} />}
          {problem && onFolder && (
            <button type="button" className="kit-button" onClick={onFolder}>
              {translate('ossler.sessions.changeFolder')}
            </button>
          )}
        </div>
      )}
    </section>
  );
}

/** Attach to an online meeting of the service by its invite link. */
export function AttachDoor() {
  const { bridge, controller } = useApp();
  const f = useStore(controller.facts);
  const [link, setLink] = useState('');
  const ready = f.engine?.ready === true;
  const attach = f.attach;
  const waiting = attach?.phase === 'connecting' || attach?.phase === 'pending';
  const meetingOn = !waiting && (f.phase === 'live' || attach?.phase === 'attached');
  const elsewhere = useLiveElsewhere();

  let body;
  if (meetingOn) {
    body = <p className="app-hint">{endFirst(f.title, 'ossler.nav.beforeAttach')}</p>;
  } else if (elsewhere && !waiting) {
    body = <p className="app-hint">{elsewhereText(elsewhere, bridge.inDesktopShell, 'ossler.nav.beforeAttach')}</p>;
  } else if (waiting) {
    body = (
      <>
        <p className="app-hint" role="status">
          {attach?.phase === 'connecting' ? translate('ossler.home.connecting') : attach?.reason || translate('ossler.home.hostDecides')}
        </p>
        <button type="button" className="kit-button" onClick={() => void controller.detachFromMeeting({ leave: true })}>
          {translate('shell.ask.cancel')}
        </button>
      </>
    );
  } else {
    const offer = f.tavelleMeeting;
    body = (
      <>
        {offer && (
          <div className="app-offer">
            <p>{offer.title ? translate('ossler.inMeeting.offerNamed', { title: offer.title }) : translate('ossler.inMeeting.offer')}</p>
            <button type="button" className="kit-button primary" disabled={!ready} onClick={() => void controller.attachToTavelleMeeting()}>
              {translate('ossler.home.attachThis')}
            </button>
          </div>
        )}
        <p className="app-hint">{translate('ossler.attach.intro')}</p>
        <p className="app-hint">{translate('ossler.attach.shares')}</p>
        <p className="app-hint">{translate('ossler.attach.keeps')}</p>
        <form
          className="app-attach-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (link.trim() && ready) void controller.attachToMeeting(link.trim());
          }}
        >
          <input
            type="url"
            value={link}
            onChange={(e) => setLink(e.target.value)}
            aria-label={translate('ossler.home.inviteLabel')}
            placeholder={translate('ossler.home.inviteLabel')}
          />
          <button type="submit" className="kit-button primary" disabled={!link.trim() || !ready} title={ready ? undefined : translate('ossler.home.engineMustBeReady')}>
            {translate('ossler.home.attach')}
          </button>
        </form>
      </>
    );
  }
  return (
    <section className="app-card app-door" data-testid="attach-door">
      <h2>{translate('ossler.home.attachTitle')}</h2>
      {body}
      {attach?.error && (
        <p className="app-error" role="alert">
          {attach.error}{' '}
          <button type="button" className="kit-button quiet" onClick={() => controller.clearAttach()}>
            {translate('ossler.home.dismiss')}
          </button>
        </p>
      )}
      <a
        className="app-link"
        href={BUILT_IN.publicHome}
        target="_blank"
        rel="noopener noreferrer"
        onClick={(e) => {
          if (e.metaKey || e.ctrlKey || e.shiftKey || e.altKey || e.button !== 0) return;
          e.preventDefault();
          void bridge.openUrl(BUILT_IN.publicHome);
        }}
      >
        {translate('ossler.home.hostOnTavelle')}
      </a>
    </section>
  );
}
