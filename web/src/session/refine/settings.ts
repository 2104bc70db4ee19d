// Small pieces the session controller hands the pipeline: the mid-meeting words switch in
// the page's storage and the wait for a session's section jobs.

import { pageStorage } from '../../platform/page-storage';

export const MID_MEETING_WORDS_KEY = 'tavelle-mid-meeting-words';

/** On exactly when the stored value is "1"; storage failures count as off. */
export function midMeetingWordsEnabled(storage: Pick<Storage, 'getItem'> | null = pageStorage): boolean {
  try {
    return storage?.getItem(MID_MEETING_WORDS_KEY) === '1';
  } catch {
    // Storage the page may not use: the switch is off.
    return false;
  }
}

/**
 * Resolves once `running` turns false, checking every `everyMs` at most `checks` times
 * (then it resolves anyway).
 */
export function whenSectionJobsDone(
  running: () => boolean,
  options: { checks?: number; everyMs?: number; wait?: (ms: number) => Promise<void> } = {},
): Promise<void> {
  const checks = options.checks ?? 1200;
  const everyMs = options.everyMs ?? 250;
  const wait = options.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  return (async () => {
    for (let i = 0; i < checks && running(); i++) await wait(everyMs);
  })();
}
