// The meeting another page of the program runs: its texts and the way to go to it.
import { translate } from '../i18n/translate';
import { useStore, type Readable } from '../kit/use-store';
import { Store } from '../platform/store';
import type { LiveMeetingRecord } from '../platform/types';
import { useApp } from './context';
import type { LiveClaimState } from './liveClaim';

// The texts are the session controller's too: its quit and summons name the meeting the same way.
export { elsewhereText, whereText } from '../session/controller/elsewhere';

const NONE: Readable<LiveClaimState> = new Store<LiveClaimState>({ elsewhere: null });

/** The meeting another page runs now, or null. */
export function useLiveElsewhere(): LiveMeetingRecord | null {
  const { live } = useApp();
  return useStore(live ?? NONE).elsewhere;
}

/** The way to the page that runs the meeting: the window can be brought forward; a tab cannot, so say which. */
export function GoToLive({ rec }: { rec: LiveMeetingRecord }) {
  const { bridge } = useApp();
  if (rec.where === 'window' && !bridge.inDesktopShell)
    return (
      <button type="button" className="kit-button" data-testid="show-live-window" onClick={() => void bridge.serviceTrustAskInView().catch(() => undefined)}>
        {translate('ossler.live.showWindow')}
      </button>
    );
  if (rec.where === 'browser') return <p className="app-hint">{translate('ossler.live.switchTab')}</p>;
  return null;
}
