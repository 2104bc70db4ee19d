import { describe, expect, it } from 'vitest';
import type { SessionDoc } from '../doc/types';
import { IdCounter } from '../ids';
import { doc, entry, section } from '../testing/fixtures';
import { lineOrigins } from './lineDiff';
import { takeInOutsideNote } from './outside';
import { renderNote } from './render';

// The fixture's speakers: You and Anna.
const base = doc({
  sections: [
    section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 10, 'Hi there.')], {
      summary: { text: 'Said hello.', actions: [{ text: 'Wave', done: false }], engine: 'plain' },
    }),
    section('s1', 'Plans', [entry(3, 'sp-1', 20, 'We plan.'), entry(4, '', 25, 'Good.')]),
  ],
});

/** The note as the Ossler wrote it, changed the way an editor would. */
type Change = (text: string) => string;
const after = (line: string, typed: string): Change => (t) => t.replace(`${line}\n`, `${line}\n${typed}\n`);
const swap = (from: string, to: string): Change => (t) => {
  if (!t.includes(from)) throw new Error(`no ${from}`);
  return t.replace(from, to);
};

function takeIn(d: SessionDoc, text: string): SessionDoc | null {
  const ids = new IdCounter();
  ids.raise(100);
  return takeInOutsideNote(d, text, ids);
}

const lines = (d: SessionDoc | null) =>
  d?.sections.map((s) => [s.id, s.title, s.entries.map((e) => `${e.id}:${e.speakerId}:${e.text}${e.src === 'seed' ? ' (note)' : ''}${e.edited ? '*' : ''}`)]);

describe('takeInOutsideNote', () => {
  it.each<[string, Change[], unknown]>([
    [
      'a typed speech line shows as a new line of its speaker',
      [after('**Anna** (0:20): We plan.', '**Anna** (1:06): The budget is approved.')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '101:sp-1:The budget is approved.*', '4::Good.']],
      ],
    ],
    [
      'a typed note line becomes a note line of its section',
      [after('**Anna** (0:20): We plan.', 'Bring the figures on Monday.')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '101::Bring the figures on Monday. (note)', '4::Good.']],
      ],
    ],
    [
      'a sentence typed under the title becomes a note line of the first section',
      [after('# Q3 Planning\n', 'Agenda sent on Friday.')],
      [
        ['s0', 'Intro', ['101::Agenda sent on Friday. (note)', '1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4::Good.']],
      ],
    ],
    [
      'a changed heading renames the section and keeps its lines',
      [swap('## Plans', '## Plans for spring')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans for spring', ['3:sp-1:We plan.', '4::Good.']],
      ],
    ],
    [
      'an edited line keeps its entry',
      [swap('**You** (0:05): Hello.', '**You** (0:05): Hello, everyone.')],
      [
        ['s0', 'Intro', ['1:you:Hello, everyone.*', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4::Good.']],
      ],
    ],
    [
      'a line of a new name makes that speaker',
      [after('**You** (0:05): Hello.', '**Bert** (0:07): Morning.')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '101:sp-102:Morning.*', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4::Good.']],
      ],
    ],
    [
      'a line moved to another section moves its entry',
      [swap('**Anna** (0:10): Hi there.\n', ''), after('**Anna** (0:20): We plan.', '**Anna** (0:10): Hi there.')],
      [
        ['s0', 'Intro', ['1:you:Hello.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '2:sp-1:Hi there.', '4::Good.']],
      ],
    ],
    [
      // A file cut off, or lines deleted in an editor: what is missing stays in the session.
      'lines and sections missing from the file stay',
      [(t) => t.slice(0, t.indexOf('**Anna** (0:10)'))],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4::Good.']],
      ],
    ],
    [
      'a deleted heading keeps its section',
      [swap('## Plans\n', ''), after('**Anna** (0:20): We plan.', '**You** (0:30): Typed under it.')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.', '101:you:Typed under it.*']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4::Good.']],
      ],
    ],
    [
      'line ends of another system and a byte-order mark change nothing',
      [(t) => `\uFEFF${t.replace(/\n/g, '\r\n')}`],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4::Good.']],
      ],
    ],
  ])('%s', (_name, changes, want) => {
    const text = changes.reduce((t, c) => c(t), renderNote(base));
    expect(lines(takeIn(base, text))).toEqual(want);
  });

  it('writes markdown typed in another app back byte for byte', () => {
    const typed = ['- x', '> q', '---', '```', 'code', '```', '![[pic.png]]', '* star', '+ plus', '~~~', '***', '==='];
    const text = after('**Anna** (0:20): We plan.', typed.join('\n'))(renderNote(base));
    const got = takeIn(base, text);
    expect(lines(got)?.[1]).toEqual(['s1', 'Plans', ['3:sp-1:We plan.', ...typed.map((t, i) => `${101 + i}::${t} (note)`), '4::Good.']]);
    expect(got ? renderNote(got) : '').toBe(text);
  });

  it('keeps an embed of another recording typed in another app; the session’s own embed stays its own', () => {
    const recorded: SessionDoc = { ...base, audio: ['s1'], audioFormat: 'm4a' };
    const own = `![[${recorded.id}.audio/s1.m4a]]`;
    const other = '![[2026-12-01-kickoff-a1b2.audio/s0.m4a]]';
    const note = renderNote(recorded);
    expect(note).toContain(`${own}\n`);
    const got = takeIn(recorded, after('**Anna** (0:20): We plan.', other)(note));
    expect(lines(got)).toEqual([
      ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
      ['s1', 'Plans', ['3:sp-1:We plan.', `101::${other} (note)`, '4::Good.']],
    ]);
    // Written again as typed, so it still embeds that recording there, and the recording's own embed once.
    const again = got ? renderNote(got) : '';
    expect(again.split('\n').filter((l) => l.includes('.audio/'))).toEqual([own, other]);
  });

  it('keeps the summary when its callout is gone and takes a changed one', () => {
    const gone = takeIn(base, swap('> [!summary]\n> Said hello.\n', '')(renderNote(base)));
    expect(gone?.sections[0].summary).toEqual(base.sections[0].summary);
    const changed = takeIn(base, swap('> Said hello.', '> Said hello and waved.')(renderNote(base)));
    expect(changed?.sections[0].summary).toMatchObject({ text: 'Said hello and waved.', edited: true });
  });

  it('takes a new title from the heading line or the front matter', () => {
    expect(takeIn(base, swap('# Q3 Planning', '# Q3 Budget')(renderNote(base)))?.title).toBe('Q3 Budget');
    expect(takeIn(base, swap('title: Q3 Planning', 'title: Q4')(renderNote(base)))?.title).toBe('Q4');
  });

  it('reads a note written in German without seeing changes', () => {
    const text = renderNote(base, 'de');
    expect(text).toContain('**Raum** (0:25): Good.');
    const got = takeIn(base, text);
    expect(got?.sections).toEqual(base.sections);
    expect(got?.speakers).toEqual(base.speakers);
    const typed = takeIn(base, after('**Raum** (0:25): Good.', '**Raum** (0:40): Danke.')(text));
    expect(lines(typed)?.[1]).toEqual(['s1', 'Plans', ['3:sp-1:We plan.', '4::Good.', '101::Danke.*']]);
  });

  it.each([
    ['without front matter', (t: string) => t.slice(t.indexOf('# Q3'))],
    ['of another session', swap('id: 2026-12-15-q3-planning-x7k2', 'id: 2026-01-01-other-a1b2')],
    ['without the marker line', swap('tavelle: ossler/v1\n', '')],
  ])('reads nothing from a file %s', (_name, change) => {
    expect(takeIn(base, change(renderNote(base)))).toBeNull();
  });
});

