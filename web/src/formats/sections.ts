// The sections a new session starts with, by the path chosen in preparation.
import { activeLocale, translate, translateIn } from '../i18n/translate';
import { LOCALES, type Locale } from '../i18n/locales';
import type { Section } from '../session/doc/types';
import { FEATURED_FORMATS, formatById, kindName, localisedFormat } from './catalogue';

export const MEETING_PATH = 'meeting';
export const INTERVIEW_PATH = 'interview';
export const INTERVIEW_QUESTIONS = ['background', 'today', 'difficult', 'worth', 'anything'] as const;

/**
 * The sections of a new session: "meeting" gives one "Notes" section,
 * "interview" five question sections, a built-in format one section per
 * element of its arc; anything else counts as "meeting".
 */
export function newSessionSections(formatId: string, locale: Locale = activeLocale()): Section[] {
  if (formatId === INTERVIEW_PATH) {
    return INTERVIEW_QUESTIONS.map((q, i) => ({ id: `s${i}`, title: translateIn(locale, `ossler.interview.${q}`), entries: [] }));
  }
  const f = formatById(formatId);
  if (!f) return [{ id: 's0', title: translateIn(locale, 'ossler.session.notes'), entries: [] }];
  return localisedFormat(f, locale).arc.map((a, i) => {
    const s: Section = { id: `s${i}`, title: kindName(a.kind, locale), kind: a.kind, entries: [] };
    if (a.prompt !== undefined) s.prompt = a.prompt;
    return s;
  });
}

export interface PrepPath {
  id: string;
  /** The title a new meeting takes from this path. */
  title: string;
  /** The line below the path's name. */
  detail: string;
  sections: number;
}

/** The choices of the preparation grid: "Meeting", the featured formats, "Interview". */
export function prepPaths(): PrepPath[] {
  const featured = FEATURED_FORMATS.map((id) => formatById(id)!).map((f) => ({
    id: f.id,
    title: f.name,
    detail: translate('ossler.prep.sections', { n: f.arc.length }),
    sections: f.arc.length,
  }));
  return [
    { id: MEETING_PATH, title: translate('ossler.prep.meeting'), detail: translate('ossler.prep.meetingDetail'), sections: 1 },
    ...featured,
    { id: INTERVIEW_PATH, title: translate('ossler.prep.interviewTitle'), detail: translate('ossler.prep.sections', { n: INTERVIEW_QUESTIONS.length }), sections: INTERVIEW_QUESTIONS.length },
  ];
}

/** The titles a path gives, in every language: a title still equal to one of them is replaced by the next path's. */
export function defaultTitles(): Set<string> {
  const out = new Set<string>();
  for (const l of LOCALES) {
    out.add(translateIn(l, 'ossler.prep.meeting'));
    out.add(translateIn(l, 'ossler.prep.interviewTitle'));
  }
  for (const id of FEATURED_FORMATS) out.add(formatById(id)!.name);
  return out;
}

/** The title after choosing a path: the path's title when the current one is blank or still a default. */
export function titleAfterChoice(current: string, pathTitle: string, defaults: Set<string> = defaultTitles()): string {
  const t = current.trim();
  return t === '' || defaults.has(t) ? pathTitle : current;
}
