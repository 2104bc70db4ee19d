// The controller and its stores as parts of the application root.

import type { AppParts } from '../../app/slots';
import type { PlatformBridge } from '../../platform/bridge';
import { MachineProfileStore, OwnerNameStore, SpeechModelStore } from '../../stores';
import type { AccountSource } from '../../stores/owner';
import { SessionController, type ControllerOptions } from './controller';

export interface PageStores {
  speechModel: SpeechModelStore;
  machine: MachineProfileStore;
  owner: OwnerNameStore;
}

const made = new WeakMap<PlatformBridge, PageStores>();

/** Where the owner's name comes from when an account is paired; none until registered. */
let accountOf: ((bridge: PlatformBridge) => AccountSource) | null = null;

/** The page's stores over a bridge, made once. */
export function pageStores(bridge: PlatformBridge): PageStores {
  let stores = made.get(bridge);
  if (!stores) {
    const speechModel = new SpeechModelStore(bridge);
    const owner = accountOf ? new OwnerNameStore(bridge, accountOf(bridge)) : new OwnerNameStore(bridge);
    stores = { speechModel, machine: new MachineProfileStore(bridge, (l) => speechModel.onModelChange(l)), owner };
    stores.owner.start();
    made.set(bridge, stores);
  }
  return stores;
}

/**
 * The parts this module registers: the session controller, the speech-model and machine
 * stores. `account` gives the paired account whose name the owner takes.
 */
export function controllerParts(
  options: Omit<ControllerOptions, 'bridge'> | ((bridge: PlatformBridge) => Omit<ControllerOptions, 'bridge'>) = {},
  account?: (bridge: PlatformBridge) => AccountSource,
): AppParts {
  if (account) accountOf = account;
  return {
    createController: (bridge, live) => {
      const stores = pageStores(bridge);
      const given = typeof options === 'function' ? options(bridge) : options;
      return new SessionController({ owner: stores.owner, speechModel: stores.speechModel, live, ...given, bridge });
    },
    speechModel: (bridge) => pageStores(bridge).speechModel,
    machine: (bridge) => pageStores(bridge).machine,
  };
}
