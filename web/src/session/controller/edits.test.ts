import { describe, expect, it } from 'vitest';
import type { Entry, SessionDoc } from '../doc/types';
import { doc as fixtureDoc, entry } from '../testing/fixtures';
import { flowSpeakers, mergeFlowEntries, moveBoundary, moveSpeakerBoundary, patchAction, reviseHeardLine, withEntryInTime, type FlowItem } from './edits';

const e = entry;
const same = { speaker: true, at: true, text: true };
const counter = (from: number) => {
  let n = from;
  return () => ++n;
};

/** A finished document of two speakers ("You" and "Ana"), as the edits see it. */
const doc = (over: Partial<SessionDoc> = {}): SessionDoc =>
  fixtureDoc({
    id: 'd',
    title: 'T',
    createdAt: '',
    updatedAt: '',
    elapsed: 100,
    speakers: [
      { id: 'you', name: 'You', seed: 31 },
      { id: 'sp-1', name: 'Ana', seed: 34 },
    ],
    ...over,
  });

describe('merging a transcript edit into a section', () => {
  const entries = [e(1, 'you', 3.4, 'one'), e(2, 'sp-1', 10, 'two'), e(3, 'you', 20, 'three', { edited: true })];
  const cases: [string, FlowItem[], number[], [number, string, number, string, boolean][]][] = [
    ['unchanged items keep the very entries', [{ id: 1, speakerId: 'you', text: 'one', at: 3, same }, { id: 2, speakerId: 'sp-1', text: 'two', at: 10, same }, { id: 3, speakerId: 'you', text: 'three', at: 20, same }], [1, 2, 3], [
      [1, 'you', 3.4, 'one', false],
      [2, 'sp-1', 10, 'two', false],
      [3, 'you', 20, 'three', true],
    ]],
    ['a changed text marks the entry edited; a time in the same second keeps the exact one', [{ id: 1, speakerId: 'you', text: 'one!', at: 3, same: { speaker: true, at: false, text: false } }], [1], [
      [1, 'you', 3.4, 'one!', true],
      [2, 'sp-1', 10, 'two', false],
      [3, 'you', 20, 'three', true],
    ]],
    ['a new time alone moves the line without marking it', [{ id: 2, speakerId: 'sp-1', text: 'two', at: 25, same: { speaker: true, at: false, text: true } }], [2], [
      [1, 'you', 3.4, 'one', false],
      [3, 'you', 20, 'three', true],
      [2, 'sp-1', 25, 'two', false],
    ]],
    ['a shown entry without item is deleted; one that arrived meanwhile stays', [{ id: 1, speakerId: 'you', text: 'one', at: 3, same }], [1, 2], [
      [1, 'you', 3.4, 'one', false],
      [3, 'you', 20, 'three', true],
    ]],
    ['a line without id becomes a typed line', [{ speakerId: 'sp-1', text: 'typed', at: 12, same: { speaker: false, at: false, text: false } }], [], [
      [1, 'you', 3.4, 'one', false],
      [2, 'sp-1', 10, 'two', false],
      [100, 'sp-1', 12, 'typed', true],
      [3, 'you', 20, 'three', true],
    ]],
    ['an item of a vanished entry is dropped when unchanged, else added', [{ id: 9, speakerId: 'you', text: 'gone', at: 1, same }, { id: 8, speakerId: 'you', text: 'changed', at: 2, same: { speaker: true, at: true, text: false } }], [9, 8], [
      [100, 'you', 2, 'changed', true],
      [1, 'you', 3.4, 'one', false],
      [2, 'sp-1', 10, 'two', false],
      [3, 'you', 20, 'three', true],
    ]],
  ];
  it.each(cases)('%s', (_n, items, shown, expected) => {
    const out = mergeFlowEntries(entries, items, shown, counter(99));
    expect(out.map((x) => [x.id, x.speakerId, x.at, x.text, x.edited === true])).toEqual(expected);
    if (expected.every((row, i) => row[0] === entries[i]?.id && !row[4] === !entries[i].edited && row[3] === entries[i].text)) {
      expect(out[0]).toBe(entries[0]);
    }
  });

  it('new people get "sp-" ids and seeds by their place, and items follow them', () => {
    const { speakers, items } = flowSpeakers(doc().speakers, { items: [{ speakerId: 'sp-new-1', text: 'x', at: 1, same }], shown: [], newSpeakers: [{ ref: 'sp-new-1', name: 'Kim' }] }, counter(41));
    expect(speakers.at(-1)).toEqual({ id: 'sp-42', name: 'Kim', seed: 37 });
    expect(items[0].speakerId).toBe('sp-42');
  });
});

