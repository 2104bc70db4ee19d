import { afterEach, describe, expect, it } from 'vitest';
import { fill } from './catalogue';
import { normalise, parseLanguageList } from './locales';
import { detail, has, lookup, pageLocale, translate, translateIn } from './translate';

afterEach(() => {
  document.documentElement.setAttribute('lang', 'en');
});

describe('lookup and fallbacks', () => {
  const fixture = {
    en: { onlyEn: 'English', inDe: 'English too', all: 'E', fn: (p: Record<string, unknown>) => `n=${p.n}` },
    de: { inDe: 'Deutsch', all: 'D' },
    'de-x-sie': { all: 'S' },
  };
  it.each([
    ['en', 'onlyEn', 'English'],
    ['de', 'onlyEn', 'English'],
    ['de-x-sie', 'onlyEn', 'English'],
    ['de-x-sie', 'inDe', 'Deutsch'],
    ['de-x-sie', 'all', 'S'],
    ['de', 'all', 'D'],
    ['de', 'fn', 'n=4'],
    ['de', 'missing', 'missing'],
    ['de', 'toString', 'toString'],
  ] as const)('walks the chain from %s for %s', (locale, key, want) => {
    expect(lookup(fixture, locale, key, { n: 4 })).toBe(want);
  });

  // Keys of the real catalogues chosen for where they live.
  it.each([
    ['en', 'ossler.engine.transcribeHttp', 'Transcription failed (HTTP 503).'],
    ['de', 'ossler.engine.transcribeHttp', 'Die Transkription ist fehlgeschlagen (HTTP 503).'],
    ['de-x-sie', 'ossler.engine.transcribeHttp', 'Die Transkription ist fehlgeschlagen (HTTP 503).'],
    ['de', 'ossler.delete.closeFirst', 'Schließe diese Sitzung, bevor du sie löschst.'],
    ['de-x-sie', 'ossler.delete.closeFirst', 'Schließen Sie diese Sitzung, bevor Sie sie löschen.'],
    ['en', 'ossler.session.you', 'You'],
    ['de', 'ossler.session.you', 'Du'],
    ['de-x-sie', 'ossler.session.you', 'Sie'],
    ['de-x-sie', 'no.such.key', 'no.such.key'],
  ] as const)('%s %s', (locale, key, want) => {
    expect(translateIn(locale, key, { status: 503 })).toBe(want);
  });

  it.each([
    ['fills named placeholders', 'Saved to {path}', { path: '/a' }, 'Saved to /a'],
    ['keeps unknown placeholders', '{a} and {b}', { a: 1 }, '1 and {b}'],
    ['keeps placeholders for null values', '{a}', { a: null }, '{a}'],
    ['fills zero and false', '{n}/{f}', { n: 0, f: false }, '0/false'],
    ['does not expand inserted text again', '{a}', { a: '{b}', b: 'x' }, '{b}'],
    ['leaves other braces', 'x {not a name} {}', { x: 1 }, 'x {not a name} {}'],
  ])('%s', (_n, text, params, want) => {
    expect(fill(text, params)).toBe(want);
  });

  it.each([
    ['en', 1, 'Moved 1 session to the Trash.'],
    ['en', 3, 'Moved 3 sessions to the Trash.'],
    ['en', 1200, 'Moved 1,200 sessions to the Trash.'],
    ['de', 1, '1 Sitzung in den Papierkorb gelegt.'],
    ['de-x-sie', 2, '2 Sitzungen in den Papierkorb gelegt.'],
  ] as const)('counts in %s: %d', (locale, n, want) => {
    expect(translateIn(locale, 'ossler.delete.movedSessions', { n })).toBe(want);
  });

  it('reads the page locale from the document language and follows its changes', () => {
    document.documentElement.setAttribute('lang', 'de-x-sie');
    expect(pageLocale()).toBe('de-x-sie');
    expect(translate('ossler.session.you')).toBe('Sie');
    document.documentElement.setAttribute('lang', 'fr, de;q=0.5');
    expect(pageLocale()).toBe('de');
    document.documentElement.setAttribute('lang', 'fr');
    expect(pageLocale()).toBe('en');
  });

  it('answers has() from English and detail() with the English text', () => {
    expect(has('ossler.session.you')).toBe(true);
    expect(has('ossler.nope')).toBe(false);
    document.documentElement.setAttribute('lang', 'de');
    expect(detail('ossler.trust.declined', { origin: 'https://s' })).toEqual({
      detail: 'You did not approve the meeting service at https://s. The Ossler did not connect.',
      detailKey: 'ossler.trust.declined',
      detailParams: { origin: 'https://s' },
    });
  });
});

describe('language lists', () => {
  it.each([
    ['fr, de;q=0.8', 'de'],
    ['fr;q=1, de;q=0.5, en;q=0.9', 'en'],
    ['de;q=0, en;q=0.1', 'en'],
    ['de-AT, en', 'en'], // a supported tag beats a primary-subtag match
    ['de-AT, fr', 'de'],
    ['de_CH', 'de'],
    ['DE-X-SIE', 'de-x-sie'],
    ['de-x-du', 'de'],
    ['fr, it', null],
    ['', null],
    ['en;q=abc', 'en'], // a weight that is no number counts as the default
  ])('%j gives %s', (list, want) => {
    expect(parseLanguageList(list)).toBe(want);
  });

  it.each([
    [' De ', 'de'],
    ['de-x-du', 'de'],
    ['de-DE', null],
    [42, null],
  ])('normalises %j', (v, want) => {
    expect(normalise(v)).toBe(want);
  });
});
