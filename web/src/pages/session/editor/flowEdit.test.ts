import { describe, expect, it } from 'vitest';
import type { Entry, Speaker } from '../../../session/doc/types';
import { flowPrefixLength, flowSnapshot, labelFunction } from './flow';
import { flowToEntries, mergeFlowEntries, renameLineSpeaker, withNewSpeakers, type FlowEditRecord } from './flowRead';
import { editRange, trackStart, trackUpdate, type LineTrack } from './track';

const speakers: Speaker[] = [
  { id: 'you', name: 'You', seed: 31 },
  { id: 'sp-1', name: 'Ana', seed: 34 },
];
const label = labelFunction(speakers, 'Room');

const entries: Entry[] = [
  { id: 1, speakerId: 'you', at: 5.4, text: 'Hello everyone', src: 'mic', words: [{ w: 'Hello', t: 5.4 }, { w: 'everyone', t: 5.9 }] },
  { id: 2, speakerId: 'sp-1', at: 12, text: 'Thanks for coming', src: 'sys' },
  { id: 3, speakerId: 'you', at: 30, text: 'Let us start', src: 'mic' },
];

/** One input: the text between `from` and `to` replaced by `insert`, typed with the caret after it. */
interface Input {
  from: number;
  to: number;
  insert: string;
}

/** Types the inputs one after the other the way the editor tracks them. */
function typeInto(start: string, inputs: Input[], track: LineTrack = trackStart(start)): LineTrack {
  let t = track;
  for (const i of inputs) {
    const next = t.text.slice(0, i.from) + i.insert + t.text.slice(i.to);
    const range = editRange(t.text, next, i.from + i.insert.length, { from: i.from, to: i.to });
    t = trackUpdate(t, next, flowPrefixLength, range);
  }
  return t;
}

/** Offset of a piece of the text (its n-th occurrence). */
function at(text: string, piece: string, n = 0): number {
  let i = -1;
  for (let k = 0; k <= n; k++) i = text.indexOf(piece, i + 1);
  if (i < 0) throw new Error(`no "${piece}" in ${text}`);
  return i;
}

function commit(list: Entry[], edits: (text: string) => Input[]): { entries: Entry[]; newSpeakers: string[] } {
  const snapshot = flowSnapshot(list, label);
  const track = typeInto(snapshot.text, edits(snapshot.text));
  const record: FlowEditRecord = { snapshot, text: track.text, origins: track.origins };
  const read = flowToEntries(record, speakers, 'Room');
  let next = 100;
  const ids = () => next++;
  const made = withNewSpeakers(speakers, read.newSpeakers, ids);
  const items = read.entries.map((i) => ({ ...i, speakerId: made.ids.get(i.speakerId) ?? i.speakerId }));
  return { entries: mergeFlowEntries({ entries: list }, items, snapshot.ids.filter((x): x is number => x !== null), ids), newSpeakers: read.newSpeakers };
}

const brief = (list: Entry[]) => list.map((e) => [e.id, e.speakerId, e.at, e.text, e.edited ?? false]);

describe('the flow text of a section', () => {
  it('writes one line per entry with label, clock time and text; unknown and room speakers', () => {
    const snap = flowSnapshot(
      [
        ...entries.slice(0, 1),
        { id: 7, speakerId: 'gone', at: 61, text: 'first\nsecond' },
        { id: 8, speakerId: '', at: 3725, text: 'room talk' },
      ],
      label,
    );
    expect(snap.text).toBe('You (0:05): Hello everyone\n? (1:01): first\nsecond\nRoom (1:02:05): room talk');
    expect(snap.ids).toEqual([1, 7, null, 8]);
    expect(snap.more).toEqual([null, null, 7, null]);
  });
});

describe('edit range of one input', () => {
  it.each([
    // [old, new, caret after, selection before, expected]
    ['abc', 'abXc', 3, { from: 2, to: 2 }, { from: 2, to: 2 }],
    ['abc', 'ac', 1, { from: 1, to: 1 }, { from: 1, to: 2 }], // forward delete after the caret
    ['abc', 'ac', 1, { from: 2, to: 2 }, { from: 1, to: 2 }], // backspace before the caret
    ['aaaa', 'aaa', null, { from: 2, to: 2 }, null], // both sides explain it: no range
    ['hello world', 'hello there', 11, { from: 6, to: 11 }, { from: 6, to: 11 }], // typing over a selection
    ['abc', 'xyz', null, null, null],
  ] as const)('%s → %s', (old, next, caret, sel, want) => {
    expect(editRange(old, next, caret, sel)).toEqual(want);
  });
});

