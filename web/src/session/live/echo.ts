// Whether a microphone line only repeats what the computer's sound output said, and the
// echo rules a live session applies around its microphone and system-audio streams.

export function echoWords(text: string): string[] {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{Nd}\s]/gu, ' ')
    .split(/\s+/u)
    .filter((w) => w !== '');
}

/** True when the text has at least 4 words and 55 % of its word characters occur in the references. */
export function isEcho(text: string, references: readonly string[]): boolean {
  const joined = references.filter((r) => r !== '').join(' ');
  if (joined.trim() === '') return false;
  const words = echoWords(text);
  if (words.length < 4) return false;
  const counts = new Map<string, number>();
  for (const w of echoWords(joined)) counts.set(w, (counts.get(w) ?? 0) + 1);
  let total = 0;
  let matched = 0;
  for (const w of words) {
    total += w.length;
    const left = counts.get(w) ?? 0;
    if (left > 0) {
      matched += w.length;
      counts.set(w, left - 1);
    }
  }
  return total > 0 && matched / total >= 0.55;
}

const REMEMBERED_LINES = 24;
const REFERENCE_SECONDS = 90;

/** The recent system-audio lines a microphone line is compared with. */
export class EchoMemory {
  private lines: { at: number; text: string }[] = [];

  remember(at: number, text: string): void {
    this.lines.push({ at, text });
    if (this.lines.length > REMEMBERED_LINES) this.lines.splice(0, this.lines.length - REMEMBERED_LINES);
  }

  /** Texts of lines from the last 90 s before `at`, plus the current system partial. */
  references(at: number, systemPartial = ''): string[] {
    const refs = this.lines.filter((l) => l.at >= at - REFERENCE_SECONDS).map((l) => l.text);
    if (systemPartial) refs.push(systemPartial);
    return refs;
  }

  clear(): void {
    this.lines = [];
  }
}

/**
 * Ids of microphone entries that a new system line shows to be echoes (within 45 s of it). A
 * line the user edited (its text or its speaker) is theirs now and stays.
 */
export function echoedMicEntries(
  entries: readonly { id: number; at: number; text: string; src?: string; edited?: boolean }[],
  line: { at: number; text: string },
): number[] {
  return entries.filter((e) => e.src === 'mic' && e.edited !== true && Math.abs(e.at - line.at) < 45 && isEcho(e.text, [line.text])).map((e) => e.id);
}

const GATE_HISTORY_MS = 8000;

/**
 * Holds back microphone windows that are quieter than the loudspeaker would make them,
 * while system audio plays and the microphone runs without echo cancellation.
 */
export class MicGate {
  private levels: { at: number; v: number }[] = [];
  echoCancelled = false;
  receiving = false;

  systemLevel(v: number, atMs: number): void {
    this.levels.push({ at: atMs, v });
    this.levels = this.levels.filter((l) => l.at > atMs - GATE_HISTORY_MS);
  }

  /** `atMs` (wall clock): levels older than 8 s no longer count, also when no new level came since. */
  open(windowRms: number, atMs?: number): boolean {
    if (atMs !== undefined) this.levels = this.levels.filter((l) => l.at > atMs - GATE_HISTORY_MS);
    if (this.echoCancelled || !this.receiving || this.levels.length === 0) return true;
    const level = this.levels.reduce((s, l) => s + l.v, 0) / this.levels.length / 4;
    return !(level > 0.02 && windowRms < 0.8 * level);
  }

  reset(): void {
    this.levels = [];
    this.receiving = false;
  }
}
