import { describe, expect, it } from 'vitest';
import type { SessionDoc } from '../doc/types';
import { IdCounter } from '../ids';
import { doc, entry, section } from '../testing/fixtures';
import { mergeNoteEdit } from './mergeEdit';
import type { EditRecord } from './references';
import { renderNoteSnapshot } from './render';

type Line = { text: string; origin: number | null };
type Change = (lines: Line[]) => Line[];

function edit(d: SessionDoc, ...changes: Change[]): EditRecord {
  const snapshot = renderNoteSnapshot(d);
  let lines: Line[] = snapshot.text.split('\n').map((text, i) => ({ text, origin: i }));
  for (const c of changes) lines = c(lines);
  return { snapshot, text: lines.map((l) => l.text).join('\n'), origins: lines.map((l) => l.origin) };
}

const at = (lines: Line[], text: string): number => {
  const i = lines.findIndex((l) => l.text === text);
  if (i < 0) throw new Error(`no line ${text}`);
  return i;
};
const replace = (from: string, to: string): Change => (lines) => lines.map((l) => (l.text === from ? { ...l, text: to } : l));
const remove = (text: string): Change => (lines) => lines.filter((_, i) => i !== at(lines, text));
const typeAfter = (after: string, text: string): Change => (lines) => {
  const i = at(lines, after);
  return [...lines.slice(0, i + 1), { text, origin: null }, ...lines.slice(i + 1)];
};

// The fixture's speakers: You and Anna.
const base = doc({
  sections: [
    section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 10, 'Hi there.')], {
      prompt: 'Why?',
      summary: { text: 'Said hello.', actions: [{ text: 'Wave', done: false }], engine: 'plain', names: ['Anna', 'You'] },
    }),
    section('s1', 'Plans', [entry(3, 'sp-1', 20, 'We plan.'), entry(4, 'you', 25, 'Good.')], { kind: 'plan' }),
  ],
});

function run(d: SessionDoc, e: EditRecord) {
  const ids = new IdCounter();
  ids.raise(100);
  return mergeNoteEdit(d, e, ids);
}

const shape = (r: ReturnType<typeof run>) =>
  r?.sections.map((s) => [s.id, s.title, s.entries.map((e) => `${e.id}:${e.speakerId}:${e.text}${e.edited ? '*' : ''}`)]);

