import { describe, expect, it } from 'vitest';
import { betterHearing, betterPartial, differing, loops, repeatedWords } from './judge';

describe('repeated phrases', () => {
  it.each<[string, number, boolean]>([
    ['Good afternoon everyone and good evening everyone and good evening everyone.', 4, true],
    ['the the the the', 3, true],
    ['Thank you, thank you.', 2, false],
    ['It is very very good.', 1, false],
    ['Please send the report by Friday morning.', 0, false],
    // Marks and case do not hide a loop.
    ['We will. We will! WE WILL, we will.', 6, true],
    ['', 0, false],
  ])('%j repeats %i words', (text, words, loop) => {
    expect(repeatedWords(text)).toBe(words);
    expect(loops(text)).toBe(loop);
  });
});

describe('differing words', () => {
  it.each<[string[], string[], string[], string[]]>([
    [['does', 'the', 'network', 'work'], ['does', 'network'], ['the', 'work'], []],
    [['it', 'works', 'for', 'me'], ['at', 'work', 'for', 'me'], ['it', 'works'], ['at', 'work']],
    [['a', 'b'], ['a', 'b'], [], []],
    [[], ['a'], [], ['a']],
  ])('%j against %j', (a, b, onlyA, onlyB) => {
    expect(differing(a, b)).toEqual({ onlyA, onlyB });
  });
});

describe('betterHearing', () => {
  const QUARTERLY = 'Good afternoon everyone and welcome to the Quarterly Review!';
  it.each<[string, string, string, string[], boolean]>([
    // What the re-hearing of a meeting did to lines shown right.
    ['a made-up word in place of words the partials had', QUARTERLY, 'Good afternoon everyone and welcome to Nakwartarly Review.', ['Good afternoon everyone and welcome to the', QUARTERLY], false],
    ['words only lost', 'Does the network work for everyone?', 'Does network for everyone?', ['Does the network work for everyone?'], false],
    ['other words no hearing had', 'It works for me.', 'At work for me.', ['It works', 'It works for me.'], false],
    ['a new loop', 'We meet on Thursday.', 'We meet on Thursday on Thursday on Thursday.', ['We meet on Thursday.'], false],
    ['nothing heard', 'We meet on Thursday.', '', [], false],
    // What the other hearings carry wins.
    ['words the partials had', 'Cut your chair in the numbers.', 'Could you share the numbers?', ['Could you share', 'Cut your chair in the numbers.'], true],
    ['words an earlier hearing again had', 'The budget is red.', 'The budget is ready.', ['The budget is', 'The budget is red.', 'The budget is ready.'], true],
    ['a tie keeps what is shown', 'The budget is red.', 'The budget is ready.', ['The budget is red.'], false],
    ['a line that had no words', '', 'Hello there.', [], true],
    // The shown text does not vote for itself: only the other hearings count.
    ['a second hearing like the shown line votes against one like the new', 'The budget is red.', 'The budget is ready.', ['The budget is red.', 'The budget is red.', 'The budget is ready.'], false],
  ])('%s', (_n, shown, candidate, hearings, better) => {
    expect(betterHearing(shown, candidate, hearings)).toBe(better);
  });
});

describe('betterPartial', () => {
  it.each<[string, string, string, string[], boolean]>([
    ['words added at the end', 'The ticket is', 'The ticket is still open', ['The ticket is'], true],
    ['a loop', 'Good afternoon everyone', 'Good afternoon everyone and good evening everyone and good evening everyone', ['Good afternoon everyone'], false],
    ['a rewrite of the shown words alone', 'The ticket is still open', 'The ticket into deal open', ['The ticket is still open'], false],
    ['a rewrite an earlier partial had', 'The ticket into deal', 'The ticket is still open and', ['The ticket into deal', 'The ticket is still open'], true],
    ['the first partial', '', 'Hello', [], true],
  ])('%s', (_n, shown, candidate, hearings, better) => {
    expect(betterPartial(shown, candidate, hearings)).toBe(better);
  });
});

