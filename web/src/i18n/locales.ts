/** The interface languages: English, German with "du", German with "Sie". */
export type Locale = 'en' | 'de' | 'de-x-sie';

export const LOCALES: readonly Locale[] = ['en', 'de', 'de-x-sie'];

export const LOCALE_LABELS: Record<Locale, string> = {
  en: 'English',
  de: 'Deutsch (du)',
  'de-x-sie': 'Deutsch (Sie)',
};

/** Where a lookup goes when a locale lacks a key. */
export const PARENT: Record<Locale, Locale | null> = { 'de-x-sie': 'de', de: 'en', en: null };

/** The chain of locales a lookup walks, starting with the locale itself. */
export function chainOf(locale: Locale): Locale[] {
  const out: Locale[] = [];
  for (let l: Locale | null = locale; l; l = PARENT[l]) out.push(l);
  return out;
}

/** Trimmed and lower-cased; a supported locale stays, "de-x-du" becomes "de", anything else is none. */
export function normalise(value: unknown): Locale | null {
  if (typeof value !== 'string') return null;
  const v = value.trim().toLowerCase();
  if (v === 'de-x-du') return 'de';
  return (LOCALES as readonly string[]).includes(v) ? (v as Locale) : null;
}

function primary(tag: string): string {
  return tag.split(/[-_]/)[0];
}

/**
 * Picks a locale from a language list such as "fr, de;q=0.8": parts with a
 * weight of 0 or less are dropped, the rest sorted by weight (highest first);
 * the first supported tag wins, else the first whose primary subtag is one.
 */
export function parseLanguageList(list: string | null | undefined): Locale | null {
  if (!list) return null;
  const parts: Array<{ tag: string; q: number; i: number }> = [];
  list.split(',').forEach((raw, i) => {
    const [tagPart, ...params] = raw.split(';');
    const tag = tagPart.trim();
    if (!tag) return;
    let q = 1;
    for (const p of params) {
      const m = /^\s*q\s*=\s*([0-9.]+)\s*$/i.exec(p);
      if (m) q = Number(m[1]);
    }
    if (!(q > 0)) return;
    parts.push({ tag, q, i });
  });
  parts.sort((a, b) => b.q - a.q || a.i - b.i);
  for (const p of parts) {
    const l = normalise(p.tag);
    if (l) return l;
  }
  for (const p of parts) {
    const l = normalise(primary(p.tag));
    if (l) return l;
  }
  return null;
}

/** The first supported locale among the browser's preferred languages (a tag, or its primary subtag). */
export function fromPreferred(langs: readonly string[]): Locale | null {
  for (const tag of langs) {
    const l = normalise(tag) ?? normalise(primary(tag.trim()));
    if (l) return l;
  }
  return null;
}
