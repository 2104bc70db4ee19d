import { describe, expect, it } from 'vitest';
import { midMeetingWordsEnabled, whenSectionJobsDone } from './settings';

describe('pipeline settings', () => {
  it.each([
    ['1', true],
    ['true', false],
    [null, false],
  ])('reads the mid-meeting words switch %s as %s', (value, expected) => {
    expect(midMeetingWordsEnabled({ getItem: () => value })).toBe(expected);
  });

  it('counts a storage that throws as off', () => {
    expect(
      midMeetingWordsEnabled({
        getItem: () => {
          throw new Error('denied');
        },
      }),
    ).toBe(false);
  });

  it('waits for section jobs, but not for ever', async () => {
    let left = 3;
    const waits: number[] = [];
    await whenSectionJobsDone(() => left-- > 0, { wait: async (ms) => void waits.push(ms) });
    expect(waits).toEqual([250, 250, 250]);
    const stuck: number[] = [];
    await whenSectionJobsDone(() => true, { checks: 5, wait: async (ms) => void stuck.push(ms) });
    expect(stuck).toHaveLength(5);
  });
});