describe('moving a section boundary', () => {
  const base = doc({
    sections: [
      { id: 'a', title: 'A', entries: [e(1, 'you', 5, 'a1'), e(2, 'you', 18, 'a2')] },
      { id: 'b', title: 'B', entries: [e(3, 'you', 21, 'b1'), e(4, 'you', 30, 'b2')] },
    ],
    segments: [
      { from: 0, to: 20, sectionId: 'a', speakerId: 'you', tapped: false },
      { from: 20, to: 40, sectionId: 'b', speakerId: 'you', tapped: false },
    ],
  });

  it.each([
    ['to the right: the right section loses time and lines', 20, 25, [[0, 20, 'a'], [20, 25, 'a'], [25, 40, 'b']], [['a1', 'a2', 'b1'], ['b2']]],
    ['to the left: the left section loses time and lines', 20, 15, [[0, 15, 'a'], [15, 20, 'b'], [20, 40, 'b']], [['a1'], ['a2', 'b1', 'b2']]],
  ])('%s', (_n, from, to, segs, texts) => {
    const out = moveBoundary(base, from, to, 'a', 'b') as SessionDoc;
    expect(out.segments.map((g) => [g.from, g.to, g.sectionId])).toEqual(segs);
    expect(out.sections.map((s) => s.entries.map((x) => x.text))).toEqual(texts);
  });

  it('no move changes nothing', () => {
    expect(moveBoundary(base, 20, 20, 'a', 'b')).toBeNull();
  });
});

describe('moving a speaker boundary', () => {
  const words = (pairs: [string, number][]) => pairs.map(([w, t]) => ({ w, t }));
  const base = doc({
    sections: [
      {
        id: 's0',
        title: 'N',
        entries: [
          e(1, 'you', 10, 'so we ship friday then', { words: words([['so', 10], ['we', 10.4], ['ship', 10.8], ['friday', 11.5], ['then', 12.2]]) }),
          e(2, 'sp-1', 13, 'sounds good', { words: words([['sounds', 13], ['good', 13.4]]) }),
        ],
      },
    ],
    segments: [
      { from: 0, to: 13, sectionId: 's0', speakerId: 'you', tapped: true },
      { from: 13, to: 20, sectionId: 's0', speakerId: 'sp-1', tapped: true },
    ],
  });

  it('splits a line at the new time into two lines whose texts are their words', () => {
    const out = moveSpeakerBoundary(base, 13, 11.4, 'you', 'sp-1', 9, 14, counter(50)) as SessionDoc;
    expect(out.segments.map((g) => [g.from, g.to, g.speakerId])).toEqual([
      [0, 11.4, 'you'],
      [11.4, 20, 'sp-1'],
    ]);
    expect(out.sections[0].entries.map((x) => [x.id, x.speakerId, x.at, x.text, x.edited])).toEqual([
      [1, 'you', 10, 'so we ship', true],
      [51, 'sp-1', 11.4, 'friday then', true],
      [2, 'sp-1', 13, 'sounds good', undefined],
    ]);
  });

  // The user corrected a word of the line before moving the boundary through it: the two
  // halves keep the corrected words, not the ones the machine heard.
  it('splits a line whose text the user corrected into halves of the corrected text', () => {
    const corrected = e(1, 'you', 10, 'So we ship Friday, then.', {
      edited: true,
      words: words([['so', 10], ['we', 10.4], ['sheep', 10.8], ['friday', 11.5], ['then', 12.2]]),
    });
    const d = { ...base, sections: [{ ...base.sections[0], entries: [corrected, base.sections[0].entries[1]] }] };
    const out = moveSpeakerBoundary(d, 13, 11.4, 'you', 'sp-1', 9, 14, counter(50)) as SessionDoc;
    expect(out.sections[0].entries.map((x) => [x.id, x.speakerId, x.text, x.words?.map((w) => w.t)])).toEqual([
      [1, 'you', 'So we ship', [10, 10.4, 10.8]],
      [51, 'sp-1', 'Friday, then.', [11.5, 12.2]],
      [2, 'sp-1', 'sounds good', [13, 13.4]],
    ]);
  });

  it('moves a whole line when all its words fall on one side', () => {
    const out = moveSpeakerBoundary(base, 13, 14, 'you', 'sp-1', 9, 14, counter(50)) as SessionDoc;
    expect(out.sections[0].entries.map((x) => [x.id, x.speakerId, x.edited])).toEqual([
      [1, 'you', undefined],
      [2, 'you', true],
    ]);
  });
});

