// A vault stand-in for save queue tests: every write waits until the test answers it,
// unless an automatic answer is set.

import type { AudioFormat, SessionDoc } from '../doc/types';

export interface Pending<T> {
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export interface DocCall extends Pending<boolean> {
  doc: SessionDoc;
  generation: number;
}

export interface AudioCall extends Pending<AudioFormat | null> {
  id: string;
  section: string;
  wav: Uint8Array;
  generation: number;
}

export class FakeVault {
  readonly docs: DocCall[] = [];
  readonly audio: AudioCall[] = [];
  autoDoc: boolean | null = null;
  autoAudio: ((section: string) => AudioFormat | null) | null = null;

  saveDoc = (doc: SessionDoc, generation: number): Promise<boolean> =>
    new Promise<boolean>((resolve, reject) => {
      this.docs.push({ doc, generation, resolve, reject });
      if (this.autoDoc !== null) resolve(this.autoDoc);
    });

  saveAudio = (id: string, section: string, wav: Uint8Array, generation: number): Promise<AudioFormat | null> =>
    new Promise<AudioFormat | null>((resolve, reject) => {
      this.audio.push({ id, section, wav, generation, resolve, reject });
      if (this.autoAudio) resolve(this.autoAudio(section));
    });
}

/** Lets queued promise callbacks run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