describe('lineOrigins', () => {
  it.each<[string, string, string, (number | null)[]]>([
    ['equal texts', 'a\nb\nc', 'a\nb\nc', [0, 1, 2]],
    ['a typed line', 'a\nb\nc', 'a\nx\nb\nc', [0, null, 1, 2]],
    ['a removed line', 'a\nb\nc', 'a\nc', [0, 2]],
    ['an edited line pairs with what it was', 'a\n**Anna** (1:00): Hi\nc', 'a\n**Anna** (1:00): Hello\nc', [0, 1, 2]],
    ['a changed heading pairs with the heading', '## One\nx\n## Two', '## One\nx\n## Something else', [0, 1, 2]],
    ['unlike lines stay apart', 'a\nthe quick brown fox\nc', 'a\n12345\nc', [0, null, 2]],
    ['a moved line keeps its origin', 'a\nb\nc\nd', 'b\nc\na\nd', [1, 2, 0, 3]],
  ])('%s', (_name, before, now, want) => {
    expect(lineOrigins(before, now)).toEqual(want);
  });

  it('keeps the origin of every unchanged line over scattered edits', () => {
    const old = Array.from({ length: 400 }, (_, i) => `line ${i}`);
    const next = old.flatMap((l, i) => (i % 37 === 0 ? [l, `What the user typed in an editor (${i})`] : i % 53 === 0 ? [] : [l]));
    const origins = lineOrigins(old.join('\n'), next.join('\n'));
    next.forEach((l, i) => {
      if (l.startsWith('line ')) expect(origins[i]).toBe(Number(l.slice(5)));
      else expect(origins[i]).toBeNull();
    });
  });
});

