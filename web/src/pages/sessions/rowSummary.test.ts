import { describe, expect, it } from 'vitest';
import type { VaultMeta } from '../../platform/types';
import { rowSummary, titleMatches } from './rowSummary';

const meta = (over: Partial<VaultMeta> = {}): VaultMeta => ({
  id: 'a',
  title: 'Standup',
  createdAt: '2026-03-02T09:15:00',
  updatedAt: '2026-03-02T09:40:00',
  phase: 'done',
  elapsed: 0,
  ...over,
});
const now = new Date('2026-06-01T12:00:00');
/** People as plain names, which the row takes as well. */
const plain = (...names: string[]) => names as unknown as VaultMeta['people'];

describe('session row summary', () => {
  it.each<[string, Partial<VaultMeta>, Partial<ReturnType<typeof rowSummary>>]>([
    ['the day comes from the meeting time first', { meetingAt: '2026-02-27T16:05:00' }, { when: 'Feb 27, 4:05 PM' }],
    ['else from the creation time', {}, { when: 'Mar 2, 9:15 AM' }],
    ['else from the last change', { createdAt: 'nonsense' }, { when: 'Mar 2, 9:40 AM' }],
    ['another year names the year', { createdAt: '2025-12-30T08:00:00' }, { when: 'Dec 30, 2025, 8:00 AM' }],
    ['no length without elapsed time', { elapsed: 0 }, { length: null }],
    ['under a minute in seconds', { elapsed: 8 }, { length: '8 seconds' }],
    ['one second', { elapsed: 1 }, { length: '1 second' }],
    ['59 seconds are not a minute yet', { elapsed: 59 }, { length: '59 seconds' }],
    ['a minute from 60 seconds', { elapsed: 60 }, { length: '1 minute' }],
    ['minutes', { elapsed: 25 * 60 + 20 }, { length: '25 minutes' }],
    ['whole hours', { elapsed: 7200 }, { length: '2 hours' }],
    ['hours and minutes', { elapsed: 3600 + 5 * 60 }, { length: '1 h 5 min' }],
    ['three people by name', { people: plain('Ana', 'Ben', 'Cleo') }, { people: 'Ana, Ben, Cleo' }],
    ['more people', { people: plain('Ana', 'Ben', 'Cleo', 'Dan', 'Eve') }, { people: 'Ana, Ben and 3 more' }],
    // The program lists each person as {"name": …}.
    ['people as the program lists them', { people: [{ name: 'Anna' }, { name: 'Ben' }] }, { people: 'Anna, Ben' }],
    ['people of the program beyond three', { people: [{ name: 'Ana' }, { name: 'Ben' }, { name: 'Cleo' }, { name: 'Dan' }] }, { people: 'Ana, Ben and 2 more' }],
    ['a person without a name is left out', { people: [{ name: '  ' }, { id: 'x' }, null, { name: 'Ana' }] as unknown as VaultMeta['people'] }, { people: 'Ana' }],
    ['a local meeting', {}, { kind: 'Local meeting', sections: null }],
    ['an attached meeting with sections', { attached: true, sectionTitles: ['A', 'B'] }, { kind: 'Tavelle meeting', sections: '2 sections', preview: 'A · B' }],
    ['the gist is the preview', { gist: 'We ship Friday.', sectionTitles: ['A', 'B'] }, { preview: 'We ship Friday.' }],
    ['many section titles', { sectionTitles: ['A', 'B', 'C', 'D'] }, { preview: 'A · B and 2 more', sections: '4 sections' }],
    // The program lists a section without a title as "": it is a section all the same.
    ['a section without a title counts', { sectionTitles: ['', 'B', ' '] }, { sections: '3 sections', preview: 'B' }],
  ])('%s', (_n, over, want) => {
    expect(rowSummary(meta(over), 'en', now)).toMatchObject(want);
  });

  it('German', () => {
    const s = rowSummary(meta({ elapsed: 3600, people: plain('Ana', 'Ben', 'Cleo', 'Dan'), attached: true }), 'de-x-sie', now);
    expect(s).toMatchObject({ when: '2. März, 9:15', length: '1 Stunde', people: 'Ana, Ben und 2 weitere', kind: 'Tavelle-Meeting' });
    expect(rowSummary(meta({ elapsed: 28 }), 'de', now).length).toBe('28 Sekunden');
  });
});

describe('search words', () => {
  it.each([
    ['', 'Anything', true],
    ['plan', 'Sprint Planning', true],
    ['PLAN  sprint', 'Sprint Planning', true],
    ['plan retro', 'Sprint Planning', false],
    ['standup', 'Daily Standup 2', true],
    // The program compares composed text: a title written with a combining accent still matches.
    ['caf\u00e9', 'Cafe\u0301 talk', true],
    ['cafe\u0301', 'Caf\u00e9 talk', true],
    ['CAF\u00c9', 'cafe\u0301', true],
    // Each character in lower case on its own, as the program folds: "İ" is "i", a capital sigma "σ".
    ['istanbul', '\u0130stanbul trip', true],
    ['\u03bf\u03b4\u03bf\u03c3', '\u039f\u0394\u039f\u03a3', true],
  ])('%s in %s', (search, title, want) => {
    expect(titleMatches(title, search)).toBe(want);
  });
});
