// The online-meeting pieces as the session controller uses them: the attach port (invite
// links, the service's address, the trust question, the identity and the attach
// session) and the summons poll.

import { confirmAsk, type ConfirmQuestion } from '../kit/ask';
import type { PlatformBridge } from '../platform/bridge';
import { launchOverrides } from '../platform/launch';
import { AccountApi, discoverService, readDoor, type Fetch } from '../service';
import type { AttachPort, PairingWatch, SummonHooks, SummonsPoll } from '../session/controller/ports';
import { STEP_WAIT_MS, StepTimedOut, within } from './attach/deadline';
import { attachErrorText } from './attach/errors';
import { readIdentity } from './attach/identity';
import { parseInvite } from './attach/invite';
import { checkRoom } from './attach/room';
import { AttachSession } from './attach/session';
import { SummonPoller } from './attach/summons';
import { TrustGate } from './attach/trust';
import type { SocketFactory } from './gateway/client';
import { IdentityStore } from './identity/store';
import type { ListenMedia } from './media/types';

export interface MeetingDeps {
  bridge: PlatformBridge;
  pairing: PairingWatch;
  /** The account address the pairing belongs to. */
  accountAddress: () => string;
  /** The listen-only media, loaded when an attach starts. */
  loadMedia: () => Promise<ListenMedia>;
  serviceOverride?: () => string | null;
  confirm?: (q: ConfirmQuestion) => Promise<boolean>;
  fetch?: Fetch;
  socket?: SocketFactory;
  identity?: IdentityStore;
}

export interface MeetingPieces {
  attach: AttachPort;
  summons: (hooks: SummonHooks) => SummonsPoll;
  identity: IdentityStore;
}

const fetchOf = (d: MeetingDeps): Fetch => d.fetch ?? ((i, init) => fetch(i, init));

export function meetingPieces(d: MeetingDeps): MeetingPieces {
  const { bridge } = d;
  const override = d.serviceOverride ?? (() => launchOverrides.serviceUrl());
  const identity = d.identity ?? new IdentityStore(bridge);
  const trust = new TrustGate({
    serviceTrust: (service) => bridge.serviceTrust<{ origin: string; trusted: boolean }>(service),
    approve: (service) => bridge.serviceTrustApprove(service),
    inView: () => bridge.serviceTrustAskInView(),
    confirm: d.confirm ?? ((q) => confirmAsk(q)),
  });
  const discover = (roomOrigin: string) => discoverService(roomOrigin, override(), fetchOf(d));

  const attach: AttachPort = {
    parseInvite: (link) => parseInvite(link, override()),
    pairing: d.pairing,
    agentIdentity: async () => (await readIdentity(() => identity.identity())).identity,
    // The service is asked about the meeting before the keyring is: its silence or a room it
    // does not know is the reason an attach fails.
    resolveService: async (invite) => {
      const service = await discover(invite.roomOrigin);
      await checkRoom(service, invite.sessionId, fetchOf(d));
      return service;
    },
    trust: (service) => trust.check(service),
    loadMedia: () => within(d.loadMedia(), STEP_WAIT_MS.media, () => new StepTimedOut('media', STEP_WAIT_MS.media / 1000)),
    createSession: (o) =>
      new AttachSession({
        service: o.service,
        meetingId: o.meetingId,
        key: () => identity.identity(),
        token: o.token,
        freshToken: o.freshToken,
        media: o.media as ListenMedia,
        makeWindower: o.makeWindower,
        name: o.name,
        sink: o.sink,
        socket: d.socket,
      }),
    errorText: attachErrorText,
    readDoor: (service, meetingId) => readDoor(service, meetingId, fetchOf(d)),
  };

  const summons = (hooks: SummonHooks): SummonsPoll => {
    const api = () => new AccountApi(d.accountAddress(), fetchOf(d));
    return new SummonPoller(hooks, {
      token: () => d.pairing.token(),
      fetch: (token, agents, onlyAgents) => api().summon(token, agents, onlyAgents),
      failed: (token, report) => api().summonFailed(token, report),
      discover,
      trust: (service) => trust.check(service),
      desk: (service) => bridge.localAgentDesk(service),
      errorText: attachErrorText,
    });
  };

  return { attach, summons, identity };
}
