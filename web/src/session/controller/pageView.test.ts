import { describe, expect, it } from 'vitest';
import { entry, section } from '../testing/fixtures';
import { pageStateOf, type PageSources } from './pageView';
import { initialState } from './state';
import type { ControllerState } from './types';

function pageOver(state: Partial<ControllerState>, attachedNow: boolean) {
  const from: PageSources = {
    isAttachedMeeting: () => attachedNow,
    refineRecord: () => null,
    pipeline: () => ({ stateOf: () => null }),
    pipelineRunningForCurrent: false,
    summaryWait: () => null,
    waitingSummaries: () => 0,
    writingWaitingSummaries: () => false,
    refineSettings: () => ({ provider: 'off' }),
  };
  return pageStateOf({ ...initialState(false, ''), ...state }, from);
}

describe('page state over the controller', () => {
  it.each([
    { name: 'a session attached now', state: {}, now: true, attached: true },
    { name: 'a stored session with the attached flag', state: { attachedFlag: true }, now: false, attached: true },
    { name: 'a stored session with meeting-room lines', state: { sections: [section('s0', 'A', [entry(1, '', 3, 'hi', { src: 'room' })])] }, now: false, attached: true },
    { name: 'a local session', state: { sections: [section('s0', 'A', [entry(1, 'you', 3, 'hi')])] }, now: false, attached: false },
  ])('$name counts as an attached meeting: $attached', ({ state, now, attached }) => {
    expect(pageOver({ phase: 'done', sessionId: 's', ...state }, now).isAttachedMeeting).toBe(attached);
  });
});
