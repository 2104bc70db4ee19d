import { render, type Catalogue, type Params } from './catalogue';
import { de } from './catalogues/de';
import { deSie } from './catalogues/de-x-sie';
import { en } from './catalogues/en';
import { formatsDe } from './catalogues/formats.de';
import { formatsDeSie } from './catalogues/formats.de-x-sie';
import { formatsEn } from './catalogues/formats.en';
import { pagesDe } from './catalogues/pages.de';
import { pagesDeSie } from './catalogues/pages.de-x-sie';
import { pagesEn } from './catalogues/pages.en';
import { sessionDe } from './catalogues/session.de';
import { sessionDeSie } from './catalogues/session.de-x-sie';
import { sessionEn } from './catalogues/session.en';
import { settingsDe } from './catalogues/settings.de';
import { settingsDeSie } from './catalogues/settings.de-x-sie';
import { settingsEn } from './catalogues/settings.en';
import { shellDe } from './catalogues/shell.de';
import { shellDeSie } from './catalogues/shell.de-x-sie';
import { shellEn } from './catalogues/shell.en';
import { formattersFor } from './formatters';
import { chainOf, parseLanguageList, type Locale } from './locales';

const catalogues: Record<Locale, Catalogue> = {
  en: { ...en, ...shellEn, ...pagesEn, ...formatsEn, ...sessionEn, ...settingsEn },
  de: { ...de, ...shellDe, ...pagesDe, ...formatsDe, ...sessionDe, ...settingsDe },
  'de-x-sie': { ...deSie, ...shellDeSie, ...pagesDeSie, ...formatsDeSie, ...sessionDeSie, ...settingsDeSie },
};

let cachedLang: string | null | undefined;
let cachedLocale: Locale = 'en';

/** The page's locale, read from the document's language attribute ("en" when nothing matches). */
export function pageLocale(doc: Document | undefined = globalThis.document): Locale {
  const lang = doc?.documentElement?.getAttribute('lang') ?? null;
  if (lang !== cachedLang) {
    cachedLang = lang;
    cachedLocale = parseLanguageList(lang) ?? 'en';
  }
  return cachedLocale;
}

/** A number formatted for the page's locale (decimal comma in German). */
export function formatNumber(n: number, options?: Intl.NumberFormatOptions): string {
  return formattersFor(pageLocale()).number(n, options);
}

/** The interface's current locale. */
export function activeLocale(): Locale {
  return pageLocale();
}

/** The text of a key in a given locale, walking de-x-sie → de → en; the key itself when found nowhere. */
export function translateIn(locale: Locale, key: string, params?: Params): string {
  return lookup(catalogues, locale, key, params);
}

/** The lookup over a given set of catalogues. */
export function lookup(cats: Record<Locale, Catalogue>, locale: Locale, key: string, params?: Params): string {
  for (const l of chainOf(locale)) {
    const v = Object.prototype.hasOwnProperty.call(cats[l], key) ? cats[l][key] : undefined;
    if (v !== undefined) return render(v, params, formattersFor(locale));
  }
  return key;
}

/** The text of a key in the page's locale. */
export function translate(key: string, params?: Params): string {
  return translateIn(pageLocale(), key, params);
}

/** Whether the English catalogue holds the key. */
export function has(key: string): boolean {
  return Object.prototype.hasOwnProperty.call(catalogues.en, key);
}

/** The English text with its key, for texts that go to the service. */
export function detail(key: string, params?: Params): { detail: string; detailKey: string; detailParams?: Params } {
  const out: { detail: string; detailKey: string; detailParams?: Params } = {
    detail: translateIn('en', key, params),
    detailKey: key,
  };
  if (params) out.detailParams = params;
  return out;
}

/** Catalogue access for checks over all keys. */
export function catalogueOf(locale: Locale): Catalogue {
  return catalogues[locale];
}
