// How a page names the meeting another page of the program runs: where it runs, seen from
// this page, and the line that says so.

import type { LiveMeetingRecord } from '../../platform/types';
import { translate } from '../texts';

/** Where the meeting runs, as this page says it: the window, a browser tab or another one. */
export function whereText(rec: LiveMeetingRecord, inWindow: boolean): string {
  if (rec.where === 'window') return translate('ossler.live.where.window');
  return translate(inWindow ? 'ossler.live.where.tab' : 'ossler.live.where.otherTab');
}

/** The meeting's title as the other pages show it. */
export function elsewhereTitle(rec: LiveMeetingRecord): string {
  return rec.title.trim() || translate('ossler.nav.untitled');
}

/** "The meeting “…” is live in …." followed, with a before key, by "End it there before …." */
export function elsewhereText(rec: LiveMeetingRecord, inWindow: boolean, beforeKey?: string): string {
  const line = translate('ossler.live.elsewhere', { title: elsewhereTitle(rec), where: whereText(rec, inWindow) });
  return beforeKey ? `${line} ${translate('ossler.live.endThere', { before: translate(beforeKey) })}` : line;
}
