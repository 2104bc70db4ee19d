import { useSyncExternalStore } from 'react';
import type { AppController } from '../../session/controller/app';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import { bannerDetail, bannerShown, type UpdateStore } from './updates';

/** The restart banner: a new version is ready and no session is active. */
export function UpdateBannerView({ controller, updates }: { controller: AppController; updates: UpdateStore }) {
  const v = useSyncExternalStore(updates.subscribe, updates.view, updates.view);
  const facts = useStore(controller.facts);
  const gate = controller.restartGate;
  if (!bannerShown(v, facts.active)) return null;
  const detail = bannerDetail(v, gate.block);
  return (
    <div className="update-banner" role="status" data-testid="update-banner">
      <p>{translate('ossler.update.banner', { version: v.status?.next ?? '' })}</p>
      {detail && <p className="app-hint">{detail}</p>}
      <div className="app-actions">
        <button type="button" className="kit-button primary" disabled={v.pressed || !!gate.block} onClick={() => void updates.restart(() => gate.prepare())}>
          {translate('ossler.update.restartNow')}
        </button>
        <button type="button" className="kit-button quiet" onClick={() => updates.later()}>
          {translate('ossler.update.later')}
        </button>
      </div>
    </div>
  );
}
