// Size and progress texts of the model and plugin panes.

import { translate } from '../i18n/translate';

/** "1.6 GB" from 10^9 bytes on, else whole megabytes (at least 1). */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return translate('ossler.settings.sizeGb', { gb: (bytes / 1e9).toFixed(1) });
  return translate('ossler.settings.sizeMb', { mb: Math.max(1, Math.round(bytes / 1e6)) });
}

/** Whole percent done, 0 to 100; 0 when the total is not known. */
export function percentage(done: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(done)) return 0;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}
