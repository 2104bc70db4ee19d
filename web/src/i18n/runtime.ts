import { writeLanguageCookie, documentJar, type CookieJar } from './cookies';
import { normalise, type Locale } from './locales';
import { pageLocale } from './translate';

/** Sets the language cookie and the document's language. */
export function apply(locale: Locale, env: { doc?: Document; jar?: CookieJar; host?: string } = {}): void {
  const doc = env.doc ?? document;
  writeLanguageCookie(env.jar ?? documentJar(doc), env.host ?? doc.location?.host ?? '', locale);
  doc.documentElement.setAttribute('lang', locale);
}

export interface ChooseOptions {
  /** Tells the account service; only when an account is known. */
  tellAccount?: (locale: Locale) => void;
  /** Stores the choice (the settings store sends `ui_locale_set`). */
  onChoose?: (locale: Locale) => unknown;
  reload?: () => void;
  doc?: Document;
  jar?: CookieJar;
}

/**
 * Switches the interface language: for a supported locale other than the
 * current one, applies it, tells the account, stores the choice and reloads.
 * Answers whether it switched.
 */
export async function choose(value: string, current: Locale = pageLocale(), opts: ChooseOptions = {}): Promise<boolean> {
  const locale = normalise(value);
  if (!locale || locale === current) return false;
  apply(locale, { doc: opts.doc, jar: opts.jar });
  opts.tellAccount?.(locale);
  try {
    await opts.onChoose?.(locale);
  } catch {
    /* the cookie and the page language already hold the choice */
  }
  (opts.reload ?? (() => window.location.reload()))();
  return true;
}
