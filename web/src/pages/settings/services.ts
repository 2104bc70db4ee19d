// The settings' shared stores, made once per bridge: pairing, plugins, updates,
// the page-local values and the addresses the program keeps, beside the page
// stores the session controller already owns.

import { confirmAsk } from '../../kit/ask';
import type { PlatformBridge } from '../../platform/bridge';
import { deploymentStore } from '../../platform/deployment';
import { launchOverrides } from '../../platform/launch';
import { localAddresses, type LocalAddressStore } from '../../platform/local-addresses';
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
  addresses: LocalAddressStore;
}

const made = new WeakMap<PlatformBridge, SettingsServices>();

export function settingsServices(bridge: PlatformBridge): SettingsServices {
  let s = made.get(bridge);
  if (!s) {
    const plugins = new PluginsStore(bridge, (q) => confirmAsk(q));
    // One pairing for the window and every browser tab: each page takes in the others'.
    const pairing = new PairingStore({ bridge, launch: launchOverrides, deployment: deploymentStore, follow: typeof window === 'undefined' ? undefined : window });
    s = {
      pairing,
      plugins,
      pluginChip: new PluginChipSource(plugins),
      updates: new UpdateStore(bridge, bridge.mode === 'desktop'),
      local: localValues,
      addresses: localAddresses,
    };
    followAddresses(localAddresses, pairing);
    made.set(bridge, s);
  }
  return s;
}

/**
 * Hands a changed account or service address on, whichever view changed it:
 * a new account server reads the pairing again; a new service address goes
 * to the back end with the bridge record.
 */
export function followAddresses(addresses: Pick<LocalAddressStore, 'get' | 'subscribe' | 'ready'>, pairing: Pick<PairingStore, 'addressChanged' | 'pushBridgeConfig'>): () => void {
  let last = addresses.get();
  return addresses.subscribe(() => {
    const now = addresses.get();
    const was = last;
    last = now;
    // The start's own reading is handed on by the start itself.
    if (!addresses.ready) return;
    if (now.authUrl !== was.authUrl) void pairing.addressChanged();
    else if (now.serviceUrl !== was.serviceUrl) void pairing.pushBridgeConfig();
  });
}
