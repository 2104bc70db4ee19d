// A finished call of two recorded sections and the refine answers that fit it.

import type { SessionDoc, Turn } from '../../doc/types';
import { doc, entry, section } from '../../testing/fixtures';
import type { RecordWord } from '../record';

export function say(text: string, from: number, channel: RecordWord['channel'], sectionId: string): Record<string, unknown>[] {
  return text.split(' ').map((word, i) => ({ word, start: from + i * 0.4, end: from + i * 0.4 + 0.3, sectionId, channel }));
}

export const turn = (voice: string, start: number, end: number, channel: Turn['channel']): Turn => ({ voice, start, end, channel });

/** Anna speaks on the system side from 9 s in the first section; the owner on the microphone. */
export function callDoc(over: Partial<SessionDoc> = {}): SessionDoc {
  return doc({
    id: 'sess',
    elapsed: 40,
    speakers: [
      { id: 'you', name: 'Me', seed: 31 },
      { id: 'sp-1', name: 'Anna', seed: 34 },
    ],
    sections: [
      section('s0', 'Status', [entry(1, 'you', 1, 'hallo there my friend'), entry(2, 'sp-1', 10, 'good to see you', { src: 'sys' })]),
      section('s1', 'Plans', [entry(3, 'you', 22, 'let us begin'), entry(4, 'you', 30, 'A note I typed.', { src: undefined })]),
    ],
    segments: [
      { from: 0, to: 9, sectionId: 's0', speakerId: 'you', tapped: true },
      { from: 9, to: 20, sectionId: 's0', speakerId: 'sp-1', tapped: true },
      { from: 20, to: 40, sectionId: 's1', speakerId: 'you', tapped: true },
    ],
    audio: ['s0', 's1'],
    audioFormat: 'wav',
    audioRanges: { s0: [{ from: 0, to: 20 }], s1: [{ from: 20, to: 40 }] },
    ...over,
  });
}

export const SESSION_KEY = 's0:0.00-20.00|s1:20.00-40.00';

export const WORDS_DONE = {
  state: 'done',
  words: { status: 'done', progress: 1, pluginId: 'words-1', pluginVersion: '2.0', sectionsDone: 2, sectionsTotal: 2 },
  sectionWords: {
    s0: [...say('hello there my friend', 1, 'mic', 's0'), ...say('good to see you', 10, 'sys', 's0')],
    s1: say('let us begin', 22, 'mic', 's1'),
  },
  sectionLayout: { s0: 'stereo', s1: 'stereo' },
};

export const SPEAKERS_DONE = {
  state: 'done',
  speakers: { status: 'done', progress: 1, pluginId: 'diar-1', pluginVersion: '1.1' },
  turns: [turn('A', 0.5, 3, 'mic'), turn('B', 9.5, 12, 'sys'), turn('A', 21.5, 24, 'mic')],
  voices: 2,
};

export const running = (progress: number, done: number) => ({
  state: 'running',
  words: { status: 'running', progress, sectionsDone: done, sectionsTotal: 2 },
});
