import { pageLocale } from '../i18n/translate';
import { intlTag } from '../i18n/formatters';
import { elementColor } from '../theme/moments';

/** Weekday, day of month and month of a date in the interface locale. */
export function DateBadge({ date }: { date: Date }) {
  const tag = intlTag(pageLocale());
  const part = (o: Intl.DateTimeFormatOptions) => new Intl.DateTimeFormat(tag, o).format(date);
  return (
    <span className="kit-date-badge">
      <span className="kit-date-weekday">{part({ weekday: 'short' })}</span>
      <span className="kit-date-day">{part({ day: 'numeric' })}</span>
      <span className="kit-date-month">{part({ month: 'short' })}</span>
    </span>
  );
}

/** A dot in the colour of a meeting element kind and its label. */
export function ElementChip({ kind, label, accent }: { kind: string; label: string; accent?: string | null }) {
  return (
    <span className="kit-chip" style={{ background: elementColor(kind, { suffix: 'tint', accent }) }}>
      <span className="kit-chip-dot" style={{ background: elementColor(kind, { accent }) }} />
      {label}
    </span>
  );
}
