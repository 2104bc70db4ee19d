// The meeting service is asked about the room before the keyring is: an unreachable service
// and a room it answers 404 for are the reasons an attach fails, at once, even while the
// keyring would keep the identity waiting.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { startFakeGateway, type FakeGateway } from '../../../../tests/fakes/gateway/gateway.mjs';
import { createPlatformBridge } from '../../platform/bridge';
import { FakeServer, fakeDeps } from '../../platform/testing/fakes';
import type { ControllerOptions } from '../../session/controller/controller';
import type { PairingWatch } from '../../session/controller/ports';
import { harness } from '../../session/controller/testing/harness';
import type { SocketLike } from '../gateway/client';
import { IdentityStore } from '../identity/store';
import type { ListenMedia } from '../media/types';
import { meetingPieces } from '../port';
import { attachErrorText } from './errors';
import { checkRoom, RoomNotFound } from './room';

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
});
afterAll(() => gw.stop());

describe('asking the meeting service about the room', () => {
  const answer = (status: number) => async () => new Response('{}', { status });
  it.each([
    { name: 'a room it knows', fetch: answer(200), fails: null },
    { name: 'a room it answers 404 for', fetch: answer(404), fails: 'The meeting service at https://svc.example has no meeting at this link: it ended, or the link is wrong. Check the invite link, then attach again.' },
    { name: 'a door it does not offer to this caller (403): the attach goes on', fetch: answer(403), fails: null },
    { name: 'a service in trouble (500): the gateway says more', fetch: answer(500), fails: null },
    {
      name: 'nobody answers the request',
      fetch: async () => Promise.reject(new TypeError('Failed to fetch')),
      fails: 'The Ossler could not reach the meeting service at https://svc.example. Check the address and your connection, then attach again.',
    },
    { name: 'a service slow to say goes on to the gateway', fetch: () => new Promise<Response>(() => undefined), fails: null },
  ])('$name', async ({ fetch, fails }) => {
    const checked = checkRoom('https://svc.example', 'r-1', fetch, 50).then(
      () => null,
      (err: unknown) => attachErrorText(err),
    );
    expect(await checked).toBe(fails);
  });

  it('asks the door of that meeting', async () => {
    const asked: string[] = [];
    await checkRoom('https://svc.example/', 'a b', async (url) => (asked.push(url), new Response('{}', { status: 200 })));
    expect(asked).toEqual(['https://svc.example/api/session/a%20b/door']);
    await expect(checkRoom('https://svc.example', 'x', answer(404))).rejects.toBeInstanceOf(RoomNotFound);
  });
});

const noPairing: PairingWatch = { current: () => null, subscribe: () => () => undefined, token: () => null };

/** The session controller with the real meeting pieces; the keyring never answers. */
function attachRig(service: string) {
  const asked: string[] = [];
  const over: Partial<ControllerOptions> = {};
  const h = harness(over, (shell) => {
    shell
      .on('agent_identity', () => {
        asked.push('identity');
        return new Promise(() => undefined);
      })
      .on('service_trust', (a: Record<string, unknown>) => ({ origin: new URL(a.service as string).origin, trusted: true }))
      .on('service_trust_ask_in_view', null);
    const bridge = createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
    over.attach = meetingPieces({
      bridge,
      pairing: noPairing,
      accountAddress: () => 'http://127.0.0.1:1',
      loadMedia: async () => ({}) as unknown as ListenMedia,
      serviceOverride: () => service,
      confirm: async () => true,
      socket: (url) => new WebSocket(url) as unknown as SocketLike,
      identity: new IdentityStore(bridge),
    }).attach;
  });
  return { h, asked };
}

describe('an attach while the keyring would wait', () => {
  it('to a service nobody answers for says so at once, without asking the keyring', async () => {
    const { h, asked } = attachRig('http://127.0.0.1:9');
    const began = Date.now();
    const text = await h.controller.attachToMeeting('https://rooms.example/room/gone-1');
    expect(text).toBe('The Ossler could not reach the meeting service at http://127.0.0.1:9. Check the address and your connection, then attach again.');
    expect(Date.now() - began).toBeLessThan(5000);
    expect(asked).toEqual([]);
    expect(h.controller.st().attach).toMatchObject({ phase: 'detached', error: text });
  });

  it('to a room the service answers 404 for names the room, not the connection', async () => {
    gw.meeting('ended-1').door = { status: 404, phase: 'ended' };
    const { h, asked } = attachRig(gw.base);
    const text = await h.controller.attachToMeeting('https://rooms.example/room/ended-1');
    expect(text).toBe(`The meeting service at ${gw.base} has no meeting at this link: it ended, or the link is wrong. Check the invite link, then attach again.`);
    expect(asked).toEqual([]);
  });
});
