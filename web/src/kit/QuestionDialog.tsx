import { useEffect, useRef } from 'react';
import { translate } from '../i18n/translate';
import { askHost as defaultHost, type AskHost, type AskView } from './ask';
import { Dialog } from './Dialog';
import { useStore } from './use-store';

/** Draws the question the host serves. */
export function QuestionDialog({ view, host }: { view: AskView; host: AskHost }) {
  const danger = useRef<HTMLButtonElement>(null);
  const running = view.running !== null;
  const cancelDisabled = running && !view.timedOut;
  return (
    <Dialog
      title={view.title}
      role="alertdialog"
      onClose={() => host.cancel()}
      onVeil={() => host.veilClick()}
      initialFocus={view.choices.some((c) => c.tone === 'danger') ? danger : undefined}
    >
      {view.lede && <p className="kit-dialog-lede">{view.lede}</p>}
      {view.error && (
        <p className="kit-dialog-error" role="alert">
          {view.error}
        </p>
      )}
      {view.timedOut && (
        <p className="kit-dialog-note" role="status">
          {translate('shell.ask.timeout')}
        </p>
      )}
      <div className="kit-dialog-actions">
        <button type="button" className="kit-button quiet" disabled={cancelDisabled} onClick={() => host.answer(null)}>
          {translate('shell.ask.cancel')}
        </button>
        {view.choices.map((c, i) => (
          <button
            key={c.choice}
            ref={c.tone === 'danger' && !view.choices.slice(0, i).some((x) => x.tone === 'danger') ? danger : undefined}
            type="button"
            className={`kit-button ${c.tone ?? 'primary'}`}
            disabled={running}
            aria-describedby={c.detail ? `ask-detail-${view.id}-${i}` : undefined}
            onClick={() => host.answer(c.choice)}
          >
            {view.running === c.choice ? translate('shell.ask.inProgress', { label: c.label }) : c.label}
          </button>
        ))}
      </div>
      {view.choices.map((c, i) =>
        c.detail ? (
          <p key={c.choice} id={`ask-detail-${view.id}-${i}`} className="kit-dialog-detail">
            {c.detail}
          </p>
        ) : null,
      )}
    </Dialog>
  );
}

/** The one global question host; mount it once beside the page. */
export function AskHostView({ host = defaultHost }: { host?: AskHost }) {
  const view = useStore(host.store);
  useEffect(() => {
    const onHide = () => host.pageHidden();
    window.addEventListener('pagehide', onHide);
    return () => window.removeEventListener('pagehide', onHide);
  }, [host]);
  return view ? <QuestionDialog key={view.id} view={view} host={host} /> : null;
}
