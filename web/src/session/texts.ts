// The interface texts the session core needs, looked up in the page's message catalogues
// with the fallback de-x-sie → de → en → key.

import { LOCALES, type Locale } from '../i18n/locales';
import { activeLocale, translateIn as pageTranslateIn } from '../i18n/translate';

export { LOCALES, type Locale };
export type Params = Record<string, string | number>;
export type Translate = (key: string, params?: Params) => string;
export type TranslateIn = (locale: string, key: string, params?: Params) => string;

function isLocale(locale: string): locale is Locale {
  return (LOCALES as readonly string[]).includes(locale);
}

/** A key in a locale; "de-x-du" counts as "de", any other unknown locale as "en". */
export const translateIn: TranslateIn = (locale, key, params) => {
  const loc: Locale = isLocale(locale) ? locale : locale === 'de-x-du' ? 'de' : 'en';
  return pageTranslateIn(loc, key, params);
};

export function sessionLocale(): Locale {
  return activeLocale();
}

export const translate: Translate = (key, params) => translateIn(sessionLocale(), key, params);
