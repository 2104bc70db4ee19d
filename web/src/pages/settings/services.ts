// The shared stores of a bridge, each made once: the settings' (pairing, plugins, updates,
// the page-local values and the addresses the program keeps), the meeting pieces and the
// share port over that pairing, and the page stores the session controller shares.

import { confirmAsk } from '../../kit/ask';
import type { PlatformBridge } from '../../platform/bridge';
import { deploymentStore } from '../../platform/deployment';
import { launchOverrides } from '../../platform/launch';
import { localAddresses, type LocalAddressStore } from '../../platform/local-addresses';
import { meetingPieces, type MeetingPieces } from '../../meeting';
import { loadListenMedia } from '../../meeting/media/load';
import { shareBase, sharePort, syncAddress } from '../../meeting/share';
import { AccountApi } from '../../service';
import { MachineProfileStore, OwnerNameStore, SpeechModelStore } from '../../stores';
import { localValues, type LocalValues } from './local';
import { pairedAccountOf, pairingWatchOf } from './pairing/adapters';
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

/** `make` as a maker that makes its value once for each bridge. */
function perBridge<T>(make: (bridge: PlatformBridge) => T): (bridge: PlatformBridge) => T {
  const made = new WeakMap<PlatformBridge, T>();
  return (bridge) => {
    let value = made.get(bridge);
    if (value === undefined) {
      value = make(bridge);
      made.set(bridge, value);
    }
    return value;
  };
}

export const settingsServices: (bridge: PlatformBridge) => SettingsServices = perBridge((bridge) => {
  const plugins = new PluginsStore(bridge, (q) => confirmAsk(q));
  // One pairing for the window and every browser tab: each page takes in the others'.
  const pairing = new PairingStore({ bridge, launch: launchOverrides, deployment: deploymentStore, follow: typeof window === 'undefined' ? undefined : window });
  const s = {
    pairing,
    plugins,
    pluginChip: new PluginChipSource(plugins),
    updates: new UpdateStore(bridge, bridge.mode === 'desktop'),
    local: localValues,
    addresses: localAddresses,
  };
  followAddresses(localAddresses, pairing);
  return s;
});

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

/** The meeting pieces of a bridge, made once: the pairing of the settings, the listen media of this build. */
export const meetingPiecesFor: (bridge: PlatformBridge) => MeetingPieces = perBridge((bridge) => {
  const { pairing } = settingsServices(bridge);
  return meetingPieces({ bridge, pairing: pairingWatchOf(pairing), accountAddress: () => pairing.accountAddress(), loadMedia: loadListenMedia });
});

/** The share port of a bridge, made once: sync tokens from the paired account, addresses from the settings. */
export const sharePortFor = perBridge((bridge) => {
  const { pairing, addresses } = settingsServices(bridge);
  return sharePort({
    get server() {
      return syncAddress(addresses);
    },
    token: (room) => new AccountApi(pairing.accountAddress()).syncToken(room, pairing.token()),
    base: () => shareBase(addresses.read('shareBase'), deploymentStore.current().app),
  });
});

/** The stores the pages and the session controller share. */
export interface PageStores {
  speechModel: SpeechModelStore;
  machine: MachineProfileStore;
  /** The owner's name, which follows the paired account. */
  owner: OwnerNameStore;
}

/** The page's stores over a bridge, made once. */
export const pageStores: (bridge: PlatformBridge) => PageStores = perBridge((bridge) => {
  const speechModel = new SpeechModelStore(bridge);
  const owner = new OwnerNameStore(bridge, pairedAccountOf(settingsServices(bridge).pairing));
  const stores = { speechModel, machine: new MachineProfileStore(bridge, (l) => speechModel.onModelChange(l)), owner };
  stores.owner.start();
  return stores;
});
