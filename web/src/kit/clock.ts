import { translate } from '../i18n/translate';

const two = (n: number) => String(n).padStart(2, '0');

/** Seconds as "m:ss" below one hour, else "h:mm:ss"; fractions are cut off. */
export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}

/** "m:ss" or "h:mm:ss" (groups not range-checked) as seconds; null for anything else. */
export function parseClock(text: string): number | null {
  const m = /^(\d+):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const [a, b, c] = [Number(m[1]), Number(m[2]), m[3] === undefined ? null : Number(m[3])];
  return c === null ? a * 60 + b : a * 3600 + b * 60 + c;
}

/** A time limit in minutes as text; none reads "No time limit". */
export function formatDuration(minutes: number | null | undefined): string {
  if (minutes === null || minutes === undefined || !(minutes > 0)) return translate('home.time.none');
  const total = Math.round(minutes);
  if (total < 60) return translate('home.time.minutes', { n: total });
  const h = Math.floor(total / 60);
  const m = total % 60;
  return m === 0 ? translate('home.time.hours', { n: h }) : translate('home.time.hoursMinutes', { h, m });
}

/** Up to three names joined by commas; more read as the first two and "{n} more". */
export function namesList(names: readonly string[]): string {
  if (names.length <= 3) return names.join(', ');
  return translate('home.names.more', { names: names.slice(0, 2).join(', '), n: names.length - 2 });
}

/** A speech-model path as its file name without ".gguf" or ".bin"; "no model" when empty. */
export function modelName(path: string | null | undefined): string {
  const p = (path ?? '').trim();
  if (!p) return translate('shell.model.none');
  const file = p.split(/[\\/]/).pop() ?? p;
  return file.replace(/\.(gguf|bin)$/i, '');
}
