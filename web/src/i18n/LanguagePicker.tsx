import { useId } from 'react';
import { LOCALES, LOCALE_LABELS, type Locale } from './locales';
import { pageLocale, translate } from './translate';

/** The language select: the three locales, each option marked with its own language. */
export function LanguagePicker({ onPick, hideLabel = false }: { onPick(locale: Locale): void; /** A heading beside it names it already. */ hideLabel?: boolean }) {
  const id = useId();
  const current = pageLocale();
  return (
    <span className="kit-language">
      <label htmlFor={id} className={hideLabel ? 'kit-visually-hidden' : undefined}>
        {translate('shell.language')}
      </label>
      <select id={id} value={current} onChange={(e) => onPick(e.target.value as Locale)}>
        {LOCALES.map((l) => (
          <option key={l} value={l} lang={l}>
            {LOCALE_LABELS[l]}
          </option>
        ))}
      </select>
    </span>
  );
}