describe('summary actions', () => {
  it('removes with null, merges a patch and marks the summary edited', () => {
    const d = doc({ sections: [{ id: 's0', title: 'N', entries: [], summary: { text: 't', actions: [{ text: 'a', done: false }, { text: 'b', done: false }] } }] });
    const ticked = patchAction(d, 's0', 1, { done: true }) as SessionDoc;
    expect(ticked.sections[0].summary).toEqual({ text: 't', actions: [{ text: 'a', done: false }, { text: 'b', done: true }], edited: true });
    expect((patchAction(d, 's0', 0, null) as SessionDoc).sections[0].summary?.actions).toEqual([{ text: 'b', done: false }]);
    expect(patchAction(d, 's0', 5, null)).toBeNull();
  });
});

describe('a heard line heard again', () => {
  const WAS = 'Cut your chair in the numbers.';
  const NOW = 'Could you share the numbers?';
  const old = [{ w: 'Cut', t: 2 }];
  const heard = (over: Partial<Entry> = {}) => doc({ sections: [{ id: 's0', title: 'Main', entries: [e(1, 'you', 2, WAS, { words: old, ...over }), e(2, 'you', 6, 'Next.')] }] });

  it.each<[string, { w: string; t: number }[] | undefined, Entry['src']]>([
    ['with its new word times', [{ w: 'Could', t: 2.1 }], 'mic'],
    ['without the old word times when none came', undefined, 'mic'],
    ['of the system audio', undefined, 'sys'],
  ])('takes the new text %s and stays a heard line', (_n, words, src) => {
    const next = reviseHeardLine(heard({ src }), 's0', 1, WAS, NOW, words);
    expect(next?.sections[0].entries).toEqual([{ id: 1, speakerId: 'you', at: 2, text: NOW, src, ...(words ? { words } : {}) }, e(2, 'you', 6, 'Next.')]);
  });

  it.each<[string, Partial<Entry>, string, number, string]>([
    ['a line the user edited', { edited: true }, NOW, 1, 's0'],
    ['a typed line', { src: undefined, edited: true }, NOW, 1, 's0'],
    ['a line whose text changed since', { text: 'Cut your chair in the numbers!' }, NOW, 1, 's0'],
    ['a line that is gone', {}, NOW, 7, 's0'],
    ['a section that is gone', {}, NOW, 1, 's9'],
    ['a line given the text it has', {}, WAS, 1, 's0'],
  ])('leaves %s', (_n, over, text, id, section) => {
    expect(reviseHeardLine(heard(over), section, id, WAS, text)).toBeNull();
  });
});

describe('a new entry in a section', () => {
  const kept = [e(1, 'you', 10, 'one'), e(2, 'you', 20, 'two'), e(3, 'you', 20, 'three'), e(4, 'you', 30, 'four')];
  it.each([
    ['later than all', 40, [1, 2, 3, 4, 9]],
    ['between two', 15, [1, 9, 2, 3, 4]],
    ['at the time of two others: after them', 20, [1, 2, 3, 9, 4]],
    ['before all', 5, [9, 1, 2, 3, 4]],
  ])('%s', (_what, at, order) => {
    expect(withEntryInTime(kept, e(9, 'you', at, 'new')).map((x) => x.id)).toEqual(order);
  });
  it('into an empty section', () => {
    expect(withEntryInTime([], e(9, 'you', 3, 'new')).map((x) => x.id)).toEqual([9]);
  });
});
