import { describe, expect, it } from 'vitest';
import type { Segment } from '../../../session/doc/types';
import {
  activityBars,
  autoZoom,
  clampTo,
  contextWords,
  overviewStart,
  sectionBlocks,
  sectionDragLimits,
  sectionMoved,
  speakerBars,
  speakerChanges,
  speakerMoved,
  timelineWindow,
} from './model';

const seg = (sectionId: string, speakerId: string, from: number, to: number | null): Segment => ({ sectionId, speakerId, from, to, tapped: false });

describe('timeline window', () => {
  it.each([
    // [now, zoom, following, chosen start, span, start, length]
    [30, 'all', true, 0, 90, 0, 90], // a 30 s session still spans 90 s
    [1200, 'all', true, 0, 1200, 0, 1200],
    [1200, '15m', true, 0, 1200, 300, 900],
    [1200, '5m', false, 100, 1200, 100, 300],
    [1200, '5m', false, 1100, 1200, 900, 300], // the chosen start is held to S − C
  ] as const)('now %s, zoom %s, following %s', (now, zoom, following, chosen, span, start, length) => {
    expect(timelineWindow(now, zoom, following, chosen)).toEqual({ span, start, length });
  });

  it('an ended meeting spans its own length, not the shortest span of a running one', () => {
    expect(timelineWindow(14, 'all', true, 0, true)).toEqual({ span: 14, start: 0, length: 14 });
    expect(timelineWindow(1200, '15m', true, 0, true)).toEqual({ span: 1200, start: 300, length: 900 });
    expect(timelineWindow(0, 'all', true, 0, true).span).toBe(1);
  });

  it.each([
    ['switches "all" to "15m" once past 940 s', 'all', false, false, 941, '15m'],
    ['not before', 'all', false, false, 940, 'all'],
    ['never after the user chose', 'all', true, false, 1200, 'all'],
    ['at most once', 'all', false, true, 1200, 'all'],
  ] as const)('%s', (_n, zoom, chose, switched, now, want) => {
    expect(autoZoom(zoom, chose, switched, now)).toBe(want);
  });

  it('centres the overview window and follows again near the end', () => {
    const w = timelineWindow(1200, '5m', false, 0);
    expect(overviewStart(100, w)).toEqual({ start: 0, following: false });
    expect(overviewStart(600, w)).toEqual({ start: 450, following: false });
    expect(overviewStart(1100, w)).toEqual({ start: 900, following: true });
  });
});

describe('section boundaries', () => {
  const segments = [seg('a', 'you', 0, 10), seg('a', 'sp-1', 10.5, 20), seg('b', 'you', 20, 40), seg('c', 'you', 40, null)];

  it('joins segments of one section less than 0.75 s apart; an open one ends at now', () => {
    expect(sectionBlocks(segments, 55)).toEqual([
      { sectionId: 'a', from: 0, to: 20 },
      { sectionId: 'b', from: 20, to: 40 },
      { sectionId: 'c', from: 40, to: 55 },
    ]);
  });

  it.each([
    // [drag to, released time, moves]
    [20.3, 20.3, false], // by 0.3 s: nothing
    [20.5, 20.5, true], // by 0.5 s: moves
    [0.1, 0.5, true], // held to the earlier block's start + 0.5
    [45, 39.5, true], // held to the later block's end − 0.5
  ])('dragged to %s', (to, held, moves) => {
    const [a, b] = sectionBlocks(segments, 55);
    const t = clampTo(to, sectionDragLimits(a, b));
    expect(t).toBeCloseTo(held, 6);
    expect(sectionMoved(a.to, t)).toBe(moves);
  });
});

describe('speaker changes', () => {
  it('puts a handle only where another speaker follows within 0.75 s', () => {
    const bars = speakerBars([seg('a', 'you', 0, 10), seg('a', 'sp-1', 10.5, 20), seg('a', 'you', 21, 30), seg('a', 'you', 30.2, 35)], 40);
    expect(speakerChanges(bars).map((c) => [c.before.speakerId, c.after.speakerId, c.at])).toEqual([['you', 'sp-1', 10.5]]);
    const c = speakerChanges(bars)[0];
    expect(c.limits).toEqual({ min: 0.2, max: 19.8 });
    expect(speakerMoved(10.5, 10.6)).toBe(false);
    expect(speakerMoved(10.5, 10.7)).toBe(true);
  });

  it('shows the last four words before and the first four after the dragged time', () => {
    const bars = speakerBars([seg('a', 'you', 0, 10), seg('a', 'sp-1', 10, 20)], 20);
    const change = speakerChanges(bars)[0];
    const sections = [
      {
        id: 'a',
        title: 'A',
        entries: [
          { id: 1, speakerId: 'you', at: 5, text: 'one two three four five six', words: [1, 2, 3, 4, 5, 6].map((t, i) => ({ w: ['one', 'two', 'three', 'four', 'five', 'six'][i], t: 4 + t })) },
          { id: 2, speakerId: 'sp-1', at: 11, text: 'seven eight' },
        ],
      },
    ];
    expect(contextWords(sections, change, 8.5)).toEqual({ before: ['one', 'two', 'three', 'four'], after: ['five', 'six', 'seven', 'eight'] });
  });
});

describe('activity strip', () => {
  it('keeps the highest level per bin and scales each source to its own peak', () => {
    const w = timelineWindow(90, 'all', true, 0);
    const bars = activityBars(
      [
        { t: 0.1, v: 0.2, src: 'mic' },
        { t: 0.2, v: 0.4, src: 'mic' },
        { t: 45, v: 0.1, src: 'sys' },
      ],
      w,
    );
    expect(bars.mic[0]).toBe(1);
    expect(bars.sys[90]).toBe(1);
    expect(bars.hasSys).toBe(true);
  });
});
