import { isStagingHost, registrableDomain } from './domain';
import { normalise, type Locale } from './locales';

export const COOKIE_DOMAIN = 'tavelle-lang';
export const COOKIE_STAGING = 'tavelle-lang-staging';
export const COOKIE_HOST = 'tavelle-locale';
const MAX_AGE = 31536000;

/** Where cookies are read and written; the page's document in production. */
export interface CookieJar {
  get(): string;
  set(cookie: string): void;
}

export function documentJar(doc: Document = document): CookieJar {
  return { get: () => doc.cookie, set: (c) => void (doc.cookie = c) };
}

/** The cookie name the language choice uses on this host. */
export function cookieNameFor(host: string): string {
  if (!registrableDomain(host)) return COOKIE_HOST;
  return isStagingHost(host) ? COOKIE_STAGING : COOKIE_DOMAIN;
}

/** The first cookie of the name whose percent-decoded value is a locale. */
export function readLocaleCookie(cookies: string, name: string): Locale | null {
  for (const part of cookies.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0 || part.slice(0, eq).trim() !== name) continue;
    let v = part.slice(eq + 1);
    try {
      v = decodeURIComponent(v);
    } catch {
      // A malformed cookie value is passed over.
      continue;
    }
    const l = normalise(v);
    if (l) return l;
  }
  return null;
}

export function cookieText(name: string, value: string, domain?: string): string {
  return `${name}=${value}; Path=/; Max-Age=${MAX_AGE}; SameSite=Lax${domain ? `; Domain=${domain}` : ''}`;
}

export function clearText(name: string): string {
  return `${name}=; Path=/; Max-Age=0; SameSite=Lax`;
}

/**
 * Writes the language cookie: the domain cookie where the host has a
 * registrable domain (clearing the host-only one once the browser kept it),
 * else, or when the browser refused it, the host-only cookie.
 */
export function writeLanguageCookie(jar: CookieJar, host: string, locale: Locale): void {
  const domain = registrableDomain(host);
  if (domain) {
    const name = cookieNameFor(host);
    jar.set(cookieText(name, locale, domain));
    if (readLocaleCookie(jar.get(), name) === locale) {
      jar.set(clearText(COOKIE_HOST));
      return;
    }
  }
  jar.set(cookieText(COOKIE_HOST, locale));
}
