import { describe, expect, it } from 'vitest';
import type { Range, Segment } from '../../../session/doc/types';
import { clipInRecording } from './panelModel';

const segments: Segment[] = [
  { sectionId: 's0', speakerId: 'you', from: 0, to: 12, tapped: false },
  { sectionId: 's0', speakerId: 'you', from: 15, to: 25, tapped: false },
];

describe('where a voice clip lies in its section recording', () => {
  it.each<[string, Record<string, Range[]> | undefined, { start: number; end: number }, { from: number; to: number }]>([
    ['without stored ranges, through the segments', undefined, { start: 16, end: 18 }, { from: 13, to: 15 }],
    // The page went away at 12 s after the vault held 9 s: the recording holds 0-9 and 15-25.
    ['through the ranges the recording holds', { s0: [{ from: 0, to: 9 }, { from: 15, to: 25 }] }, { start: 16, end: 18 }, { from: 10, to: 12 }],
    ['a section without stored ranges of its own', { s1: [{ from: 30, to: 40 }] }, { start: 2, end: 4 }, { from: 2, to: 4 }],
  ])('%s', (_name, audioRanges, clip, want) => {
    const got = clipInRecording({ segments }, 25, { sectionId: 's0', ...clip }, audioRanges);
    expect(got.from).toBeCloseTo(want.from, 6);
    expect(got.to).toBeCloseTo(want.to, 6);
  });
});

describe('a voice clip in a section whose id is a name plain objects carry', () => {
  // Section ids of an online meeting come from its service.
  it.each(['constructor', 'hasOwnProperty', 'toString'])('%s', (id) => {
    const own = segments.map((s) => ({ ...s, sectionId: id }));
    expect(clipInRecording({ segments: own }, 25, { sectionId: id, start: 16, end: 18 }, {})).toEqual({ from: 13, to: 15 });
  });
});
