// A finished session with a separated voice, for the views that move lines between voices
// and people.

import type { Entry, SessionDoc } from '../../../session/doc/types';
import { doc as baseDoc, entry, section } from '../../../session/testing/fixtures';

export const line = (id: number, speakerId: string, at: number, text: string, step = 0.3, over: Partial<Entry> = {}): Entry =>
  entry(id, speakerId, at, text, { src: 'refine', ch: 'sys', diar: 'B', words: text.split(' ').map((w, i) => ({ w, t: at + i * step })), ...over });

/** Voice 1 says three phrases on the system side; Anna speaks alone later. */
export const held: SessionDoc = baseDoc({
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
      line(4, 'diar-m-b', 20, 'f g h', 0.5),
      line(5, 'sp-1', 41, 'x y z', 0.5, { diar: 'C' }),
    ]),
  ],
  segments: [{ from: 0, to: 60, sectionId: 's0', speakerId: 'you', tapped: false }],
  audio: ['s0'],
  audioRanges: { s0: [{ from: 0, to: 60 }] },
  refinement: {
    results: 'r',
    turns: [
      { voice: 'B', start: 0, end: 30, channel: 'sys' },
      { voice: 'C', start: 40, end: 50, channel: 'sys' },
    ],
    turnsFrom: 't',
    voices: { 'diar-m-b': ['B'], 'sp-1': ['C'] },
  },
});