describe('a note line whose text starts with a line break', () => {
  it('is taken in once from an unchanged file and from a file changed elsewhere', () => {
    const d = doc({ sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, '', 6, '\nBring the figures.', { src: 'seed' })])] });
    const text = renderNote(d);
    expect(takeIn(d, text)).toEqual(d);
    const got = takeIn(d, text.replace('**You** (0:05): Hello.', '**You** (0:05): Hello, all.'));
    expect(lines(got)).toEqual([['s0', 'Intro', ['1:you:Hello, all.*', '2::\nBring the figures. (note)']]]);
  });
});

describe('a box ticked in the closing list of all actions', () => {
  // Vault apps show the closing list as task boxes: a tick there is the user's like one in the section.
  const d = doc({
    sections: [
      section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.')], {
        summary: { text: 'Said hello.', actions: [{ text: 'Wave', done: false }, { text: 'Smile', done: true }], engine: 'plain' },
      }),
      section('s1', 'Plans', [entry(2, 'sp-1', 20, 'We plan.')], { summary: { text: '', actions: [{ text: 'Plan', done: false }] } }),
    ],
  });
  const closing = (t: string, change: (list: string) => string): string => {
    const at = t.lastIndexOf('## All actions');
    return t.slice(0, at) + change(t.slice(at));
  };
  const boxes = (got: SessionDoc | null) => got?.sections.map((s) => s.summary?.actions.map((a) => `${a.done ? 'x' : 'o'} ${a.text}`));

  it.each<[string, (list: string) => string, unknown]>([
    ['a tick', (l) => l.replace('- [ ] Wave', '- [x] Wave'), [['x Wave', 'x Smile'], ['o Plan']]],
    ['a tick taken away', (l) => l.replace('- [x] Smile', '- [ ] Smile'), [['o Wave', 'o Smile'], ['o Plan']]],
    ['a tick of an action whose summary has no text', (l) => l.replace('- [ ] Plan', '- [x] Plan'), [['o Wave', 'x Smile'], ['x Plan']]],
  ])('%s is taken into the section’s action', (_name, change, want) => {
    const got = takeIn(d, closing(renderNote(d), change));
    expect(boxes(got)).toEqual(want);
    expect(takeIn(d, renderNote(d))).toEqual(d);
  });

  it.each<[string, SessionDoc, unknown]>([
    ['whose summary has actions', d, [['o Wave', 'x Smile'], ['o Plan', 'o Call Bob', 'x Booked the room']]],
    ['without a summary', { ...d, sections: [d.sections[0], { ...d.sections[1], summary: undefined }] }, [['o Wave', 'x Smile'], ['o Call Bob', 'x Booked the room']]],
    [
      'whose summary has text',
      { ...d, sections: [d.sections[0], { ...d.sections[1], summary: { text: 'Planned.', actions: [{ text: 'Plan', done: false }] } }] },
      [['o Wave', 'x Smile'], ['o Plan', 'o Call Bob', 'x Booked the room']],
    ],
  ])('keeps actions typed into the closing list as actions of the section before it, %s', (_name, start, want) => {
    const got = takeIn(start, `${renderNote(start)}- [ ] Call Bob\n- [x] Booked the room\n`);
    expect(boxes(got)).toEqual(want);
    // Written again, they stand in the closing list, and read back as they are.
    const again = renderNote(got as SessionDoc);
    expect(again.slice(again.lastIndexOf('## All actions'))).toContain('- [ ] Call Bob\n- [x] Booked the room\n');
    expect(takeIn(got as SessionDoc, again)).toEqual(got);
  });

  it('takes ticks changed in the section’s own list and in the closing list together', () => {
    const text = closing(renderNote(d).replace('- [x] Smile', '- [ ] Smile'), (l) => l.replace('- [ ] Wave', '- [x] Wave'));
    expect(boxes(takeIn(d, text))).toEqual([['x Wave', 'o Smile'], ['o Plan']]);
  });
});

describe('a note whose files a sync client renamed to the other form of the id', () => {
  // "réunion" composed (é as one character) and decomposed (e and a combining acute).
  const composed = '2026-12-15-r\u00e9union-x7k2';
  const decomposed = '2026-12-15-re\u0301union-x7k2';
  it.each([
    ['opened under the decomposed form', composed, decomposed],
    ['opened under the composed form', decomposed, composed],
  ])('takes in what another app changed, %s', (_name, written, opened) => {
    const text = renderNote({ ...base, id: written }).replace('Hi there.', 'Hi there, all.');
    const got = takeIn({ ...base, id: opened }, text);
    expect(got?.sections[0].entries.map((e) => e.text)).toEqual(['Hello.', 'Hi there, all.']);
  });
});
