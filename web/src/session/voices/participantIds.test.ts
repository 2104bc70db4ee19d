import { describe, expect, it } from 'vitest';
import type { Segment, Speaker, Turn } from '../doc/types';
import { IdCounter } from '../ids';
import { mergeRefineResult } from '../refine/merge';
import { emptyRecord, type RecordWord, type RefineRecord } from '../refine/record';
import { entry, section } from '../testing/fixtures';
import { mergeSpeakers, removeAutomaticVoices } from './edits';
import { type VoiceDraft, type VoicesMap, voicesFromEntries } from './speakers';

// A meeting's room names its participants, and a participant keeps that id as the key of its
// voices: "__proto__" and "constructor" are ids like any other and keep their labels.

const you: Speaker = { id: 'you', name: 'Me', seed: 31 };
const auto: Speaker = { id: 'diar-a', name: 'Voice 1', seed: 37, auto: true };
const seg = (speakerId: string, from: number, to: number, tapped: boolean): Segment => ({ from, to, sectionId: 's0', speakerId, tapped });
const turn = (voice: string, start: number, end: number, channel: Turn['channel']): Turn => ({ voice, start, end, channel });
const say = (text: string, from: number, channel: RecordWord['channel']): RecordWord[] =>
  text.split(' ').map((word, i) => ({ word, start: from + i * 0.4, end: from + i * 0.4 + 0.3, sectionId: 's0', channel }));
/** The map as it is stored and read back. */
const stored = (voices: VoicesMap | undefined) => JSON.parse(JSON.stringify(voices ?? null)) as VoicesMap;
const voicesOf = (id: string, labels: string[]): VoicesMap => JSON.parse(`{"you":["m"],${JSON.stringify(id)}:${JSON.stringify(labels)}}`);

function draft(id: string, voices: VoicesMap): VoiceDraft {
  return {
    speakers: [you, { id, name: 'Ana', seed: 34 }, auto],
    sections: [section('s0', 'A', [entry(1, 'you', 0, 'hi', { diar: 'm' }), entry(2, id, 2, 'one', { diar: 'q' }), entry(3, 'diar-a', 4, 'two', { diar: 'a' })])],
    segments: [],
    voices,
  };
}

function merged(id: string): VoicesMap | undefined {
  const ids = new IdCounter();
  ids.raise(100);
  const doc = {
    id: 'x',
    mode: 'call' as const,
    elapsed: 40,
    speakers: [you, { id, name: 'Ana', seed: 34 }],
    sections: [section('s0', 'A', [entry(1, 'you', 0, 'old mic line'), entry(2, id, 10, 'old system line', { src: 'sys' })])],
    segments: [seg('you', 0, 5, false), seg(id, 9, 19, true)],
    audio: ['s0'],
    audioRanges: { s0: [{ from: 0, to: 20 }] },
  };
  const record: RefineRecord = {
    ...emptyRecord(),
    words: { status: 'done' },
    speakers: { status: 'done' },
    sectionWords: { s0: [...say('hello there my friend', 0, 'mic'), ...say('good to see you', 10, 'sys')] },
    sectionAudioKey: { s0: '0.00-20.00' },
    turns: [turn('A', 0, 5, 'mic'), turn('B', 10, 15, 'sys')],
    turnsId: 't1',
    turnsAudioKey: 's0:0.00-20.00',
    results: 'r1',
    sectionLayout: { s0: 'stereo' },
  };
  return mergeRefineResult(doc, record, { nextId: () => ids.next(), onMeasures: () => undefined }).refinement?.voices;
}

const cases: [string, (id: string) => VoicesMap | undefined, string[]][] = [
  ['an automatic voice merged into the participant', (id) => mergeSpeakers(draft(id, { you: ['m'], 'diar-a': ['a'] }), 'diar-a', id)?.voices, ['a']],
  [
    'the automatic voices removed',
    (id) => removeAutomaticVoices(draft(id, voicesOf(id, ['q'])), { results: 'r', turnsFrom: 't', turns: [turn('q', 2, 3, 'mono')], voices: voicesOf(id, ['q']) })?.refinement?.voices,
    ['q'],
  ],
  [
    'the automatic voices removed, as the lines keep them',
    (id) => removeAutomaticVoices(draft(id, voicesOf(id, ['q'])), undefined)?.draft.voices,
    ['q'],
  ],
  ['voices read from the labelled lines', (id) => voicesFromEntries(draft(id, {}).sections), ['q']],
  ['a refine result merged with the participant tapped', merged, ['B']],
];

describe('a participant whose id is a property every object has', () => {
  it.each(['__proto__', 'constructor', 'toString'].flatMap((id) => cases.map(([what, run, labels]) => [id, what, run, labels] as const)))(
    '%s keeps its labels: %s',
    (id, _what, run, labels) => {
      const voices = run(id);
      expect(voices && Object.hasOwn(voices, id)).toBe(true);
      expect(Object.hasOwn(stored(voices), id) && stored(voices)[id]).toEqual(labels);
    },
  );
});
