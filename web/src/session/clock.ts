// Clock texts of the session views and the note: m:ss below an hour, h:mm:ss above.

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  if (s < 3600) return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${h}:${pad2(m)}:${pad2(s % 60)}`;
}

/** Reads "m:ss" or "h:mm:ss" (groups not range-checked); null when the text is no clock. */
export function parseClock(text: string): number | null {
  const m = /^(\d+):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const a = Number(m[1]);
  const b = Number(m[2]);
  if (m[3] === undefined) return a * 60 + b;
  return a * 3600 + b * 60 + Number(m[3]);
}