describe('betterHearing weighing split words', () => {
  it.each<[string, string[], boolean]>([
    // "can" in one partial and "not" in another make one hearing of "can not" between them,
    // no more than the one hearing of "cannot": a tie keeps the line.
    ['the two words from two partials against one hearing of the word', ['Please tell us if you can ask', 'If you do not', 'Please tell us if you cannot come.', 'Please tell us if you cannot come.'], false],
    // A hearing that carries "can" alone agrees with neither text.
    ['half of the split and nothing against it', ['Please tell us if you can ask', 'Please tell us if you cannot come.'], false],
    ['a hearing of the split', ['Please tell us if you can not', 'Please tell us if you cannot come.'], true],
  ])('%s', (_n, hearings, better) => {
    expect(betterHearing('Please tell us if you cannot come.', 'Please tell us if you can not come.', hearings)).toBe(better);
  });
});

describe('betterHearing with the partial texts of the line', () => {
  const SHOWN = 'I would like to compare an M with the plan.';
  const AGAIN = 'I would like to compare them with the plan.';
  const partial = (text: string, samples: number) => ({ text, heard: `partial ${samples}`, partial: true });
  const whole = (text: string, heard: string) => ({ text, heard });
  it.each<[string, (ReturnType<typeof partial> | ReturnType<typeof whole>)[], boolean]>([
    // The partials heard the same start again and again: together they are half a hearing,
    // which a longer hearing heard before outweighs.
    ['three partials against an earlier longer hearing', [partial('I would like to compare an M.', 1), partial('I would like to compare an M. with the', 2), partial(SHOWN, 3), whole(SHOWN, 'line'), whole(AGAIN, 'again 1')], true],
    ['the partials alone against nothing', [partial('I would like to compare an M.', 1), partial(SHOWN, 3), whole(SHOWN, 'line')], false],
    // Two hearings of other audio that agreed with the line outweigh one longer hearing.
    ['two whole hearings of the line against one', [whole(SHOWN, 'line'), whole(SHOWN, 'next window'), whole(SHOWN, 'again 1'), whole(AGAIN, 'again 2')], false],
    // The same audio heard twice (a re-hearing of just what a window's decode heard) votes once.
    ['the same audio heard twice', [whole(SHOWN, 'line'), whole(SHOWN, 'next window'), whole(AGAIN, 'again 1'), whole(AGAIN, 'again 1')], false],
  ])('%s', (_n, hearings, better) => {
    expect(betterHearing(SHOWN, AGAIN, hearings)).toBe(better);
  });
});

describe('betterHearing with a new hearing of audio heard before', () => {
  it.each<[string, string, boolean]>([
    // A window's decode heard the line with the window after it; hearing the two lines again
    // is the same audio: the earlier text is no vote for the new one.
    ['the same audio a window decode heard', 'next window', false],
    ['other audio', 'again 1', true],
  ])('%s', (_n, earlier, better) => {
    const SHOWN = 'The new office opens on the first time March.';
    const AGAIN = 'The new half is open on the first and march.';
    const hearings = [{ text: SHOWN, heard: 'line' }, { text: AGAIN, heard: earlier }];
    expect(betterHearing(SHOWN, { text: AGAIN, heard: 'next window' }, hearings)).toBe(better);
  });
});

describe('betterHearing against hearings that each tip their own way', () => {
  it('keeps a line that no other hearing contradicts word for word', () => {
    const SHOWN = 'It arrives next week and goes into the kitchen.';
    const hearings = [
      { text: 'It arrives next week and', heard: 'partial 1', partial: true },
      { text: 'The drivers next week and go into the kitchen.', heard: 'partial 2', partial: true },
      { text: SHOWN, heard: 'line' },
      { text: 'The drivers next week end up in the kitchen.', heard: 'again 1' },
      { text: "The driver's next week and comes into the kitchen.", heard: 'again 2' },
      { text: "The driver's next week and comes into the kitchen.", heard: 'again 3' },
    ];
    expect(betterHearing(SHOWN, { text: 'The drive is next week and comes into the kitchen.', heard: 'again 4' }, hearings)).toBe(false);
  });
});
