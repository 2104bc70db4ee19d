// Search over the transcript lines of a recording.

import { pageLocale } from '../../../i18n/translate';
import { intlTag } from '../../../i18n/formatters';

export interface SearchHit {
  id: string | number;
  atSeconds: number;
  text: string;
  name?: string;
}

const fold = (s: string, locale: string): string => s.toLocaleLowerCase(intlTag(locale as never));

/** The lines whose text holds the query (trimmed, lower-cased in the locale). */
export function searchHits(lines: readonly SearchHit[], query: string, locale: string = pageLocale()): SearchHit[] {
  const q = fold(query.trim(), locale);
  if (!q) return [];
  return lines.filter((l) => fold(l.text, locale).includes(q));
}

/** The text cut into plain and matching parts; no marks when lower-casing changes the length. */
export function markMatches(text: string, query: string, locale: string = pageLocale()): { text: string; match: boolean }[] {
  const q = fold(query.trim(), locale);
  const low = fold(text, locale);
  if (!q || low.length !== text.length) return [{ text, match: false }];
  const out: { text: string; match: boolean }[] = [];
  let at = 0;
  for (let i = low.indexOf(q); i >= 0; i = low.indexOf(q, i + q.length)) {
    if (i > at) out.push({ text: text.slice(at, i), match: false });
    out.push({ text: text.slice(i, i + q.length), match: true });
    at = i + q.length;
  }
  if (at < text.length) out.push({ text: text.slice(at), match: false });
  return out;
}
