import type { Locale } from './locales';

export interface PluralForms {
  zero?: string;
  one?: string;
  two?: string;
  few?: string;
  many?: string;
  other: string;
}

/** Locale-aware formatting handed to catalogue functions. */
export interface Formatters {
  locale: Locale;
  plural(n: number, forms: PluralForms): string;
  number(n: number, options?: Intl.NumberFormatOptions): string;
  date(d: Date | number, options?: Intl.DateTimeFormatOptions): string;
  time(d: Date | number, options?: Intl.DateTimeFormatOptions): string;
  list(items: string[], type?: 'conjunction' | 'disjunction' | 'unit'): string;
  relative(value: number, unit: Intl.RelativeTimeFormatUnit, options?: Intl.RelativeTimeFormatOptions): string;
}

/** The platform tag for a locale ("de-x-sie" formats as German). */
export function intlTag(locale: Locale): string {
  return locale === 'en' ? 'en' : 'de';
}

const made = new Map<Locale, Formatters>();

export function formattersFor(locale: Locale): Formatters {
  const have = made.get(locale);
  if (have) return have;
  const tag = intlTag(locale);
  const rules = new Intl.PluralRules(tag);
  const f: Formatters = {
    locale,
    plural(n, forms) {
      if (n === 0 && forms.zero !== undefined) return forms.zero;
      const cat = rules.select(n) as keyof PluralForms;
      return forms[cat] ?? forms.other;
    },
    number: (n, options) => new Intl.NumberFormat(tag, options).format(n),
    date: (d, options) => new Intl.DateTimeFormat(tag, options ?? { dateStyle: 'medium' }).format(d),
    time: (d, options) => new Intl.DateTimeFormat(tag, options ?? { timeStyle: 'short' }).format(d),
    list: (items, type = 'conjunction') => new Intl.ListFormat(tag, { type }).format(items),
    relative: (value, unit, options) =>
      new Intl.RelativeTimeFormat(tag, options ?? { numeric: 'auto' }).format(value, unit),
  };
  made.set(locale, f);
  return f;
}
