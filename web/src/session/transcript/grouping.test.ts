import { describe, expect, it } from 'vitest';
import type { Turn } from '../doc/types';
import { clauseRank, groupWords, joinWords, type TimedWord } from './grouping';

/** Words 0.3 s apart from `from`, each 0.25 s long. */
function say(text: string, from: number, over: Partial<TimedWord> = {}): TimedWord[] {
  return text.split(' ').map((word, i) => ({ word, start: from + i * 0.3, end: from + i * 0.3 + 0.25, sectionId: 's0', ...over }));
}
const turn = (voice: string, start: number, end: number, channel: Turn['channel'] = 'mono'): Turn => ({ voice, start, end, channel });
const show = (g: ReturnType<typeof groupWords>) => g.lines.map((l) => `${l.voice}: ${l.text}`);

describe('clauseRank and joinWords', () => {
  it.each([
    ['end.', 2],
    ['really?”', 2],
    ['(so)!)', 2],
    ['wait,', 1],
    ['好，', 1],
    ['终。', 2],
    ['plain', 0],
    ['"', 0],
  ])('%s has rank %i', (w, r) => {
    expect(clauseRank(w)).toBe(r);
  });

  it('joins with blanks except between CJK characters', () => {
    expect(joinWords([' we ', 'go', '东京', '大学', 'now'])).toBe('we go 东京大学 now');
  });
});

describe('groupWords', () => {
  it('moves the first word of a new sentence that still carries the old voice', () => {
    const words = say('we are done. So next', 0);
    const g = groupWords(words, [turn('A', 0, 1.0), turn('B', 1.0, 3)]);
    expect(show(g)).toEqual(['A: we are done.', 'B: So next']);
    expect(g.measures.midSentence).toBe(0);
  });

  it('prefers a sentence end three words on over a comma one word back', () => {
    const words = say('well, and then it ends. Yes', 0);
    const g = groupWords(words, [turn('A', 0, 0.65), turn('B', 0.65, 5)]);
    expect(show(g)).toEqual(['A: well, and then it ends.', 'B: Yes']);
  });

  it('splits lines at gaps above 1.5 s even with one voice', () => {
    const words = [...say('one', 0), ...say('two', 2.0)];
    expect(show(groupWords(words, [turn('A', 0, 3)]))).toEqual(['A: one', 'A: two']);
  });

  it('gives a word outside turns the nearest voice within 1 s, else the previous one', () => {
    const words = [...say('a', 0), ...say('b', 1.5), ...say('c', 4)];
    const g = groupWords(words, [turn('A', 0, 0.3), turn('B', 2.2, 2.5)]);
    expect(g.lines.map((l) => [l.voice, l.text])).toEqual([
      ['A', 'a'],
      ['B', 'b'],
      ['B', 'c'],
    ]);
    expect(g.measures.inTurn).toBe(1);
  });

  it('groups each channel with its own turns and sorts the lines by time', () => {
    const words = [...say('hello there', 0, { channel: 'mic' }), ...say('hi back', 0.1, { channel: 'sys' })];
    const g = groupWords(words, [turn('me', 0, 1, 'mic'), turn('them', 0, 1, 'sys')]);
    expect(g.lines.map((l) => [l.channel, l.voice, l.text])).toEqual([
      ['mic', 'me', 'hello there'],
      ['sys', 'them', 'hi back'],
    ]);
    expect(g.measures.shortVoices).toEqual(['me', 'them']);
  });

  it('counts shares and changes, and answers empty for no words', () => {
    expect(groupWords([], [])).toMatchObject({ lines: [], measures: { words: 0, inTurnShare: 1 } });
    const g = groupWords(say('a b c d', 0), [turn('A', 0, 0.5), turn('B', 0.6, 0.8)]);
    expect(g.measures).toMatchObject({ words: 4, inTurn: 3, changes: 1, midSentence: 1 });
    expect(show(g)).toEqual(['A: a b', 'B: c d']);
  });

  it('keeps sections apart', () => {
    const words = [...say('a', 0, { sectionId: 's0' }), ...say('b', 0.3, { sectionId: 's1' }), { word: 'c', start: 0.6, end: 0.8 }];
    expect(groupWords(words, []).lines.map((l) => [l.sectionId, l.text])).toEqual([
      ['s0', 'a'],
      ['s1', 'b'],
      ['s0', 'c'],
    ]);
  });
});
