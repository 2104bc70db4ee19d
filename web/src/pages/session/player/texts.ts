// Texts of the recording player: clock times, gap reasons and notices.

import { formatClock } from '../../../session/clock';
import { translate } from '../../../i18n/translate';
import type { Gap } from './timeModel';

export { formatClock };

export function gapReason(g: Gap): string {
  switch (g.reason) {
    case 'paused':
      return g.actorName ? translate('shell.player.gap.pausedBy', { name: g.actorName }) : translate('shell.player.gap.paused');
    case 'org-deleted':
      return translate('shell.player.gap.orgDeleted');
    case 'retention-deleted':
      return typeof g.retentionDays === 'number'
        ? translate('shell.player.gap.retentionDeletedAfter', { n: g.retentionDays })
        : translate('shell.player.gap.retentionDeleted');
    default:
      return translate('shell.player.gap.notRecorded');
  }
}

/** "{from}–{to}: {reason}" for a part without sound. */
export function gapNotice(g: Gap): string {
  return translate('shell.player.gap.at', { from: formatClock(g.startSeconds), to: formatClock(g.endSeconds), reason: gapReason(g) });
}

export function skippedNotice(g: Gap): string {
  return translate('shell.player.skipped', { from: formatClock(g.startSeconds), to: formatClock(g.endSeconds), reason: gapReason(g) });
}

export function wordsOnlyNotice(from: number, to: number): string {
  return translate('shell.player.gap.at', { from: formatClock(from), to: formatClock(to), reason: `${translate('shell.player.wordsOnly')}.` });
}
