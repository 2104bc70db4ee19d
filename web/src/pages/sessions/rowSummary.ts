// What a session row shows of a vault listing item.
import { intlTag } from '../../i18n/formatters';
import type { Locale } from '../../i18n/locales';
import { translateIn } from '../../i18n/translate';
import type { VaultMeta } from '../../platform/types';

export interface RowSummary {
  /** The meeting day (meetingAt, else createdAt, else updatedAt); null when none parses. */
  day: Date | null;
  when: string;
  /** The length, when the session has one. */
  length: string | null;
  people: string;
  kind: string;
  /** "n sections", when there is more than one. */
  sections: string | null;
  preview: string;
}

function dateOf(...values: Array<unknown>): Date | null {
  for (const v of values) {
    if (typeof v !== 'string' || !v) continue;
    const d = new Date(v);
    if (!Number.isNaN(d.getTime())) return d;
  }
  return null;
}

/** Up to three items joined; more read as the first two and "{n} more". */
function fewOf(items: readonly string[], joiner: string, locale: Locale): string {
  if (items.length <= 3) return items.join(joiner);
  return translateIn(locale, 'home.names.more', { names: items.slice(0, 2).join(joiner), n: items.length - 2 });
}

function durationOf(minutes: number, locale: Locale): string {
  if (minutes < 60) return translateIn(locale, 'home.time.minutes', { n: minutes });
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? translateIn(locale, 'home.time.hours', { n: h }) : translateIn(locale, 'home.time.hoursMinutes', { h, m });
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '') : []);

/** The people's names: the program lists each person as {"name": …}; a plain name is taken as well. */
const names = (v: unknown): string[] =>
  strings(Array.isArray(v) ? v.map((x) => (x && typeof x === 'object' ? (x as { name?: unknown }).name : x)) : []);

export function rowSummary(meta: VaultMeta, locale: Locale, now: Date = new Date()): RowSummary {
  const day = dateOf(meta.meetingAt, meta.createdAt, meta.updatedAt);
  const opts: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' };
  if (day && day.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  const when = day ? new Intl.DateTimeFormat(intlTag(locale), opts).format(day) : '';
  const elapsed = typeof meta.elapsed === 'number' && Number.isFinite(meta.elapsed) ? meta.elapsed : 0;
  // A meeting of seconds reads in seconds, not as "1 minute".
  const length = !(elapsed > 0) ? null : elapsed < 60 ? translateIn(locale, 'home.time.seconds', { n: Math.max(1, Math.round(elapsed)) }) : durationOf(Math.round(elapsed / 60), locale);
  const titles = strings(meta.sectionTitles);
  // Every section counts, a section without a title too (the program lists its title as "").
  const sectionCount = Array.isArray(meta.sectionTitles) ? meta.sectionTitles.length : 0;
  const gist = typeof meta.gist === 'string' ? meta.gist.trim() : '';
  return {
    day,
    when,
    length,
    people: fewOf(names(meta.people), ', ', locale),
    kind: translateIn(locale, meta.attached === true ? 'ossler.session.meetingTitle' : 'ossler.sessions.localMeeting'),
    sections: sectionCount > 1 ? translateIn(locale, 'ossler.live.endedSections', { n: sectionCount }) : null,
    preview: gist || fewOf(titles, ' · ', locale),
  };
}

/** One character in lower case on its own, as the program folds it ("İ" is "i", "Σ" is "σ" wherever it stands). */
const lowerChar = (c: string): string => String.fromCodePoint(c.toLowerCase().codePointAt(0)!);

/** Text as the program's search compares it: composed (NFC), then each character in lower case. */
const comparable = (text: string): string => Array.from(text.normalize('NFC'), lowerChar).join('');

/** Every search word (case-insensitive) occurs in the title, both compared as composed text like the program does. */
export function titleMatches(title: string, search: string): boolean {
  const words = comparable(search).split(/\s+/).filter(Boolean);
  const t = comparable(title);
  return words.every((w) => t.includes(w));
}