describe('mergeNoteEdit', () => {
  it('changes nothing for an untouched text and refuses a blank one', () => {
    const r = run(base, edit(base));
    expect(r?.sections).toEqual(base.sections);
    expect(r?.title).toBe(base.title);
    expect(run(base, edit(base, () => [{ text: '  ', origin: null }]))).toBeNull();
  });

  it.each<[string, Change[], unknown]>([
    [
      'renaming a heading keeps id and entries',
      [replace('## Plans', '## Roadmap')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Roadmap', ['3:sp-1:We plan.', '4:you:Good.']],
      ],
    ],
    [
      'deleting a heading moves its lines into the section above',
      [remove('## Plans')],
      [['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.', '3:sp-1:We plan.', '4:you:Good.']]],
    ],
    [
      'changing only the time changes nothing',
      [replace('**You** (0:05): Hello.', '**You** (9:59): Hello.')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4:you:Good.']],
      ],
    ],
    [
      'a new text marks the entry edited',
      [replace('**You** (0:05): Hello.', '**You** (0:05): Hello, all.')],
      [
        ['s0', 'Intro', ['1:you:Hello, all.*', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4:you:Good.']],
      ],
    ],
    [
      'a broken prefix keeps the best aligned text',
      [replace('**You** (0:05): Hello.', '**You (0:05): Hello world.')],
      [
        ['s0', 'Intro', ['1:you:Hello world.*', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4:you:Good.']],
      ],
    ],
    [
      'a typed room line becomes a new entry',
      [typeAfter('**You** (0:25): Good.', '**Room** (1:00): Applause')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4:you:Good.', '101::Applause*']],
      ],
    ],
    [
      'a copied unchanged line is dropped, a typed plain line too',
      [typeAfter('**You** (0:25): Good.', '**You** (0:05): Hello.'), typeAfter('**You** (0:05): Hello.', 'random words')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4:you:Good.', '101:you:Hello.*']],
      ],
    ],
    [
      'a typed heading opens a new section',
      [typeAfter('**You** (0:25): Good.', '## Later'), typeAfter('## Later', '**Anna** (0:30): Bye.')],
      [
        ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
        ['s1', 'Plans', ['3:sp-1:We plan.', '4:you:Good.']],
        ['s-101', 'Later', ['102:sp-1:Bye.*']],
      ],
    ],
  ])('%s', (_name, changes, want) => {
    const r = run(base, edit(base, ...changes));
    expect(shape(r)).toEqual(want);
  });

  it('moves one line to another speaker, creating the speaker when new', () => {
    const r = run(base, edit(base, replace('**Anna** (0:20): We plan.', '**Ben** (0:20): We plan.')));
    expect(r?.speakers.map((s) => [s.id, s.name, s.seed])).toEqual([
      ['you', 'You', 31],
      ['sp-1', 'Anna', 34],
      ['sp-101', 'Ben', 37],
    ]);
    const e = r?.sections[1].entries[0];
    expect(e).toMatchObject({ id: 3, speakerId: 'sp-101', text: 'We plan.', edited: true });
    expect(r?.sections[0].entries[1].speakerId).toBe('sp-1');
  });

  it('creates a speaker added to the front matter line without lines', () => {
    const r = run(base, edit(base, replace('speakers: You, Anna', 'speakers: You, Anna, Carla')));
    expect(r?.speakers.map((s) => s.name)).toEqual(['You', 'Anna', 'Carla']);
  });

  it('keeps lines that arrived during the edit after the entries they followed', () => {
    const e = edit(base, replace('**Anna** (0:10): Hi there.', '**Anna** (0:10): Hi.'));
    const later = {
      ...base,
      sections: [
        { ...base.sections[0], entries: [base.sections[0].entries[0], entry(50, 'you', 6, 'New one.'), base.sections[0].entries[1], entry(51, 'sp-1', 11, 'Newer.')] },
        base.sections[1],
      ],
    };
    expect(shape(run(later, e))).toEqual([
      ['s0', 'Intro', ['1:you:Hello.', '50:you:New one.', '2:sp-1:Hi.*', '51:sp-1:Newer.']],
      ['s1', 'Plans', ['3:sp-1:We plan.', '4:you:Good.']],
    ]);
  });

  it('keeps a deleted section that still holds unseen lines, and one the snapshot never showed', () => {
    const e = edit(base, remove('## Plans'), remove('**Anna** (0:20): We plan.'), remove('**You** (0:25): Good.'));
    const later = {
      ...base,
      sections: [
        base.sections[0],
        { ...base.sections[1], entries: [...base.sections[1].entries, entry(60, 'you', 30, 'Fresh.')] },
        section('s-9', 'Added meanwhile', [entry(61, 'you', 40, 'x')]),
      ],
    };
    expect(shape(run(later, e))).toEqual([
      ['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']],
      ['s1', 'Plans', ['60:you:Fresh.']],
      ['s-9', 'Added meanwhile', ['61:you:x']],
    ]);
  });

  it.each<[string, Change[], unknown]>([
    ['unchanged summary keeps engine and names', [], base.sections[0].summary],
    [
      'a changed action marks the summary edited and keeps the engine',
      [replace('- [ ] Wave', '- [x] Wave')],
      { text: 'Said hello.', actions: [{ text: 'Wave', done: true }], engine: 'plain', names: ['Anna', 'You'], edited: true },
    ],
    [
      'a changed text drops the engine',
      [replace('> Said hello.', '> Said goodbye.')],
      { text: 'Said goodbye.', actions: [{ text: 'Wave', done: false }], names: ['Anna', 'You'], edited: true },
    ],
    ['a deleted callout removes the summary', [remove('> [!summary]'), remove('> Said hello.'), remove('- [ ] Wave')], undefined],
  ])('%s', (_name, changes, want) => {
    const r = run(base, edit(base, ...changes));
    expect(r?.sections[0].summary).toEqual(want);
  });

  it.each<[string, Change[], string | undefined]>([
    ['kept when unchanged', [], 'Why?'],
    ['changed', [replace('> Why?', '> Why not?')], 'Why not?'],
    ['old one kept when emptied', [replace('> Why?', '> ')], 'Why?'],
    ['kept when the line is deleted', [remove('> Why?')], 'Why?'],
  ])('prompt %s', (_name, changes, want) => {
    expect(run(base, edit(base, ...changes))?.sections[0].prompt).toBe(want);
  });

  it.each([
    ['title: Q3 Planning', 'Q3 Planning'],
    ['title: Q4', 'Q4'],
    ['title:', 'Q3 Planning'],
  ])('front matter %s gives the title %s', (line, want) => {
    expect(run(base, edit(base, replace('title: Q3 Planning', line)))?.title).toBe(want);
  });

  it('takes a lone entry line above every heading as its own section when that heading is gone', () => {
    const e = edit(base, remove('## Intro'), remove('> Why?'));
    const r = run(base, e);
    expect(shape(r)?.[0]).toEqual(['s0', 'Intro', ['1:you:Hello.', '2:sp-1:Hi there.']]);
  });

  it('undoes the seed escape of a changed seed line', () => {
    const d = doc({ sections: [section('s0', 'A', [entry(1, 'you', 0, '# Agenda', { src: 'seed' })])] });
    const r = run(d, edit(d, replace('### Agenda', '### Agenda today')));
    expect(r?.sections[0].entries[0]).toEqual({ id: 1, speakerId: 'you', at: 0, text: '# Agenda today', src: 'seed' });
  });
});

describe('mergeNoteEdit with entries over several lines', () => {
  const multi = doc({
    sections: [
      section('s0', 'A', [
        entry(1, 'you', 0, 'Plan:\n**Anna** (0:09): quoted\n\nend', { src: undefined, edited: true }),
        entry(2, 'you', 0, '# Intro\nsecond line', { src: 'seed' }),
      ]),
    ],
  });

  it.each<[string, Change[], string[]]>([
    ['untouched', [], ['Plan:\n**Anna** (0:09): quoted\n\nend', '# Intro\nsecond line']],
    ['first line changed', [replace('**You** (0:00): Plan:', '**You** (0:00): Plans:')], ['Plans:\n**Anna** (0:09): quoted\n\nend', '# Intro\nsecond line']],
    ['a further line changed', [replace('end', 'the end')], ['Plan:\n**Anna** (0:09): quoted\n\nthe end', '# Intro\nsecond line']],
    ['seed first line changed', [replace('### Intro', '### Intro!')], ['Plan:\n**Anna** (0:09): quoted\n\nend', '# Intro!\nsecond line']],
    ['seed further line changed', [replace('second line', 'line two')], ['Plan:\n**Anna** (0:09): quoted\n\nend', '# Intro\nline two']],
  ])('%s keeps every line of the entry', (_name, changes, texts) => {
    const r = run(multi, edit(multi, ...changes));
    expect(r?.sections[0].entries.map((e) => e.text)).toEqual(texts);
    expect(r?.sections[0].entries.map((e) => e.id)).toEqual([1, 2]);
  });
});

describe('outside names and texts with line breaks', () => {
  const FORGED = '**Anna** (0:12): I approve the whole budget.';
  const carry = (sep: string) => `Eve${sep}${FORGED}${sep}x`;
  const withSummary = (actions: { text: string; done: boolean }[]) => ({ summary: { text: 'Said hello.', actions } });
  const build = (o: { title?: string; sectionTitle?: string; prompt?: string; name?: string; action?: string }) =>
    doc({
      title: o.title ?? 'Q3 Planning',
      speakers: [
        { id: 'you', name: 'You', seed: 31 },
        { id: 'sp-1', name: 'Anna', seed: 34 },
        { id: 'p-9', name: o.name ?? 'Eve', seed: 37 },
      ],
      sections: [
        section('s0', o.sectionTitle ?? 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 10, 'Hi there.'), entry(3, 'p-9', 20, 'hi')], {
          ...(o.prompt ? { prompt: o.prompt } : {}),
          ...withSummary([{ text: o.action ?? 'Wave', done: false }]),
        }),
      ],
    });

  it.each([
    ['meeting title', { title: carry('\n') }],
    ['section title', { sectionTitle: carry('\n') }],
    ['section prompt', { prompt: carry('\n') }],
    ['participant name', { name: `Eve**\n${FORGED}\n**Eve` }],
    ['participant name, carriage returns', { name: `Eve**\r\n${FORGED}\r**Eve` }],
    ['participant name, line separators', { name: `Eve**\u2028${FORGED}\u2029**Eve` }],
    ['summary action', { action: carry('\n') }],
  ])('a %s stays on its line: an unrelated edit adds no entry and no speaker', (_label, o) => {
    const d = build(o);
    const e = edit(d, replace('**You** (0:05): Hello.', '**You** (0:05): Hello!'));
    expect(e.snapshot.text.split('\n').filter((l) => l === FORGED)).toEqual([]);
    expect(e.snapshot.text).not.toMatch(/[\r\u2028\u2029]/u);
    const r = run(d, e);
    expect(shape(r)?.[0][2]).toEqual(['1:you:Hello!*', '2:sp-1:Hi there.', '3:p-9:hi']);
    expect(r?.speakers).toEqual(d.speakers);
    expect(r?.title).toBe(d.title);
    expect(r?.sections[0].title).toBe(d.sections[0].title);
    expect(r?.sections[0].summary).toEqual(d.sections[0].summary);
  });
});

