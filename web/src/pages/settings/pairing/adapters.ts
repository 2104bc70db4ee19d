// The pairing as other parts of the page read it: the attach flow's watch and
// the owner-name store's account.

import type { PairingWatch } from '../../../session/controller/ports';
import type { AccountSource, PairedAccount } from '../../../stores/owner';
import type { PairingStore } from './store';

/** For the attach flow: a change of token aborts an attach. */
export function pairingWatchOf(store: PairingStore): PairingWatch {
  return {
    current: () => store.token(),
    subscribe: store.subscribe,
    token: () => store.token(),
    freshToken: () => store.userToken(),
  };
}

/** For the owner-name store: the paired account's name and e-mail. */
export function pairedAccountOf(store: PairingStore): AccountSource {
  return {
    get: (): PairedAccount | null => {
      const a = store.get().account;
      return a ? { name: a.name, email: a.email } : null;
    },
    subscribe: store.subscribe,
  };
}
