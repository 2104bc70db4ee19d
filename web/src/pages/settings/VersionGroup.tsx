import { useSyncExternalStore } from 'react';
import type { RestartGate } from '../../session/controller/app';
import { SettingsGroup } from '../../kit/Settings';
import { translate } from '../../i18n/translate';
import { restartOffered, versionHint, type UpdateStore } from './updates';

/** The running version, where its update stands, and the button that fits. */
export function VersionGroup({ updates, gate }: { updates: UpdateStore; gate: RestartGate }) {
  const v = useSyncExternalStore(updates.subscribe, updates.view, updates.view);
  const s = v.status;
  if (!s || s.state === 'off') return null;
  const hint = versionHint(v, gate.block);
  let action = null;
  if (s.state === 'current') {
    action = (
      <button type="button" className="kit-button quiet" onClick={() => void updates.check()}>
        {translate('ossler.update.check')}
      </button>
    );
  } else if (restartOffered(s)) {
    action = (
      <button type="button" className="kit-button primary" disabled={v.pressed || !!gate.block} onClick={() => void updates.restart(() => gate.prepare())}>
        {translate('ossler.update.restartNow')}
      </button>
    );
  }
  return (
    <SettingsGroup title={translate('ossler.update.version', { version: s.current })}>
      <div className="kit-settings-row" data-testid="version-group">
        {hint && <p className="kit-settings-hint">{hint}</p>}
        {action}
      </div>
    </SettingsGroup>
  );
}