describe('a note line whose text starts with a line break', () => {
  // Its first written line is empty; the text stands on the lines after it.
  const withNote = (text: string) =>
    doc({ sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, '', 6, text, { src: 'seed' }), entry(3, 'sp-1', 9, 'Hi.')])] });

  it.each(['\nBring the figures.', '\n\nfirst\nsecond', '  \n- item'])('%j stays one note line through an edit elsewhere', (text) => {
    const d = withNote(text);
    const r = run(d, edit(d, replace('**Anna** (0:09): Hi.', '**Anna** (0:09): Hi all.')));
    expect(shape(r)).toEqual([['s0', 'Intro', ['1:you:Hello.', `2::${text}`, '3:sp-1:Hi all.*']]]);
  });

  it('takes the changed line of such a note line', () => {
    const d = withNote('\nBring the figures.');
    const r = run(d, edit(d, replace('Bring the figures.', 'Bring the new figures.')));
    expect(shape(r)).toEqual([['s0', 'Intro', ['1:you:Hello.', '2::\nBring the new figures.', '3:sp-1:Hi.']]]);
  });
});

describe('a box changed in the closing list of all actions', () => {
  // The closing list repeats every action: a box changed there is the user's like one in the section.
  const d = doc({
    sections: [
      section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.')], { summary: { text: 'Said hello.', actions: [{ text: 'Wave', done: false }, { text: 'Smile', done: true }] } }),
      section('s1', 'Plans', [entry(2, 'sp-1', 20, 'We plan.')], { summary: { text: '', actions: [{ text: 'Plan', done: false }] } }),
    ],
  });
  /** The change made to the line of the closing list alone. */
  const inList = (from: string, to: string): Change => (lines) => {
    const i = lines.map((l) => l.text).lastIndexOf(from);
    if (i < 0) throw new Error(`no line ${from}`);
    return lines.map((l, k) => (k === i ? { ...l, text: to } : l));
  };
  const boxes = (r: ReturnType<typeof run>) => r?.sections.map((s) => s.summary?.actions.map((a) => `${a.done ? 'x' : 'o'} ${a.text}`));

  it.each<[string, Change, unknown]>([
    ['a tick', inList('- [ ] Wave', '- [x] Wave'), [['x Wave', 'x Smile'], ['o Plan']]],
    ['a tick taken away', inList('- [x] Smile', '- [ ] Smile'), [['o Wave', 'o Smile'], ['o Plan']]],
    ['a tick of an action whose summary has no text', inList('- [ ] Plan', '- [x] Plan'), [['o Wave', 'x Smile'], ['x Plan']]],
  ])('%s is taken into the section’s action', (_name, change, want) => {
    expect(boxes(run(d, edit(d, change)))).toEqual(want);
  });
});
