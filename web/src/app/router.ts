// Mirrors the page into the address's hash and the browser history. Every
// entry the router makes carries {ossler: index} into its own list of
// entries, so a history step can tell the router's entries from foreign ones.

export interface HistoryLike {
  readonly state: unknown;
  pushState(data: unknown, unused: string, url?: string | null): void;
  replaceState(data: unknown, unused: string, url?: string | null): void;
  back(): void;
  forward(): void;
}

/** The router's index of a history state, or null for an entry the router did not make. */
export function entryIndex(state: unknown): number | null {
  if (!state || typeof state !== 'object') return null;
  const i = (state as { ossler?: unknown }).ossler;
  return typeof i === 'number' && Number.isInteger(i) && i >= 0 ? i : null;
}

export class HashRouter {
  private entries: string[] = [];
  private index = 0;
  /** Set by a user's history step until the page it asked for is shown. */
  private stepped = false;
  private replacing = false;

  constructor(private readonly history: HistoryLike) {}

  /** Writes the current route into the current entry as index 0. */
  start(hash: string): void {
    this.entries = [hash];
    this.index = 0;
    this.history.replaceState({ ossler: 0 }, '', hash);
  }

  /**
   * Mirrors the route shown. Right after a user's history step the entry is
   * kept while an open is pending, and otherwise corrected in place; without
   * a step a differing route is pushed (or replaces the entry when asked).
   */
  show(hash: string, pendingOpen: boolean): void {
    if (this.stepped) {
      if (pendingOpen) return;
      this.stepped = false;
      if (hash !== this.entries[this.index]) this.replace(hash);
      return;
    }
    if (hash === this.entries[this.index]) return;
    if (this.replacing) {
      this.replacing = false;
      this.replace(hash);
      return;
    }
    this.index += 1;
    this.entries.splice(this.index, this.entries.length, hash);
    this.history.pushState({ ossler: this.index }, '', hash);
  }

  /** A history step by the user arrived at `hash`; an entry the router did not make is adopted after the current one. */
  popped(state: unknown, hash: string): void {
    const i = entryIndex(state);
    if (i === null) {
      this.index += 1;
      this.entries.splice(this.index, this.entries.length, hash);
      this.history.replaceState({ ossler: this.index }, '', hash);
    } else {
      this.index = i;
      this.entries[i] = hash;
    }
    this.stepped = true;
  }

  /** Steps back when the previous entry is the wanted route; answers whether it did. */
  backTo(hash: string): boolean {
    if (this.index > 0 && this.entries[this.index - 1] === hash) {
      this.history.back();
      return true;
    }
    return false;
  }

  /** The next differing show replaces the current entry instead of pushing. */
  replaceNext(): void {
    this.replacing = true;
  }

  back(): void {
    this.history.back();
  }

  forward(): void {
    this.history.forward();
  }

  /** For tests and diagnostics: the router's entries and its position. */
  snapshot(): { entries: string[]; index: number; stepped: boolean } {
    return { entries: [...this.entries], index: this.index, stepped: this.stepped };
  }

  private replace(hash: string): void {
    this.entries[this.index] = hash;
    this.history.replaceState({ ossler: this.index }, '', hash);
  }
}
