// The listening card of a live session: the kind of meeting, who speaks into the
// microphone, the consent ask, the record and mute buttons and what the capture says.

import { useEffect, useRef, useState } from 'react';
import { translate } from '../../../i18n/translate';
import { useTakeLostFocus } from '../../../kit/focus';
import { formatClock } from '../../../session/clock';
import type { ListenAsk, PageState, SessionPagePort } from '../../../session/controller/pagePort';
import { consentInstruction, consentSentence } from './consent';

const COPIED_MS = 1800;

export function ConsentAsk({ ask, port, shared }: { ask: ListenAsk; port: SessionPagePort; shared: boolean }) {
  const [recipients, setRecipients] = useState<string[] | null | undefined>(undefined);
  const [copied, setCopied] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const agree = useRef<HTMLButtonElement>(null);
  // Listen pressed from the keyboard: the ask takes the focus the Listen button had.
  useTakeLostFocus(agree);

  // The ask opens where Listen was pressed, often near the bottom of the
  // window: bring it, with its buttons, into view.
  useEffect(() => {
    card.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [ask, recipients]);

  useEffect(() => {
    if (ask.kind !== 'agree') return;
    let alive = true;
    port.summaryRecipients().then(
      (r) => alive && setRecipients(r),
      () => alive && setRecipients(null),
    );
    return () => {
      alive = false;
    };
  }, [ask, port]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  if (ask.kind === 'room') {
    const title = ask.meeting.title;
    return (
      <div ref={card} className="sp-ask" role="alert" data-testid="room-ask">
        <h4>{title ? translate('ossler.consent.inMeetingTitled', { title }) : translate('ossler.consent.inMeeting')}</h4>
        <p>{translate('ossler.consent.roomText')}</p>
        <button type="button" className="kit-button" onClick={() => port.dismissListenAsk()}>
          {translate('ossler.consent.ok')}
        </button>
      </div>
    );
  }
  const sentence = recipients === undefined ? null : consentSentence(ask.audience, recipients, shared);
  return (
    <div ref={card} className="sp-ask" data-testid="agree-ask">
      <h4>{translate('ossler.consent.askTitle')}</h4>
      <p>{consentInstruction(ask.audience)}</p>
      {sentence && <blockquote className="sp-consent">{sentence}</blockquote>}
      <div className="app-card-actions">
        <button
          type="button"
          className="kit-button quiet"
          disabled={!sentence}
          onClick={() => {
            if (!sentence) return;
            void navigator.clipboard?.writeText(sentence).then(
              () => setCopied(true),
              () => {},
            );
          }}
        >
          {translate(copied ? 'ossler.consent.copied' : 'ossler.consent.copy')}
        </button>
      </div>
      <p className="app-hint">{translate('ossler.consent.ifNot')}</p>
      <div className="app-card-actions">
        <button ref={agree} type="button" className="kit-button primary" data-testid="agree-record" onClick={() => void port.toggleListening({ agreed: true })}>
          {translate('ossler.consent.agreeRecord')}
        </button>
        <button type="button" className="kit-button quiet" onClick={() => port.dismissListenAsk()}>
          {translate('ossler.consent.cancel')}
        </button>
      </div>
    </div>
  );
}

/** Listen or Pause. Shown after Start the meeting or after the consent ask, it takes the focus their button had. */
function RecordButton({ label, disabled, onClick }: { label: string; disabled: boolean; onClick(): void }) {
  const ref = useRef<HTMLButtonElement>(null);
  useTakeLostFocus(ref);
  return (
    <button ref={ref} type="button" className="kit-button primary" data-testid="record-button" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
}

function echoHint(s: PageState): string | null {
  if (!s.listening || !s.online || s.micMuted || s.micAec === null) return null;
  if (s.echoFiltered) return translate('ossler.live.echoFiltered');
  if (s.srcSystem) return translate('ossler.live.echoSystem');
  return translate(s.micAec ? 'ossler.live.echoCancelled' : 'ossler.live.echoOff');
}

export function ListeningCard({ port, s, inDesktop, onOpenTranscripts }: { port: SessionPagePort; s: PageState; inDesktop: boolean; onOpenTranscripts?(): void }) {
  const engineKnown = s.engine !== null;
  const noModel = engineKnown && !s.engine?.ready;
  const record = s.listening ? 'ossler.live.pause' : s.micStarting ? 'ossler.live.stop' : 'ossler.live.listen';
  const echo = echoHint(s);
  return (
    <section className="app-card sp-card" data-testid="listening-card">
      <h3>{translate('ossler.live.listeningTo')}</h3>
      <div className="sp-choice" role="radiogroup" aria-label={translate('ossler.live.kindLabel')}>
        {[false, true].map((online) => (
          <button key={String(online)} type="button" role="radio" aria-checked={s.online === online} className="kit-button quiet" disabled={s.listening} onClick={() => port.setOnline(online)}>
            {translate(online ? 'ossler.live.online' : 'ossler.live.offline')}
          </button>
        ))}
      </div>
      <p className="app-hint">{translate(!s.online ? 'ossler.live.offlineHint' : inDesktop ? 'ossler.live.onlineHintDesktop' : 'ossler.live.onlineHintBrowser')}</p>
      {s.online && (
        <>
          <div className="sp-choice" role="radiogroup" aria-label={translate('ossler.live.micLabel')}>
            {(['call', 'room'] as const).map((m) => (
              <button key={m} type="button" role="radio" aria-checked={s.mode === m} className="kit-button quiet" disabled={s.listening} onClick={() => port.setMode(m)}>
                {translate(m === 'call' ? 'ossler.live.micOnlyYou' : 'ossler.live.micShared')}
              </button>
            ))}
          </div>
          <p className="app-hint">{translate(s.mode === 'call' ? 'ossler.live.micOnlyYouHint' : 'ossler.live.micSharedHint')}</p>
        </>
      )}
      {s.listenAsk ? (
        <ConsentAsk ask={s.listenAsk} port={port} shared={!!s.share?.live} />
      ) : (
        <div className="app-card-actions">
          <RecordButton label={translate(record)} disabled={!engineKnown} onClick={() => void port.toggleListening()} />
          {(s.listening || s.micMuted) && (
            <button type="button" className="kit-button quiet" aria-pressed={s.micMuted} title={s.micMuted ? translate('ossler.live.mutedTitle') : undefined} onClick={() => port.toggleMicMuted()}>
              {translate(s.micMuted ? 'ossler.live.unmute' : 'ossler.live.mute')}
            </button>
          )}
        </div>
      )}
      {noModel && !s.listenAsk && (
        <p className="app-hint">
          {translate(s.engine?.unreachable ? 'ossler.live.noAnswer' : s.engine?.model ? 'ossler.live.modelFailed' : 'ossler.live.noModel')}{' '}
          {onOpenTranscripts && !s.engine?.unreachable && (
            <button type="button" className="app-link" onClick={onOpenTranscripts}>
              {translate('ossler.live.getModel')}
            </button>
          )}
        </p>
      )}
      <p className="sp-facts">
        <span className="app-clock">{formatClock(s.elapsed)}</span>
        {!s.listening && s.elapsed > 0 && <span> · {translate('ossler.live.paused')}</span>}
        {s.tabActive && <span> · {translate('ossler.live.tabAudio')}</span>}
      </p>
      {echo && <p className="app-hint">{echo}</p>}
      {s.micAsking && <p className="app-hint">{translate('ossler.live.micAsking')}</p>}
      {s.micError && <p className="app-error">{s.micError}</p>}
    </section>
  );
}
