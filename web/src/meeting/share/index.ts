// Live share: the shared document of a session, its host writes and participants' edits,
// the connection to the sync server, and the share port the session controller uses.
import { BUILT_IN } from '../../platform/build-settings';
import { deploymentStore } from '../../platform/deployment';
import type { PlatformBridge } from '../../platform/bridge';
import { localAddresses, type LocalAddressStore } from '../../platform/local-addresses';
import { settingsServices } from '../../pages/settings/services';
import { AccountApi } from '../../service';
import { shareBase, syncHost, syncServer } from './room';
import { sharePort } from './port';

export { connect, AUTH_REJECTED, type SyncConnection, type SyncDeps } from './connect';
export { edits, newNoteId, type ShareEdits } from './edits';
export * from './layout';
export { hostPush, keepGivenSummary, restoreSummary, setMeta, stopShare } from './push';
export { read, readSections, sectionSpans } from './read';
export { isRoomId, newRoomId, shareBase, shareLink, syncHost, syncServer } from './room';
export { watch } from './watch';
export { sharePort, hostSessionOf, editsBetween, type LiveShareConnection, type SummaryEdit } from './port';

/** The sync server in force: the address the user set (which the program keeps), else the build's. */
export function syncAddress(local: Pick<LocalAddressStore, 'read'> = localAddresses): string {
  return syncServer(local.read('syncUrl'), BUILT_IN.sync);
}

/** The host part of the sync server, which the share card names. */
export function syncLabel(local: Pick<LocalAddressStore, 'read'> = localAddresses): string {
  return syncHost(syncAddress(local));
}

const made = new WeakMap<PlatformBridge, ReturnType<typeof sharePort>>();

/** The share port of a bridge, made once: sync tokens from the paired account, addresses from the settings. */
export function sharePortFor(bridge: PlatformBridge) {
  let port = made.get(bridge);
  if (!port) {
    const { pairing, addresses } = settingsServices(bridge);
    port = sharePort({
      get server() {
        return syncAddress(addresses);
      },
      token: (room) => new AccountApi(pairing.accountAddress()).syncToken(room, pairing.token()),
      base: () => shareBase(addresses.read('shareBase'), deploymentStore.current().app),
    });
    made.set(bridge, port);
  }
  return port;
}

