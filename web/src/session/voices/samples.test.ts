import { describe, expect, it } from 'vitest';
import type { Entry, Segment, Turn } from '../doc/types';
import { entry, section } from '../testing/fixtures';
import { lineSamples, speechSamples } from './samples';

const turn = (voice: string, start: number, end: number): Turn => ({ voice, start, end, channel: 'mono' });
const seg: Segment = { from: 0, to: 100, sectionId: 's0', speakerId: 'you', tapped: false };
const timed = (id: number, speakerId: string, at: number, n: number, diar: string): Entry =>
  entry(id, speakerId, at, Array.from({ length: n }, (_, i) => `w${i}`).join(' '), { diar, words: Array.from({ length: n }, (_, i) => ({ w: `w${i}`, t: at + i })) });

describe('speechSamples', () => {
  const speakers = [
    { id: 'you', name: 'Me', seed: 31 },
    { id: 'diar-a', name: 'Voice 1', seed: 34, auto: true as const },
  ];

  it('takes clean stretches cut to 8 s, lists unnamed voices first and marks cut text', () => {
    const doc = {
      speakers,
      segments: [seg],
      elapsed: 100,
      audioRanges: { s0: [{ from: 0, to: 100 }] },
      sections: [section('s0', 'A', [timed(1, 'diar-a', 10, 12, 'a'), timed(2, 'you', 30, 4, 'm')])],
    };
    const turns = [turn('a', 10, 22), turn('m', 14, 16), turn('m', 30, 34)];
    const r = speechSamples(doc, { you: ['m'], 'diar-a': ['a'] }, turns);
    expect(r.map((v) => [v.speaker.id, v.named, v.turns])).toEqual([
      ['diar-a', false, 1],
      ['you', true, 1],
    ]);
    expect(r[0].snippets.map((s) => [s.start, s.end, s.text])).toEqual([
      [10, 14, 'w0 w1 w2 w3 …'],
      [16, 21.35, '… w6 w7 w8 w9 w10 w11'],
    ]);
    expect(r[0].snippets[1].play).toEqual({ key: 'diar-a:1', source: 's0', from: 16, to: 21.35 });
    expect(r[1].snippets.map((s) => [s.start, s.end])).toEqual([[30, 33.35]]);
  });

  it('spreads many long stretches over the session, one per bucket', () => {
    const entries = [0, 10, 20, 30, 40, 50].map((at, i) => timed(i + 1, 'diar-a', at, 4, 'a'));
    const doc = { speakers, segments: [seg], elapsed: 100, sections: [section('s0', 'A', entries)] };
    const r = speechSamples(doc, { 'diar-a': ['a'] }, [turn('a', 0, 60)]);
    expect(r[0].snippets.map((s) => s.start)).toEqual([0, 20, 40]);
  });
});

describe('lineSamples', () => {
  const speakers = [
    { id: 'you', name: 'Me', seed: 31 },
    { id: 'diar-a', name: 'Voice 1', seed: 34, auto: true as const },
  ];
  // Voice 1 speaks three times; the section's recording starts 5 s into the meeting.
  const doc = {
    speakers,
    segments: [seg],
    elapsed: 100,
    audioRanges: { s0: [{ from: 5, to: 100 }] },
    sections: [section('s0', 'A', [timed(1, 'diar-a', 10, 4, 'a'), timed(2, 'diar-a', 40, 4, 'a'), timed(3, 'diar-a', 70, 4, 'a'), timed(4, 'you', 90, 2, 'm')])],
  };
  const voices = { you: ['m'], 'diar-a': ['a'] };
  const turns: Turn[] = [
    { voice: 'a', start: 10, end: 14, channel: 'sys' },
    { voice: 'a', start: 40, end: 44, channel: 'sys' },
    { voice: 'a', start: 70, end: 74, channel: 'sys' },
    { voice: 'm', start: 90, end: 92, channel: 'mic' },
  ];

  it('puts the line itself first, then the samples that do not overlap it', () => {
    const r = lineSamples(doc, voices, turns, 's0', 2);
    expect(r.map((s) => [s.start, s.text, s.channel])).toEqual([
      [40, 'w0 w1 w2 w3', 'sys'],
      [10, 'w0 w1 w2 w3', 'sys'],
      [70, 'w0 w1 w2 w3', 'sys'],
    ]);
    expect(r[0].play).toMatchObject({ source: 's0', from: 35, to: 38.35 });
    expect(new Set(r.map((s) => s.play.key)).size).toBe(r.length);
  });

  it.each([
    ['an unknown line', 's0', 99],
    ['an unknown section', 's9', 2],
  ])('lists nothing for %s', (_name, sectionId, entryId) => {
    expect(lineSamples(doc, voices, turns, sectionId, entryId)).toEqual([]);
  });

  it('lists nothing for a line whose speaker is not a voice', () => {
    expect(lineSamples(doc, { 'diar-a': ['a'] }, turns, 's0', 4)).toEqual([]);
  });
});
