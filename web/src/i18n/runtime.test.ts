import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { COOKIE_HOST, cookieNameFor, readLocaleCookie, writeLanguageCookie, type CookieJar } from './cookies';
import { registrableDomain } from './domain';
import { choose } from './runtime';

/** A cookie jar that keeps name=value pairs and can refuse domain cookies. */
class Jar implements CookieJar {
  readonly written: string[] = [];
  private readonly values = new Map<string, string>();
  constructor(private readonly refuseDomain = false) {}
  get() {
    return [...this.values].map(([k, v]) => `${k}=${v}`).join('; ');
  }
  set(cookie: string) {
    this.written.push(cookie);
    if (this.refuseDomain && /Domain=/.test(cookie)) return;
    const [pair] = cookie.split(';');
    const [k, v] = pair.split('=');
    if (/Max-Age=0/.test(cookie)) this.values.delete(k);
    else this.values.set(k, v);
  }
}

describe('registrable domain', () => {
  it.each([
    ['app.tavelle.com', 'tavelle.com'],
    ['www.tavelle.com:8443', 'tavelle.com'],
    ['meet.staging.tavelle.com', 'staging.tavelle.com'],
    ['team.tavelle.com', 'team.tavelle.com'],
    ['tavelle.com.', 'tavelle.com'],
    ['app.co.uk', null], // two labels left, a public suffix
    ['www.example.co.uk', 'example.co.uk'],
    ['user.github.io', 'user.github.io'],
    ['github.io', null],
    ['localhost:3100', null],
    ['ossler.localhost', null],
    ['127.0.0.1:4546', null],
    ['[::1]:4546', null],
    ['intranet', null],
    ['app.com', 'app.com'], // dropping needs three labels
  ])('%s → %s', (host, want) => {
    expect(registrableDomain(host)).toBe(want);
  });

  it.each([
    ['app.tavelle.com', 'tavelle-lang'],
    ['app.staging.tavelle.com', 'tavelle-lang-staging'],
    ['stagingx.tavelle.com', 'tavelle-lang'],
    ['127.0.0.1:4546', 'tavelle-locale'],
    ['example.co.uk', 'tavelle-lang'],
    ['foo.co.uk', 'tavelle-lang'],
    ['co.uk', 'tavelle-locale'],
  ])('cookie name on %s is %s', (host, name) => {
    expect(cookieNameFor(host)).toBe(name);
  });
});

describe('language cookie', () => {
  it('writes the domain cookie and clears the host-only one once it holds', () => {
    const jar = new Jar();
    jar.set('tavelle-locale=en; Path=/');
    writeLanguageCookie(jar, 'app.tavelle.com', 'de');
    expect(jar.written.slice(1)).toEqual([
      'tavelle-lang=de; Path=/; Max-Age=31536000; SameSite=Lax; Domain=tavelle.com',
      'tavelle-locale=; Path=/; Max-Age=0; SameSite=Lax',
    ]);
  });

  it('falls back to the host-only cookie when the browser refuses the domain cookie', () => {
    const jar = new Jar(true);
    writeLanguageCookie(jar, 'app.tavelle.com', 'de-x-sie');
    expect(jar.written.at(-1)).toBe('tavelle-locale=de-x-sie; Path=/; Max-Age=31536000; SameSite=Lax');
  });

  it('writes only a host-only cookie on a public suffix or loopback host', () => {
    for (const host of ['app.co.uk', '127.0.0.1:20001']) {
      const jar = new Jar();
      writeLanguageCookie(jar, host, 'de');
      expect(jar.written).toEqual(['tavelle-locale=de; Path=/; Max-Age=31536000; SameSite=Lax']);
    }
  });

  it.each([
    ['tavelle-lang=fr; tavelle-lang=de', 'tavelle-lang', 'de'],
    ['tavelle-lang=de-x-du', 'tavelle-lang', 'de'],
    ['tavelle-lang=de%2Dx%2Dsie', 'tavelle-lang', 'de-x-sie'],
    ['tavelle-lang=%E0%A4%A; tavelle-lang=en', 'tavelle-lang', 'en'],
    ['xtavelle-lang=de', 'tavelle-lang', null],
    [`${COOKIE_HOST}=de`, 'tavelle-lang', null],
  ])('reads %j', (cookies, name, want) => {
    expect(readLocaleCookie(cookies, name)).toBe(want);
  });
});

describe('choosing a language', () => {
  afterEach(() => document.documentElement.setAttribute('lang', 'en'));

  it('applies, tells the account, stores and reloads for a new locale', async () => {
    const calls: string[] = [];
    const jar = new Jar();
    const switched = await choose('de-x-du', 'en', {
      jar,
      tellAccount: (l) => calls.push(`account ${l}`),
      onChoose: async (l) => void calls.push(`store ${l}`),
      reload: () => calls.push('reload'),
    });
    expect(switched).toBe(true);
    expect(calls).toEqual(['account de', 'store de', 'reload']);
    expect(document.documentElement.getAttribute('lang')).toBe('de');
    expect(jar.written).toHaveLength(1);
  });

  it.each([
    ['the same locale', 'en'],
    ['an unsupported locale', 'fr'],
  ])('does nothing for %s', async (_n, value) => {
    const reload = vi.fn();
    expect(await choose(value, 'en', { reload, jar: new Jar() })).toBe(false);
    expect(reload).not.toHaveBeenCalled();
  });

  it('still reloads when storing the choice fails', async () => {
    const reload = vi.fn();
    await choose('de', 'en', { reload, jar: new Jar(), onChoose: () => Promise.reject(new Error('x')) });
    expect(reload).toHaveBeenCalledOnce();
  });
});

describe('start-up language script', () => {
  const script = readFileSync(join(__dirname, '../boot/locale.boot.js'), 'utf8');

  function runBoot(env: { cookie: string; host: string; languages: string[] }): string | null {
    const root = { lang: 'en', setAttribute(_k: string, v: string) { this.lang = v; } };
    const fakeDoc = { cookie: env.cookie, documentElement: root };
    // eslint-disable-next-line no-new-func
    new Function('document', 'location', 'navigator', script)(fakeDoc, { hostname: env.host }, { languages: env.languages, language: env.languages[0] });
    return root.lang;
  }

  it.each([
    ['the domain cookie', 'tavelle-lang=de-x-sie; tavelle-locale=en', 'app.tavelle.com', ['en'], 'de-x-sie'],
    ['the host-only cookie', 'tavelle-locale=de', 'app.tavelle.com', ['en'], 'de'],
    ['staging reads its own cookie', 'tavelle-lang=de; tavelle-lang-staging=de-x-sie', 'app.staging.tavelle.com', ['en'], 'de-x-sie'],
    ['staging ignores the production cookie', 'tavelle-lang=de', 'app.staging.tavelle.com', ['en'], 'en'],
    ['a cookie that is no locale', 'tavelle-lang=fr', 'app.tavelle.com', ['de-CH', 'en'], 'de'],
    ['browser preferences in order', '', '127.0.0.1', ['fr-FR', 'de-AT', 'en'], 'de'],
    ['nothing usable', '', '127.0.0.1', ['fr'], 'en'],
  ])('%s', (_n, cookie, host, languages, want) => {
    expect(runBoot({ cookie, host, languages })).toBe(want);
  });
});