describe('line origins while typing', () => {
  const start = 'You (0:05): Hello\nAna (0:12): Thanks\nYou (0:30): Start';
  it.each<[string, (t: string) => Input[], (number | null)[]]>([
    ['typing inside a text keeps the line', (t) => [{ from: at(t, 'Thanks') + 6, to: at(t, 'Thanks') + 6, insert: ' a lot' }], [0, 1, 2]],
    ['changing only the name keeps the line', (t) => [{ from: at(t, 'Ana'), to: at(t, 'Ana') + 3, insert: 'Ben' }], [0, 1, 2]],
    ['a change across name and text loses it', (t) => [{ from: at(t, 'na (0:12): Th'), to: at(t, 'Thanks') + 2, insert: 'x' }], [0, null, 2]],
    ['deleting a whole line', (t) => [{ from: at(t, 'Ana'), to: at(t, 'You', 1), insert: '' }], [0, 2]],
    ['Enter inside a text splits it; the first part keeps the line', (t) => [{ from: at(t, 'Thanks') + 3, to: at(t, 'Thanks') + 3, insert: '\n' }], [0, 1, null, 2]],
    ['Enter at the end of a line opens a new one after it', (t) => [{ from: at(t, 'Thanks') + 6, to: at(t, 'Thanks') + 6, insert: '\nBen (1:00): new' }], [0, 1, null, 2]],
    [
      'cutting a line and pasting it elsewhere later brings its origin back',
      (t) => {
        const line = 'Ana (0:12): Thanks\n';
        const cut = t.replace(line, '');
        return [
          { from: at(t, 'Ana'), to: at(t, 'Ana') + line.length, insert: '' },
          { from: cut.length, to: cut.length, insert: `\n${line.slice(0, -1)}` },
        ];
      },
      [0, 2, 1],
    ],
  ])('%s', (_name, inputs, origins) => {
    expect(typeInto(start, inputs(start)).origins).toEqual(origins);
  });

  it('slides a whole-line insertion to the line start among repeated lines when no range is known', () => {
    expect(trackUpdate(trackStart('ab\nab'), 'ab\nab\nab', () => 0).origins).toEqual([0, null, 1]);
    expect(trackUpdate(trackStart('ab\nab\nab'), 'ab\nab', () => 0).origins).toEqual([0, 2]);
  });
});

