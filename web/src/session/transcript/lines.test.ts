import { describe, expect, it } from 'vitest';
import type { Entry } from '../doc/types';
import { entry } from '../testing/fixtures';
import { displayWordTimes, lineAt, lineSpan, sectionSpans, timedWordsOf } from './lines';

const words = (...ts: number[]) => ts.map((t, i) => ({ w: `w${i}`, t }));

describe('lineSpan', () => {
  it.each<[string, Entry, number, { start: number; end: number }]>([
    ['three untimed words last 8 s', entry(1, 'you', 10, 'one two three'), Infinity, { start: 10, end: 18 }],
    ['untimed line cut by the next line', entry(1, 'you', 10, 'one two three'), 12, { start: 10, end: 12 }],
    ['twenty untimed words last 12 s', entry(1, 'you', 0, Array(20).fill('w').join(' ')), Infinity, { start: 0, end: 12 }],
    ['untimed line never ends before it starts', entry(1, 'you', 10, 'a'), 5, { start: 10, end: 10 }],
    ['timed line ends 0.35 s after its last word', entry(1, 'you', 10, 'a b', { words: words(10.2, 11) }), Infinity, { start: 10, end: 11.35 }],
    ['the limit applies only after the last word', entry(1, 'you', 10, 'a b', { words: words(10.2, 11) }), 10.5, { start: 10, end: 11.35 }],
    ['a limit after the last word cuts', entry(1, 'you', 10, 'a b', { words: words(10.2, 11) }), 11.1, { start: 10, end: 11.1 }],
    ['a first word before at starts the line', entry(1, 'you', 10, 'a b', { words: words(9.5, 10.5) }), Infinity, { start: 9.5, end: 10.85 }],
  ])('%s', (_name, e, limit, want) => {
    const span = lineSpan(e, limit);
    expect(span.start).toBeCloseTo(want.start, 9);
    expect(span.end).toBeCloseTo(want.end, 9);
  });
});

describe('sectionSpans', () => {
  it('limits each line by the earliest start of any later line and caches per list', () => {
    const entries = [
      entry(1, 'you', 0, 'a b c'),
      entry(2, 'you', 5, 'x', { words: words(3) }),
      entry(3, 'you', 5, 'y'),
      entry(4, 'you', 20, 'z'),
    ];
    const spans = sectionSpans(entries);
    expect(spans.map((s) => [s.start, s.end])).toEqual([
      [0, 3],
      [3, 5.35],
      [5, 13],
      [20, 28],
    ]);
    expect(sectionSpans(entries)).toBe(spans);
  });
});

describe('word times', () => {
  it('pairs stored times only when the counts agree and otherwise spreads the words', () => {
    const e = entry(1, 'you', 0, 'a b', { words: words(1, 2, 3) });
    expect(timedWordsOf(e)).toBeNull();
    expect(displayWordTimes(e, { start: 0, end: 4 })).toEqual([1, 3]);
    const f = entry(1, 'you', 0, 'a b', { words: words(1, 2) });
    expect(displayWordTimes(f, { start: 0, end: 4 })).toEqual([1, 2]);
  });
});

describe('lineAt', () => {
  const entries = [entry(1, 'you', 0, 'a b c', { words: words(0.5, 1, 1.5) }), entry(2, 'sp-1', 1.8, 'later words here')];
  it.each([
    [0.9, 1, 0],
    [1.2, 1, 1],
    [1.8, 2, undefined],
    [30, null, undefined],
  ])('at %f s plays entry %s (word %s)', (t, id, word) => {
    const hit = lineAt(entries, t);
    expect(hit?.entry.id ?? null).toBe(id);
    expect(hit?.word).toBe(word);
  });

  it('skips the part of a line outside the recorded ranges', () => {
    expect(lineAt(entries, 1.82, [{ from: 0, to: 1.85 }])?.entry.id).toBe(2);
    expect(lineAt(entries, 1.9, [{ from: 0, to: 1.85 }])).toBeNull();
    expect(lineAt(entries, 0.2, [{ from: 0.4, to: 3 }])).toBeNull();
    expect(lineAt(entries, 0.6, [{ from: 0.4, to: 3 }])?.entry.id).toBe(1);
  });
});
