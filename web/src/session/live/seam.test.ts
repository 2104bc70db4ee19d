import { describe, expect, it } from 'vitest';
import { splitAmongLines, splitAtSeam, textAfterSeam } from './seam';

describe('textAfterSeam', () => {
  it.each([
    ['the earlier line heard again word for word', 'Please send the report by Friday.', 'Please send the report by Friday. The budget is ready.', 'The budget is ready.'],
    [
      'words of the earlier line heard differently',
      'Of course, I will send M after lunch.',
      'Unclores, I will send them after lunch. The sales team finished the month.',
      'The sales team finished the month.',
    ],
    ['a word of the earlier line missing', 'I will send them after lunch.', 'I will send after lunch. The sales team finished.', 'The sales team finished.'],
    ['a word added to the earlier line', 'I will send them after lunch.', 'I will send them all after lunch. The team finished.', 'The team finished.'],
    ['context that begins inside the earlier line', 'Thank you all for coming in today.', 'for coming in today. The new office opens.', 'The new office opens.'],
    ['a mark-only word at the seam', 'We will review it.', 'We will review it. — Next week we meet.', 'Next week we meet.'],
    ['a sentence that starts with the words the last one ended on', 'Show me the plan.', 'Show me the plan. The plan is late.', 'The plan is late.'],
    ['a word the model heard differently at the very seam', 'I would like to compare an M with McLenn.', 'I would like to compare an M with the plan. Of course, I will.', 'Of course, I will.'],
    ['words joined by hyphens', 'I would like to compare them with the plan.', 'I would like to compare an m-win-the-plan. Of course, I will send m-after lunch.', 'Of course, I will send m-after lunch.'],
    ['a seam inside a hyphen-joined token', 'compare them with the plan', 'compare them with the-plan-of course I will', 'Of course I will'],
    ['a lower-case run without marks', 'Of course, I will send them after lunch.', 'unclores i will send them after lunch the sales team finished', 'The sales team finished'],
    [
      'an earlier line heard quite differently up to its last words',
      'Cut your chair in a numbered from last week.',
      "'Cause you're sharing the numbers from last week. I would like to compare them with the plan.",
      'I would like to compare them with the plan.',
    ],
    ['lines joined from two windows', 'Could you share the numbers? I would like to compare them.', 'share the numbers? I would like to compare them. Of course.', 'Of course.'],
  ])('drops %s', (_case, before, decoded, after) => {
    expect(textAfterSeam(before, decoded)).toBe(after);
  });

  it.each([
    ['nothing shown before', '', 'The budget is ready.'],
    ['nothing decoded', 'Please send the report.', ''],
    ['a decode that holds no word of the earlier line', 'Please send the report by Friday.', 'The budget for the next quarter is ready.'],
    ['a decode of the earlier line alone', 'Please send the report by Friday.', 'Please send the report by Friday.'],
    ['a single matching word', 'Please send the report by Friday.', 'Friday the budget is almost ready and done.'],
    ['an earlier line heard mostly differently', 'The new office opens on the first of March.', 'A few offices open in March. Everyone should bring a laptop.'],
    ['an earlier line heard differently and only its last two words the same', 'Cut your chair in a numbered week.', 'Could you share the numbers last week? I would like to compare them.'],
    ['the earlier line heard differently up to its last words, and nothing after them', 'Cut your chair in a numbered from last week.', 'Could you share the numbers from last week?'],
  ])('is not clear with %s', (_case, before, decoded) => {
    expect(textAfterSeam(before, decoded)).toBeNull();
  });
});

describe('splitAtSeam', () => {
  it.each([
    ['the earlier line as heard this time', 'Cut your chair in the numbers from last week.', 'Could you share in the numbers from last week? The budget is ready.', 'Could you share in the numbers from last week?', 'The budget is ready.'],
    ['a seam inside a hyphen-joined token', 'compare them with the plan', 'compare them with the-plan-of course I will', 'compare them with the-plan', 'Of course I will'],
    ['context that begins inside the earlier line', 'Thank you all for coming in today.', 'for coming in today. The new office opens.', 'for coming in today.', 'The new office opens.'],
    [
      'an earlier line heard quite differently up to its last words',
      'Cut your chair in a numbered from last week.',
      "'Cause you're sharing the numbers from last week. The budget is ready.",
      "'Cause you're sharing the numbers from last week.",
      'The budget is ready.',
    ],
  ])('keeps %s in front of the seam', (_case, before, decoded, heard, after) => {
    expect(splitAtSeam(before, decoded)).toEqual({ before: heard, after });
  });
});

describe('splitAmongLines', () => {
  const COULD = 'Could you share in the numbers from last week?';
  const COMPARE = 'I would like to compare them with the plan.';
  const LUNCH = 'Of course, I will send them after lunch.';

  it.each<[string, string[], string, string[]]>([
    ['each line heard the same', [COULD, COMPARE], `${COULD} ${COMPARE}`, [COULD, COMPARE]],
    ['words heard differently in each line', ["'Cause you're sharing the numbers from last week.", 'I would like to compare an M win the plan.', LUNCH], `${COULD} ${COMPARE} ${LUNCH}`, [COULD, COMPARE, LUNCH]],
    ['a word heard in addition at the seam, by the sentence end', ['Could you share the numbers', 'I would like to compare them'], 'Could you share the numbers from? Last I would like to compare them.', ['Could you share the numbers from?', 'Last I would like to compare them.']],
    ['lines without marks, by their words', ['could you share the numbers', 'i would like to compare them'], 'could you share the numbers i would like to compare them', ['could you share the numbers', 'i would like to compare them']],
    ['a line the model left out this time', [COULD, 'Hmm.', COMPARE], `${COULD} ${COMPARE}`, [COULD, '', COMPARE]],
    ['a line of two sentences', [`${COULD} ${COMPARE}`, LUNCH], `${COULD} ${COMPARE} ${LUNCH}`, [`${COULD} ${COMPARE}`, LUNCH]],
    ['a mark alone, which costs nothing', [COULD, COMPARE], `${COULD} — ${COMPARE}`, [COULD, `— ${COMPARE}`]],
  ])('splits %s', (_n, lines, heard, parts) => {
    expect(splitAmongLines(lines, heard)).toEqual(parts);
  });

  it.each<[string, string[], string]>([
    ['lines without words', ['...', ''], COULD],
    ['nothing heard', [COULD, COMPARE], ''],
    ['a text mostly other than the lines', [COULD, COMPARE], 'The sales team finished the month above target, as planned.'],
  ])('is not clear with %s', (_n, lines, heard) => {
    expect(splitAmongLines(lines, heard)).toBeNull();
  });
});
