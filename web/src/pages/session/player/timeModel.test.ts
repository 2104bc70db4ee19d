import { describe, expect, it } from 'vitest';
import {
  atEnd,
  buildTimeModel,
  fileOfMeeting,
  meetingOfFile,
  reaches,
  seekPlan,
  stepTarget,
  tick,
  type Gap,
  type TimeModelInput,
} from './timeModel';

const split: TimeModelInput = { ranges: [{ from: 0, to: 30 }, { from: 60, to: 90 }], duration: 60 };

describe('file time and meeting time', () => {
  it.each([
    // [ranges input, file second, meeting second]
    [split, 0, 0],
    [split, 29.5, 29.5],
    [split, 30, 60],
    [split, 45, 75],
    [split, 60, 90],
    [split, 75, 90], // past the end: the last range's end
    [{ duration: 40 }, 12, 12], // no ranges: the file covers 0 to its duration
    [{ ranges: [{ from: 0, to: 30 }, { from: 60, to: 90 }], duration: 59.95 }, 59.95, 90], // a little short still reaches the end
  ] as const)('%#: file %s → meeting %s', (input, file, meeting) => {
    expect(meetingOfFile(buildTimeModel(input), file)).toBeCloseTo(meeting, 6);
  });

  it.each([
    [10, 10],
    [45, 30], // inside the hole: the start of the next range
    [70, 40],
    [120, 60],
  ])('meeting %s → file %s', (meeting, file) => {
    expect(fileOfMeeting(buildTimeModel(split), meeting)).toBe(file);
  });
});

describe('parts without sound on the meeting axis', () => {
  const gap = (startSeconds: number, endSeconds: number, reason: Gap['reason'] = 'paused'): Gap => ({ startSeconds, endSeconds, reason });

  it('adds a not-recorded gap for every hole over 0.25 s that no given gap explains, up to the total', () => {
    const m = buildTimeModel({ ranges: [{ from: 0, to: 10 }, { from: 10.2, to: 20 }, { from: 30, to: 40 }], gaps: [gap(20, 25)], totalSeconds: 50, duration: 29.8 });
    expect(m.gaps.map((g) => [g.startSeconds, g.endSeconds, g.reason])).toEqual([
      [20, 25, 'paused'],
      [25, 30, 'not-recorded'],
      [40, 50, 'not-recorded'],
    ]);
    expect(m.total).toBe(50);
  });

  it('cuts gaps where a words-only part overlaps them and plays words-only parts in order', () => {
    const m = buildTimeModel({ ranges: [{ from: 0, to: 10 }, { from: 30, to: 40 }], wordsOnly: [{ from: 15, to: 20 }], duration: 20 });
    expect(m.gaps.map((g) => [g.startSeconds, g.endSeconds])).toEqual([
      [10, 15],
      [20, 30],
    ]);
    expect(m.heard.map((p) => [p.from, p.to, p.wordsOnly])).toEqual([
      [0, 10, false],
      [15, 20, true],
      [30, 40, false],
    ]);
  });

  it('keeps the recording axis to the file: given gaps only, no words-only parts', () => {
    const m = buildTimeModel({ ...split, axis: 'recording', wordsOnly: [{ from: 35, to: 40 }] });
    expect(m.total).toBe(60);
    expect(m.gaps).toEqual([]);
    expect(m.heard.every((p) => !p.wordsOnly)).toBe(true);
  });
});

describe('seeking, stepping and time updates', () => {
  const withGap = buildTimeModel({ ranges: [{ from: 0, to: 20 }, { from: 30, to: 50 }], duration: 40 });

  it('a seek into a 10 s gap jumps to its end; past the last heard second it stands at the end', () => {
    expect(seekPlan(withGap, 25)).toEqual({ kind: 'file', file: 20, at: 30 });
    expect(seekPlan(withGap, 55)).toEqual({ kind: 'end', at: 50 });
    expect(reaches(withGap, 49)).toBe(true);
    expect(reaches(withGap, 50)).toBe(false);
  });

  it.each([
    // [model, meeting, file, delta, expected]
    ['plain +10 near the end', buildTimeModel({ duration: 30 }), 25, 25, 10, { kind: 'end' }],
    ['plain −10 clamps at 0', buildTimeModel({ duration: 30 }), 4, 4, -10, { kind: 'file', file: 0 }],
    ['heard time across a gap', withGap, 15, 15, 10, { kind: 'meeting', at: 35 }],
    ['+10 five seconds before the end of heard material', withGap, 45, 35, 10, { kind: 'end' }],
    ['−10 back across a gap', withGap, 32, 22, -10, { kind: 'meeting', at: 12 }],
  ] as const)('%s', (_n, m, meeting, file, delta, want) => {
    expect(stepTarget(m, meeting, file, delta)).toEqual(want);
  });

  it.each([
    ['inside a gap with more to hear: jump past it with a notice', withGap, 19.9, 20.5, false, 'jump'],
    ['plain progress', withGap, 10, 10.3, false, 'none'],
    ['the media ended', withGap, 49.9, 50, true, 'end'],
  ] as const)('%s', (_n, m, prev, now, ended, kind) => {
    expect(tick(m, prev, now, ended).kind).toBe(kind);
  });

  it('enters a words-only part that starts between two updates', () => {
    const m = buildTimeModel({ ranges: [{ from: 0, to: 10 }], wordsOnly: [{ from: 10, to: 14 }], duration: 10 });
    const t = tick(m, 9.9, 10.1, false);
    expect(t.kind).toBe('words');
  });

  it('counts a file within 0.00001 s of its end as ended, and a file 0.1 s short as at the end of its ranges', () => {
    const m = buildTimeModel({ ranges: [{ from: 0, to: 30 }], duration: 29.95 });
    expect(atEnd(m, 29.95)).toBe(true);
    expect(atEnd(m, 29.9)).toBe(false);
    expect(meetingOfFile(m, 29.95)).toBe(30);
  });
});
