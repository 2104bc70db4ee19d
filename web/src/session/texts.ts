// The interface texts the session core needs. The page's message catalogues answer first;
// the small table below holds the session texts they do not carry yet, with the same
// fallback de-x-sie → de → en → key.

import { LOCALES, type Locale } from '../i18n/locales';
import { activeLocale, translateIn as pageTranslateIn } from '../i18n/translate';

export { LOCALES, type Locale };
export type Params = Record<string, string | number>;
export type Translate = (key: string, params?: Params) => string;
export type TranslateIn = (locale: string, key: string, params?: Params) => string;


type Catalogue = Record<string, string | ((p: Params) => string)>;

const en: Catalogue = {
  'ossler.session.room': 'Room',
  'ossler.session.you': 'You',
  'ossler.session.speaker': (p) => `Speaker ${p.label}`,
  'ossler.prep.meeting': 'Meeting',
  'ossler.refine.voiceName': (p) => `Voice ${p.n}`,
  'download.note.allActions': 'All actions',
  'ossler.save.cannotWrite': 'The Ossler cannot write the session file.',
  'ossler.save.discarded': 'The Ossler closed without saving.',
  'ossler.save.stalledSeconds': (p) =>
    `The session folder did not answer in ${p.n} ${Number(p.n) === 1 ? 'second' : 'seconds'}.`,
  'ossler.save.stalledMinutes': (p) =>
    `The session folder did not answer in ${p.n} ${Number(p.n) === 1 ? 'minute' : 'minutes'}.`,
  'ossler.listen.tapFailed': 'The system audio tap did not start.',
  'ossler.listen.systemUnavailable':
    'System audio is unavailable. In System Settings, allow "System Audio Recording Only" for Tavelle Ossler.',
  'ossler.listen.micUnavailable': 'Microphone unavailable. Check permission for this browser.',
  'ossler.listen.tabNoAudio':
    'The shared source has no audio. In Chrome or Edge, select a tab and select "Share audio." Firefox cannot share tab audio.',
  'ossler.mic.blocked':
    'The microphone is blocked for the Ossler. Allow it in System Settings or in the browser site settings. Then press Listen again.',
  'ossler.mic.missing': 'No microphone was found. Connect one. Then press Listen again.',
  'ossler.mic.busy': 'Another app holds the microphone. Close it. Then press Listen again.',
  'ossler.mic.gone': 'The microphone is not available any more. Pick another one. Then press Listen again.',
  'ossler.mic.noAnswer':
    'The system did not answer the microphone request. Check the microphone permission for the Ossler. Then press Listen again.',
  'ossler.task.decoding': 'Decoding the recording',
  'ossler.task.transcribingLive': (p) =>
    `Transcribing with the live model. Segment ${p.segment} of ${p.total}.`,
  'ossler.task.transcribingRefine': (p) =>
    `Transcribing with the refinement model. Segment ${p.segment} of ${p.total}.`,
  'ossler.error.heardNothing': 'The engine heard nothing in the recording.',
};

const de: Catalogue = {
  'ossler.session.room': 'Raum',
  'ossler.session.you': 'Du',
  'download.note.allActions': 'Alle Aufgaben',
};

const deSie: Catalogue = {
  'ossler.session.you': 'Sie',
};

const CATALOGUES: Record<Locale, Catalogue> = { en, de, 'de-x-sie': deSie };

function chain(locale: string): Locale[] {
  if (locale === 'de-x-sie') return ['de-x-sie', 'de', 'en'];
  if (locale === 'de' || locale === 'de-x-du') return ['de', 'en'];
  return ['en'];
}

export const tableTranslateIn: TranslateIn = (locale, key, params = {}) => {
  for (const loc of chain(locale)) {
    const entry = CATALOGUES[loc][key];
    if (entry === undefined) continue;
    return typeof entry === 'function' ? entry(params) : entry;
  }
  return key;
};

function isLocale(locale: string): locale is Locale {
  return (LOCALES as readonly string[]).includes(locale);
}

/** A key in a locale: the page's catalogues first, this table for what they do not hold yet. */
export const translateIn: TranslateIn = (locale, key, params) => {
  const loc: Locale = isLocale(locale) ? locale : locale === 'de-x-du' ? 'de' : 'en';
  const text = pageTranslateIn(loc, key, params);
  return text !== key ? text : tableTranslateIn(loc, key, params);
};

export function sessionLocale(): Locale {
  return activeLocale();
}

export const translate: Translate = (key, params) => translateIn(sessionLocale(), key, params);
