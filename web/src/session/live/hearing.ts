// When speech was last heard and whose lines were heard recently, for the menubar.

import { SPEECH_RMS } from './segmenter';

const SPEAKING_MS = 1500;
const FORGET_MS = 60_000;
const FIRST = 5;

export class HearingTracker {
  private lastByName = new Map<string, number>();
  private lastSpeech = -Infinity;

  hear(level: number, time: number, name?: string): void {
    if (!(level > SPEECH_RMS)) return;
    this.lastSpeech = Math.max(this.lastSpeech, time);
    if (name) this.note(name, time);
  }

  /** Capture levels are reported as min(1, 4 × RMS). */
  hearLevel(level: number, time: number): void {
    this.hear(level / 4, time);
  }

  line(name: string, time: number): void {
    if (name) this.note(name, time);
  }

  speaking(now: number): boolean {
    return now - this.lastSpeech < SPEAKING_MS;
  }

  heard(now: number): string[] {
    for (const [name, t] of [...this.lastByName]) if (now - t >= FORGET_MS) this.lastByName.delete(name);
    const recent = [...this.lastByName].sort((a, b) => b[1] - a[1]).map(([name]) => name);
    const byName = (a: string, b: string) => a.localeCompare(b);
    return [...recent.slice(0, FIRST).sort(byName), ...recent.slice(FIRST).sort(byName)];
  }

  reset(): void {
    this.lastByName.clear();
    this.lastSpeech = -Infinity;
  }

  private note(name: string, time: number): void {
    this.lastByName.set(name, Math.max(this.lastByName.get(name) ?? -Infinity, time));
  }
}
