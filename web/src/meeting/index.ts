// Online meetings: the meeting state, the agent identity, the gateway, the attach
// session, the summons poll and the pieces the session controller is given.
import type { PlatformBridge } from '../platform/bridge';
import { pairingWatchOf } from '../pages/settings/pairing/adapters';
import { settingsServices } from '../pages/settings/services';
import { loadListenMedia } from './media/load';
import { meetingPieces, type MeetingPieces } from './port';

export { meetingPieces, type MeetingDeps, type MeetingPieces } from './port';
export { IdentityStore } from './identity/store';

const made = new WeakMap<PlatformBridge, MeetingPieces>();

/** The meeting pieces of a bridge, made once: the pairing of the settings, the listen media of this build. */
export function meetingPiecesFor(bridge: PlatformBridge): MeetingPieces {
  let p = made.get(bridge);
  if (!p) {
    const { pairing } = settingsServices(bridge);
    p = meetingPieces({ bridge, pairing: pairingWatchOf(pairing), accountAddress: () => pairing.accountAddress(), loadMedia: loadListenMedia });
    made.set(bridge, p);
  }
  return p;
}
