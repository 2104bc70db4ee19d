/** The six day-moment themes, in wheel order. */
export const MOMENTS = ['morning', 'noon', 'golden', 'twilight', 'dusk', 'night'] as const;
export type Moment = (typeof MOMENTS)[number];

export const DARK_MOMENTS: ReadonlySet<Moment> = new Set(['dusk', 'night']);
export const THEME_KEY = 'tavelle-theme';
export const THEME_ATTR = 'data-theme';

export function isMoment(v: unknown): v is Moment {
  return typeof v === 'string' && (MOMENTS as readonly string[]).includes(v);
}

/** The moment of an hour; with a dark preference every moment but night becomes dusk. */
export function momentOfHour(hour: number, prefersDark = false): Moment {
  const m: Moment =
    hour < 6 ? 'night' : hour < 11 ? 'morning' : hour < 16 ? 'noon' : hour < 19 ? 'golden' : hour < 21 ? 'twilight' : hour < 23 ? 'dusk' : 'night';
  return prefersDark && m !== 'night' ? 'dusk' : m;
}

/**
 * The colour of a meeting element: its layout variable, or an accent's when the element names one.
 * A kind comes from vault files and the meeting service: only a plain name becomes part of the
 * variable's name, so that no kind can add CSS of its own (an image address the page would fetch).
 * Any other kind reads like a kind without a colour of its own.
 */
export function elementColor(kind: string, opts: { suffix?: 'tint' | 'deep'; accent?: string | null } = {}): string {
  if (opts.accent) return `var(--accent-${opts.accent})`;
  const name = /^[A-Za-z0-9_-]+$/.test(kind) ? kind : 'none';
  return `var(--el-${name}${opts.suffix ? `-${opts.suffix}` : ''})`;
}
