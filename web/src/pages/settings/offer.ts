// The offer of better transcripts (a words model and the speaker separator)
// that home and the session document show until both are in place.

import { gigabytes } from '../../stores/sizes';
import { improvable, type Improvable } from '../../session/refine/plan';
import type { Plugin, PluginList } from './plugins';

export { improvable, type Improvable } from '../../session/refine/plan';

export interface OfferPair {
  separator: Plugin | null;
  words: Plugin[];
  selected: Plugin | null;
}

const failedWithError = (p: Plugin | null | undefined) => !!p && p.state === 'failed' && !!p.error;
const busy = (p: Plugin | null | undefined) => !!p && p.state === 'downloading';

/**
 * The improvement is complete, or cannot go further here: the separator
 * usable, unsupported or absent, and a words model usable (or none that can
 * be installed here). An offer of what cannot be installed would only fail.
 */
export function improvementComplete(list: PluginList): boolean {
  const sep = list.plugins.find((p) => p.kind === 'diarizer');
  const sepDone = !sep || sep.usable || sep.state === 'unsupported';
  const words = list.plugins.filter((p) => p.kind === 'words');
  return sepDone && (words.some((p) => p.usable) || words.every((p) => p.state === 'unsupported'));
}

/** What the card shows: the card, the quiet link after "Not now", or nothing. */
export function offerMode(list: PluginList | null, dismissed: boolean): 'card' | 'link' | null {
  if (!list) return null;
  const pairBusy = list.plugins.some((p) => (p.kind === 'words' || p.kind === 'diarizer') && (busy(p) || failedWithError(p)));
  if (improvementComplete(list) && !pairBusy) return null;
  if (pairBusy) return 'card';
  return dismissed ? 'link' : 'card';
}

/** The words model the select starts with: one that downloads, else one that failed, else the recommended one. */
export function initialWords(list: PluginList, recommended: string | null): string | null {
  const words = list.plugins.filter((p) => p.kind === 'words' && p.state !== 'unsupported');
  return (words.find(busy) ?? words.find((p) => p.state === 'failed') ?? words.find((p) => p.id === recommended) ?? words[0])?.id ?? null;
}

export function offerPair(list: PluginList, selectedId: string | null): OfferPair {
  // Only what can be installed here is offered.
  const words = list.plugins.filter((p) => p.kind === 'words' && p.state !== 'unsupported');
  return {
    separator: list.plugins.find((p) => p.kind === 'diarizer') ?? null,
    words,
    selected: words.find((p) => p.id === selectedId) ?? null,
  };
}

const wanted = (p: Plugin | null): p is Plugin => !!p && !p.usable && p.state !== 'unsupported';

/** Gigabytes still to download for the pair, one decimal in the page's locale, at least 0.1. */
export function offerGigabytes(pair: OfferPair): string {
  const bytes = [pair.separator, pair.selected].filter(wanted).reduce((n, p) => n + p.bytes, 0);
  return gigabytes(Math.max(1e8, bytes));
}

/** The installs the Download button starts, in order: the separator first, then the words model. */
export function offerInstalls(pair: OfferPair): string[] {
  const out: string[] = [];
  if (wanted(pair.separator) && !busy(pair.separator)) out.push(pair.separator.id);
  if (wanted(pair.selected) && !busy(pair.selected)) out.push(pair.selected.id);
  return out;
}

export function pairDownloading(pair: OfferPair): boolean {
  return busy(pair.separator) || busy(pair.selected);
}

/** The same for the words alone (word timings during the meeting). */
export function wordsImprovable(list: PluginList | null): Improvable {
  return improvable(list, true, ['words']);
}
