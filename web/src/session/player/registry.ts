// The session's player registry: through it the transcript seeks the right section's
// recording player, also before that player is mounted.

export interface RegisteredPlayer {
  /** Plays from a meeting second. */
  seek(second: number): void;
  /** Stands at a meeting second without playing. */
  cue(second: number): void;
  /** Whether a heard point exists at or after the second. */
  reaches(second: number): boolean;
}

export interface PlayerPort {
  register(sectionId: string | null, player: RegisteredPlayer): () => void;
  watch(listener: () => void): () => void;
  seekable(sectionId: string, second?: number): boolean;
  seek(sectionId: string, second: number): void;
  cue(sectionId: string, second: number): void;
  cueNext(sectionId: string, second: number): void;
}

interface Pending {
  second: number;
  /** A "next" cue waits for the section's next player (kept through seeks). */
  next: boolean;
}

const NULL_KEY = '\u0000';

export class PlayerRegistry implements PlayerPort {
  private readonly players = new Map<string, RegisteredPlayer>();
  private readonly pending = new Map<string, Pending>();
  private readonly watchers = new Set<() => void>();

  private notify(): void {
    for (const w of [...this.watchers]) w();
  }

  private playerFor(sectionId: string): RegisteredPlayer | undefined {
    return this.players.get(sectionId) ?? this.players.get(NULL_KEY);
  }

  register(sectionId: string | null, player: RegisteredPlayer): () => void {
    const key = sectionId ?? NULL_KEY;
    this.players.set(key, player);
    if (sectionId === null) {
      const first = this.pending.entries().next();
      if (!first.done) {
        this.pending.delete(first.value[0]);
        player.cue(first.value[1].second);
      }
    } else {
      const cue = this.pending.get(key);
      if (cue) {
        this.pending.delete(key);
        player.cue(cue.second);
      }
    }
    this.notify();
    return () => {
      if (this.players.get(key) !== player) return;
      this.players.delete(key);
      this.notify();
    };
  }

  watch(listener: () => void): () => void {
    this.watchers.add(listener);
    return () => this.watchers.delete(listener);
  }

  seekable(sectionId: string, second?: number): boolean {
    const p = this.playerFor(sectionId);
    if (!p) return false;
    return second === undefined || p.reaches(second);
  }

  seek(sectionId: string, second: number): void {
    const p = this.playerFor(sectionId);
    const waiting = this.pending.get(sectionId);
    if (waiting?.next) waiting.second = second;
    else this.pending.delete(sectionId);
    p?.seek(second);
  }

  cue(sectionId: string, second: number): void {
    const p = this.playerFor(sectionId);
    if (p) {
      this.pending.delete(sectionId);
      p.cue(second);
      return;
    }
    this.pending.set(sectionId, { second, next: false });
  }

  cueNext(sectionId: string, second: number): void {
    this.pending.set(sectionId, { second, next: true });
  }
}

/** The registry of a stored session shown for reading: nothing seeks. */
export const inertRegistry: PlayerPort = {
  register: () => () => {},
  watch: () => () => {},
  seekable: () => false,
  seek: () => {},
  cue: () => {},
  cueNext: () => {},
};
