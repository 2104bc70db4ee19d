// A finished session with a separated voice, for the code that moves lines between voices
// and people.

import type { Entry, SessionDoc, Turn } from '../doc/types';
import { doc as baseDoc, entry, section } from './fixtures';

export const turn = (voice: string, start: number, end: number, channel: Turn['channel'] = 'sys'): Turn => ({ voice, start, end, channel });

/** A line of the system side with a word every `step` seconds. */
export const line = (id: number, speakerId: string, at: number, text: string, step = 0.3, over: Partial<Entry> = {}): Entry =>
  entry(id, speakerId, at, text, { src: 'refine', ch: 'sys', diar: 'B', words: text.split(' ').map((w, i) => ({ w, t: at + i * step })), ...over });

/** Voice 1 says three phrases on the system side; the owner speaks once on the microphone; Anna speaks alone later. */
export function voiceSession(): SessionDoc {
  return baseDoc({
    id: 'sess',
    elapsed: 60,
    speakers: [
      { id: 'you', name: 'Me', seed: 31 },
      { id: 'sp-1', name: 'Anna', seed: 34, channel: 'sys' },
      { id: 'diar-m-b', name: 'Voice 1', seed: 37, auto: true, channel: 'sys' },
    ],
    sections: [
      section('s0', 'A', [
        line(1, 'diar-m-b', 1, 'a b c'),
        line(2, 'diar-m-b', 5, 'd e', 0.4),
        entry(3, 'you', 8, 'my own line', { src: 'mic', words: [{ w: 'my', t: 8 }, { w: 'own', t: 8.2 }, { w: 'line', t: 8.4 }] }),
        line(4, 'diar-m-b', 20, 'f g h', 0.5),
        line(5, 'sp-1', 41, 'x y z', 0.5, { diar: 'C' }),
      ]),
    ],
    segments: [{ from: 0, to: 60, sectionId: 's0', speakerId: 'you', tapped: false }],
    audio: ['s0'],
    audioRanges: { s0: [{ from: 0, to: 60 }] },
    refinement: {
      results: 'r',
      turns: [turn('B', 0, 30), turn('C', 40, 50), turn('A', 7, 9, 'mic')],
      turnsFrom: 't',
      voices: { 'diar-m-b': ['B'], 'sp-1': ['C'], you: ['A'] },
    },
  });
}
