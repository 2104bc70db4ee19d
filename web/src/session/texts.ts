// The few interface texts the session core needs, in the three interface locales.
// The page's message runtime can take over through `setSessionTranslator`; until then
// (and in tests) this small table answers, falling back de-x-sie → de → en → key.

export type Locale = 'en' | 'de' | 'de-x-sie';
export type Params = Record<string, string | number>;
export type Translate = (key: string, params?: Params) => string;
export type TranslateIn = (locale: string, key: string, params?: Params) => string;

export const LOCALES: readonly Locale[] = ['en', 'de', 'de-x-sie'];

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

let activeLocale: string = 'en';
let translator: Translate = (key, params) => tableTranslateIn(activeLocale, key, params);
let translatorIn: TranslateIn = tableTranslateIn;

/** Plug in the page's message runtime (and its active locale). */
export function setSessionTranslator(t: Translate, tIn: TranslateIn, locale?: string): void {
  translator = t;
  translatorIn = tIn;
  if (locale) activeLocale = locale;
}

export function setSessionLocale(locale: string): void {
  activeLocale = locale;
}

export function sessionLocale(): string {
  return activeLocale;
}

export const translate: Translate = (key, params) => translator(key, params);
export const translateIn: TranslateIn = (locale, key, params) => translatorIn(locale, key, params);