describe('committing a transcript edit', () => {
  it.each<[string, (t: string) => Input[], unknown[][], string[]?]>([
    [
      'typing inside a text: new text, edited, same id and time',
      (t) => [{ from: at(t, 'everyone') + 8, to: at(t, 'everyone') + 8, insert: ' and welcome' }],
      [
        [1, 'you', 5.4, 'Hello everyone and welcome', true],
        [2, 'sp-1', 12, 'Thanks for coming', false],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'a known name moves the entry to that speaker',
      (t) => [{ from: at(t, 'Ana'), to: at(t, 'Ana') + 3, insert: 'You' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'you', 12, 'Thanks for coming', true],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'an unknown name makes a new speaker; "room" makes a room line',
      (t) => [
        { from: at(t, 'Ana'), to: at(t, 'Ana') + 3, insert: 'Ben' },
        { from: at(t, 'You', 1), to: at(t, 'You', 1) + 3, insert: 'room' },
      ],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-100', 12, 'Thanks for coming', true],
        [3, '', 30, 'Let us start', true],
      ],
      ['Ben'],
    ],
    [
      'only the time, to another whole second: moved and re-sorted, not marked edited',
      (t) => [{ from: at(t, '0:30'), to: at(t, '0:30') + 4, insert: '0:08' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [3, 'you', 8, 'Let us start', false],
        [2, 'sp-1', 12, 'Thanks for coming', false],
      ],
    ],
    [
      'the same whole second keeps the exact time',
      (t) => [{ from: at(t, 'Hello'), to: at(t, 'Hello') + 5, insert: 'Hi' }],
      [
        [1, 'you', 5.4, 'Hi everyone', true],
        [2, 'sp-1', 12, 'Thanks for coming', false],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'deleting a whole line deletes its entry',
      (t) => [{ from: at(t, 'Ana'), to: at(t, 'You', 1), insert: '' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'cut and paste keeps the id; the section is ordered by time again',
      (t) => {
        const line = 'You (0:30): Let us start';
        return [
          { from: at(t, line) - 1, to: t.length, insert: '' },
          { from: 0, to: 0, insert: `${line}\n` },
        ];
      },
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-1', 12, 'Thanks for coming', false],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'Enter inside a text: the second part joins the same entry after a blank',
      (t) => [{ from: at(t, 'for coming'), to: at(t, 'for coming'), insert: '\n' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-1', 12, 'Thanks for coming', false],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'Enter inside a text, the second part given a prefix: a new entry',
      (t) => [{ from: at(t, 'for coming') - 1, to: at(t, 'for coming'), insert: '\nAna (0:20): ' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-1', 12, 'Thanks', true],
        [100, 'sp-1', 20, 'for coming', true],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'a typed line of a new person makes a new entry without a source',
      (t) => [{ from: t.length, to: t.length, insert: '\nBen (1:00): Me too' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-1', 12, 'Thanks for coming', false],
        [3, 'you', 30, 'Let us start', false],
        [101, 'sp-100', 60, 'Me too', true],
      ],
      ['Ben'],
    ],
    [
      'a punctuation-only line above every speech line makes nothing',
      () => [{ from: 0, to: 0, insert: '...\n' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-1', 12, 'Thanks for coming', false],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'a plain line below a speech line is added to its text',
      (t) => [{ from: at(t, 'coming') + 6, to: at(t, 'coming') + 6, insert: '\nall of you' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-1', 12, 'Thanks for coming all of you', true],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
    [
      'a broken prefix keeps speaker and time and reads the best aligned text',
      (t) => [{ from: at(t, '(0:12)'), to: at(t, '(0:12)') + 1, insert: '' }],
      [
        [1, 'you', 5.4, 'Hello everyone', false],
        [2, 'sp-1', 12, 'Thanks for coming', false],
        [3, 'you', 30, 'Let us start', false],
      ],
    ],
  ])('%s', (_name, inputs, want, newSpeakers = []) => {
    const out = commit(entries, inputs);
    expect(brief(out.entries)).toEqual(want);
    expect(out.newSpeakers).toEqual(newSpeakers);
  });

  it('keeps the sources, words and ids of unchanged lines', () => {
    const out = commit(entries, (t) => [{ from: at(t, 'start'), to: at(t, 'start') + 5, insert: 'begin' }]);
    expect(out.entries[0]).toBe(entries[0]);
    expect(out.entries[2]).toMatchObject({ id: 3, src: 'mic', text: 'Let us begin', edited: true });
  });

  it('keeps entries that arrived after the edit started', () => {
    const snapshot = flowSnapshot(entries.slice(0, 2), label);
    const track = typeInto(snapshot.text, [{ from: at(snapshot.text, 'Hello'), to: at(snapshot.text, 'Hello') + 5, insert: 'Hi' }]);
    const read = flowToEntries({ snapshot, text: track.text, origins: track.origins }, speakers, 'Room');
    const arrived: Entry = { id: 9, speakerId: 'sp-1', at: 14, text: 'Live line', src: 'sys' };
    const merged = mergeFlowEntries({ entries: [...entries.slice(0, 2), arrived] }, read.entries, [1, 2], () => 50);
    expect(brief(merged)).toEqual([
      [1, 'you', 5.4, 'Hi everyone', true],
      [2, 'sp-1', 12, 'Thanks for coming', false],
      [9, 'sp-1', 14, 'Live line', false],
    ]);
  });

  it('keeps a multi-line entry exactly when its lines stay, and never re-reads a label over 40 characters', () => {
    const long = 'A'.repeat(41);
    const people: Speaker[] = [...speakers, { id: 'sp-2', name: long, seed: 37 }];
    const lab = labelFunction(people, 'Room');
    const list: Entry[] = [
      { id: 1, speakerId: 'you', at: 1, text: 'first\nsecond' },
      { id: 2, speakerId: 'sp-2', at: 2, text: 'long name' },
      { id: 3, speakerId: 'sp-1', at: 3, text: 'last' },
    ];
    const snapshot = flowSnapshot(list, lab);
    const t = snapshot.text;
    const track = typeInto(t, [{ from: at(t, 'last'), to: at(t, 'last') + 4, insert: 'final' }]);
    const read = flowToEntries({ snapshot, text: track.text, origins: track.origins }, people, 'Room');
    const merged = mergeFlowEntries({ entries: list }, read.entries, [1, 2, 3], () => 50);
    expect(merged[0]).toBe(list[0]);
    expect(merged[1]).toBe(list[1]);
    expect(merged[2]).toMatchObject({ id: 3, text: 'final', edited: true });
  });
});

describe('renaming the speaker of one line', () => {
  it.each([
    ['a known name', 'You', 'you'],
    ['a new name', 'Ben', 'sp-new-0'],
    ['the room label', 'Room', ''],
  ])('%s moves just that entry', (_n, name, want) => {
    const record = renameLineSpeaker(entries, label, 2, `  ${name} `)!;
    const read = flowToEntries(record, speakers, 'Room');
    expect(read.entries.map((i) => [i.id, i.same.speaker ? 'same' : i.speakerId, i.same.text])).toEqual([
      [1, 'same', true],
      [2, want, false],
      [3, 'same', true],
    ]);
  });

  it('answers nothing for a blank name or an entry not shown', () => {
    expect(renameLineSpeaker(entries, label, 2, '  ')).toBeNull();
    expect(renameLineSpeaker(entries, label, 99, 'Ben')).toBeNull();
  });
});
