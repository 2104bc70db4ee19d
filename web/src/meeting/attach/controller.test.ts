// The whole attach as the user meets it: the session controller with the real meeting
// pieces over the fake gateway and the fake media; a participant speaks, the line goes
// to the meeting, comes back as the meeting's copy and ends in the vault.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { startFakeGateway, type FakeGateway } from '../../../../tests/fakes/gateway/gateway.mjs';
import { FakeMedia } from '../../../../tests/fakes/gateway/media.mjs';
import { createPlatformBridge } from '../../platform/bridge';
import { FakeServer, fakeDeps } from '../../platform/testing/fakes';
import type { ControllerOptions } from '../../session/controller/controller';
import type { PairingWatch } from '../../session/controller/ports';
import { harness } from '../../session/controller/testing/harness';
import type { SocketLike } from '../gateway/client';
import { IdentityStore } from '../identity/store';
import { TestSigner } from '../identity/testing';
import type { ListenMedia } from '../media/types';
import { meetingPieces } from '../port';
import { until } from '../testing/until';

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
});
afterAll(() => gw.stop());

const noPairing: PairingWatch = { current: () => null, subscribe: () => () => undefined, token: () => null };

/** A second of a voice at 16 kHz, then silence long enough to end the window. */
const speech = () => Float32Array.from({ length: 16000 }, (_, i) => 0.2 * Math.sin(i / 5));
const silence = () => new Float32Array(16000 * 2);

describe('attaching from the controller', () => {
  it('a line heard in the meeting is posted, comes back and is stored in the vault', async () => {
    const meeting = gw.meeting('ctl-1');
    const start = Date.now() - 30_000;
    meeting.push(
      { type: 'session.created', payload: { title: 'Design review', startedAtEpochMs: start, path: { elements: [{ id: 'e1', sectionId: 's1', title: 'Opening' }] } } },
      { type: 'participant.joined', payload: { participant: { id: 'p1', kind: 'human', name: 'Ada', consent: { transcribe: true } } } },
      { type: 'phase.changed', payload: { phase: 'live', startedAtEpochMs: start } },
    );
    const media = new FakeMedia();
    const keychain = new TestSigner();
    const trusted = new Set<string>();
    const over: Partial<ControllerOptions> = {};
    const h = harness(over, (shell) => {
      shell
        .on('transcribe_chunk', { text: 'we ship on friday', words: [{ w: 'we', t0: 0, t1: 200 }] })
        .on('agent_identity', keychain.commands().agent_identity)
        .on('agent_sign', keychain.commands().agent_sign)
        .on('service_trust', (a: Record<string, unknown>) => ({ origin: new URL(a.service as string).origin, trusted: trusted.has(new URL(a.service as string).origin) }))
        .on('service_trust_approve', (a: Record<string, unknown>) => void trusted.add(new URL(a.service as string).origin))
        .on('service_trust_ask_in_view', null);
      const bridge = createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
      const pieces = meetingPieces({
        bridge,
        pairing: noPairing,
        accountAddress: () => 'http://127.0.0.1:1',
        loadMedia: async () => media as unknown as ListenMedia,
        serviceOverride: () => gw.base,
        confirm: async () => true,
        socket: (url) => new WebSocket(url) as unknown as SocketLike,
        identity: new IdentityStore(bridge),
      });
      over.attach = pieces.attach;
    });

    expect(await h.controller.attachToMeeting('https://rooms.example/room/ctl-1')).toBeNull();
    expect([...trusted]).toEqual([gw.base]);
    // The back end signed the manifest and the gateway's challenge; the page held no seed.
    expect(keychain.signed).toHaveLength(2);
    await until(() => h.controller.st().attach?.phase === 'attached');
    expect(h.controller.st()).toMatchObject({ phase: 'live', title: 'Design review', currentSection: 's1' });
    await until(() => h.controller.st().speakers.some((s) => s.id === 'p1'));

    media.speak('p1', speech(), 16000);
    media.speak('p1', silence(), 16000);
    await until(() => meeting.appended.length === 1);
    expect(meeting.appended[0]).toMatchObject({ speakerId: 'p1', text: 'we ship on friday' });
    await until(() => h.controller.st().sections.some((s) => s.entries.length > 0));
    const entry = h.controller.st().sections.find((s) => s.id === 's1')!.entries[0];
    expect(entry).toMatchObject({ speakerId: 'p1', text: 'we ship on friday', src: 'room' });
    expect(entry.at).toBeGreaterThanOrEqual(29);

    const id = h.controller.st().sessionId as string;
    await h.controller.detachFromMeeting({ leave: true });
    expect(meeting.leaves).toBe(1);
    await until(() => h.vault.doc(id)?.phase === 'done');
    const stored = h.vault.doc(id)!;
    expect(stored.sections.find((s) => s.id === 's1')!.entries.map((e) => [e.speakerId, e.text])).toEqual([['p1', 'we ship on friday']]);
    expect(stored.speakers.map((s) => s.name)).toContain('Ada');
  }, 20_000);
});
