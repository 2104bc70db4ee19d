// The settings' shared stores, made once per bridge: pairing, plugins, updates
// and the page-local values, beside the page stores the session controller
// already owns.

import { confirmAsk } from '../../kit/ask';
import type { PlatformBridge } from '../../platform/bridge';
import { deploymentStore } from '../../platform/deployment';
import { launchOverrides } from '../../platform/launch';
import { localValues, type LocalValues } from './local';
import { PairingStore } from './pairing/store';
import { PluginChipSource, PluginsStore } from './plugins';
import { UpdateStore } from './updates';

export interface SettingsServices {
  pairing: PairingStore;
  plugins: PluginsStore;
  pluginChip: PluginChipSource;
  updates: UpdateStore;
  local: LocalValues;
}

const made = new WeakMap<PlatformBridge, SettingsServices>();

export function settingsServices(bridge: PlatformBridge): SettingsServices {
  let s = made.get(bridge);
  if (!s) {
    const plugins = new PluginsStore(bridge, (q) => confirmAsk(q));
    s = {
      pairing: new PairingStore({ bridge, launch: launchOverrides, deployment: deploymentStore }),
      plugins,
      pluginChip: new PluginChipSource(plugins),
      updates: new UpdateStore(bridge, bridge.mode === 'desktop'),
      local: localValues,
    };
    made.set(bridge, s);
  }
  return s;
}
