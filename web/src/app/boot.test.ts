import { describe, expect, it } from 'vitest';
import type { Locale } from '../i18n/locales';
import { bootstrapLocale, RELOAD_GUARD } from './boot';

function rig(stored: string | null | Error, pageLang: string | null, guard: string | null = null) {
  const log: string[] = [];
  const storage = new Map<string, string>();
  if (guard !== null) storage.set(RELOAD_GUARD, guard);
  const bridge = {
    uiLocaleGet: async () => {
      if (stored instanceof Error) throw stored;
      return stored;
    },
    uiLocaleSet: async (l: string) => void log.push(`store ${l}`),
  };
  const env = {
    pageLang,
    guard: {
      getItem: (k: string) => storage.get(k) ?? null,
      setItem: (k: string, v: string) => void storage.set(k, v),
      removeItem: (k: string) => void storage.delete(k),
    },
    apply: (l: Locale) => void log.push(`apply ${l}`),
    reload: () => void log.push('reload'),
  };
  return { bridge, env, log, storage };
}

describe('locale bootstrap', () => {
  it.each<[string, string | null | Error, string | null, string | null, boolean, string[], string | null]>([
    ['nothing stored keeps the page language and stores it for the back end', null, 'de', null, false, ['store de'], null],
    ['nothing stored and no page language stores nothing', null, 'fr', null, false, [], null],
    ['a failed read keeps the page language', new Error('x'), 'de', null, false, [], null],
    ['the stored language is the page language: the guard goes', 'de', 'de', 'de', false, [], null],
    ['another stored language applies and reloads once', 'de-x-sie', 'en', null, true, ['apply de-x-sie', 'reload'], 'de-x-sie'],
    ['the guard stops a second reload', 'de-x-sie', 'en', 'de-x-sie', false, ['apply de-x-sie'], 'de-x-sie'],
    ['a guard for another language does not', 'de', 'en', 'de-x-sie', true, ['apply de', 'reload'], 'de'],
    ['a stored value that normalises differently is written back', ' DE-X-DU ', 'de', null, false, ['store de'], null],
    ['an invalid stored value becomes the page language', 'klingon', 'de-x-sie', null, false, ['store de-x-sie'], null],
    ['an invalid stored value and an invalid page language do nothing', 'klingon', 'fr', null, false, [], null],
  ])('%s', async (_n, stored, page, guard, reloads, log, guardAfter) => {
    const r = rig(stored, page, guard);
    expect(await bootstrapLocale(r.bridge, r.env)).toBe(reloads);
    expect(r.log).toEqual(log);
    expect(r.storage.get(RELOAD_GUARD) ?? null).toBe(guardAfter);
  });
});
