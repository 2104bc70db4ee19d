import { describe, expect, it } from 'vitest';
import type { SessionController } from '../../app/controller';
import type { PlatformBridge } from '../../platform/bridge';
import { Store } from '../../platform/store';
import { entry, section } from '../../session/testing/fixtures';
import { fullPort } from './fromController';

function portOver(state: Record<string, unknown>, attachedNow: boolean) {
  const c = { state: new Store(state), applyFlow: () => undefined, moveBoundary: () => undefined, isAttachedMeeting: () => attachedNow };
  const bridge = { vault: { audioUrl: async () => null }, inDesktopShell: false } as unknown as PlatformBridge;
  return fullPort(c as unknown as SessionController, bridge);
}

describe('page state over the controller', () => {
  it.each([
    { name: 'a session attached now', state: {}, now: true, attached: true },
    { name: 'a stored session with the attached flag', state: { attachedFlag: true }, now: false, attached: true },
    { name: 'a stored session with meeting-room lines', state: { sections: [section('s0', 'A', [entry(1, '', 3, 'hi', { src: 'room' })])] }, now: false, attached: true },
    { name: 'a local session', state: { sections: [section('s0', 'A', [entry(1, 'you', 3, 'hi')])] }, now: false, attached: false },
  ])('$name counts as an attached meeting: $attached', ({ state, now, attached }) => {
    expect(portOver({ phase: 'done', sessionId: 's', ...state }, now).state.get().isAttachedMeeting).toBe(attached);
  });
});
