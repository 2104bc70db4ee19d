// A scripted speech engine: answers each call with the next scripted reply, optionally
// after a delay on the (fake) timers, and records what it was sent.

import type { Transcript } from '../bridge';
import { wavSamples } from './pcm';

export type Reply = string | Transcript | Error | { delayMs: number; reply: string | Transcript | Error };

export class ScriptedTranscriber {
  readonly calls: { samples: number; lang?: string; at: number }[] = [];
  private script: Reply[];
  fallback: Reply = '';

  constructor(...script: Reply[]) {
    this.script = script;
  }

  push(...replies: Reply[]): void {
    this.script.push(...replies);
  }

  transcribe = (wav: Uint8Array, lang?: string): Promise<Transcript> => {
    this.calls.push({ samples: wavSamples(wav), lang, at: Date.now() });
    const next = this.script.length > 0 ? (this.script.shift() as Reply) : this.fallback;
    const delay = typeof next === 'object' && 'delayMs' in next ? next.delayMs : 0;
    const reply = typeof next === 'object' && 'delayMs' in next ? next.reply : next;
    const answer = (): Transcript => {
      if (reply instanceof Error) throw reply;
      return typeof reply === 'string' ? { text: reply, words: [] } : reply;
    };
    if (delay === 0) return Promise.resolve().then(answer);
    return new Promise((resolve, reject) =>
      setTimeout(() => {
        try {
          resolve(answer());
        } catch (e) {
          reject(e);
        }
      }, delay),
    );
  };
}
