import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { fill, type MessageValue } from './catalogue';
import { formattersFor } from './formatters';
import { LOCALES } from './locales';
import { catalogueOf } from './translate';

const srcRoot = join(__dirname, '..');

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    if (statSync(p).isDirectory()) return sourceFiles(p);
    return /\.(ts|tsx)$/.test(f) && !/\.test\.tsx?$/.test(f) ? [p] : [];
  });
}

function textOf(v: MessageValue, params: Record<string, unknown>, locale: (typeof LOCALES)[number]): string {
  const t = typeof v === 'object' ? v.text : v;
  return typeof t === 'function' ? t(params, formattersFor(locale)) : fill(t, params);
}

const placeholders = (s: string) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe('catalogues', () => {
  it('hold in German only keys that English has', () => {
    const en = catalogueOf('en');
    for (const l of ['de', 'de-x-sie'] as const) {
      expect(Object.keys(catalogueOf(l)).filter((k) => !(k in en)), l).toEqual([]);
    }
  });

  it('translate every interface text into informal German', () => {
    const de = catalogueOf('de');
    const missing = Object.keys(catalogueOf('en')).filter((k) => k.startsWith('ossler.') && !(k in de));
    // pure number formats may stay English
    expect(missing.filter((k) => !/^\{[^}]+\}( ?[%a-zA-Z]+)?$/.test(String(catalogueOf('en')[k])))).toEqual([]);
  });

  it('keep the placeholders of the English text in every translation', () => {
    const en = catalogueOf('en');
    for (const l of ['de', 'de-x-sie'] as const) {
      for (const [k, v] of Object.entries(catalogueOf(l))) {
        const enV = en[k];
        if (typeof enV === 'function' || typeof v === 'function') continue;
        expect(placeholders(textOf(v, {}, l)), `${l} ${k}`).toEqual(placeholders(textOf(enV, {}, 'en')));
      }
    }
  });

  it('formal German does not slip into informal address', () => {
    const informal = /\b(du|dich|dir|dein\w*)\b/;
    for (const [k, v] of Object.entries(catalogueOf('de-x-sie'))) {
      expect(informal.test(textOf(v, { n: 2 }, 'de-x-sie')), k).toBe(false);
    }
  });

  it('hold every key the interface code looks up literally', () => {
    const en = catalogueOf('en');
    const used = new Set<string>();
    for (const f of sourceFiles(srcRoot)) {
      for (const m of readFileSync(f, 'utf8').matchAll(/\b(?:translate|translateIn|t)\(\s*(?:[a-z-]+,\s*)?'((?:ossler|shell|home|common)\.[A-Za-z0-9_.]+)'/g)) {
        used.add(m[1]);
      }
    }
    expect(used.size).toBeGreaterThan(0);
    expect([...used].filter((k) => !(k in en))).toEqual([]);
  });
});
