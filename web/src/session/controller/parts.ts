// The controller and its stores as parts of the application root.

import type { AppParts } from '../../app/slots';
import type { PlatformBridge } from '../../platform/bridge';
import { MachineProfileStore, OwnerNameStore, SpeechModelStore } from '../../stores';
import { SessionController, type ControllerOptions } from './controller';

export interface PageStores {
  speechModel: SpeechModelStore;
  machine: MachineProfileStore;
  owner: OwnerNameStore;
}

const made = new WeakMap<PlatformBridge, PageStores>();

/** The page's stores over a bridge, made once. */
export function pageStores(bridge: PlatformBridge): PageStores {
  let stores = made.get(bridge);
  if (!stores) {
    const speechModel = new SpeechModelStore(bridge);
    stores = { speechModel, machine: new MachineProfileStore(bridge, (l) => speechModel.onModelChange(l)), owner: new OwnerNameStore(bridge) };
    stores.owner.start();
    made.set(bridge, stores);
  }
  return stores;
}

/** The parts this module registers: the session controller, the speech-model and machine stores. */
export function controllerParts(options: Omit<ControllerOptions, 'bridge'> = {}): AppParts {
  return {
    createController: (bridge) => {
      const stores = pageStores(bridge);
      return new SessionController({ owner: stores.owner, speechModel: stores.speechModel, ...options, bridge });
    },
    speechModel: (bridge) => pageStores(bridge).speechModel,
    machine: (bridge) => pageStores(bridge).machine,
  };
}
