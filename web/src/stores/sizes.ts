// Size and progress texts of the model and plugin panes.

import { formatNumber, translate } from '../i18n/translate';

/** Gigabytes with one decimal in the page's locale ("2.3", "2,3"). */
export function gigabytes(bytes: number): string {
  return formatNumber(bytes / 1e9, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
}

/** "1.6 GB" from 10^9 bytes on, else whole megabytes (at least 1), in the page's locale. */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return translate('ossler.settings.sizeGb', { gb: gigabytes(bytes) });
  return translate('ossler.settings.sizeMb', { mb: formatNumber(Math.max(1, Math.round(bytes / 1e6)), { useGrouping: false }) });
}

/** Whole percent done, 0 to 100; 0 when the total is not known. */
export function percentage(done: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(done)) return 0;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}
