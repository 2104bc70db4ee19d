// Live share: the shared document of a session, its host writes and participants' edits,
// the connection to the sync server, and the share port the session controller uses.
import { BUILT_IN } from '../../platform/build-settings';
import { localAddresses, type LocalAddressStore } from '../../platform/local-addresses';
import { syncHost, syncServer } from './room';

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
