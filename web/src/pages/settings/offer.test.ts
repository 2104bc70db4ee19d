import { describe, expect, it } from 'vitest';
import { improvable, initialWords, offerGigabytes, offerInstalls, offerMode, offerPair, wordsImprovable } from './offer';
import { pluginListOf, type PluginList } from './plugins';

const list = (sep: Record<string, unknown> | null, ...words: Array<Record<string, unknown>>): PluginList =>
  pluginListOf({
    plugins: [
      ...(sep ? [{ id: 'diarizer.community-1', kind: 'diarizer', label: 'Speakers', bytes: 40_000_000, ...sep }] : []),
      ...words.map((w, i) => ({ id: `words.${i}`, kind: 'words', label: `Words ${i}`, bytes: 1_000_000_000, ...w })),
    ],
  })!;

describe('plugin offer', () => {
  const modes: Array<[string, PluginList | null, boolean, 'card' | 'link' | null]> = [
    ['unknown list', null, false, null],
    ['nothing installed', list({ state: 'not_installed' }, { state: 'not_installed' }), false, 'card'],
    ['nothing installed, dismissed', list({ state: 'not_installed' }, { state: 'not_installed' }), true, 'link'],
    ['complete', list({ state: 'ready', usable: true }, { state: 'ready', usable: true }), false, null],
    ['an unsupported separator counts as done', list({ state: 'unsupported' }, { state: 'ready', usable: true }), false, null],
    ['no separator at all counts as done', list(null, { state: 'ready', usable: true }), false, null],
    ['a separator without a words model is not complete', list({ state: 'ready', usable: true }, { state: 'not_installed' }), false, 'card'],
    ['a download shows the card even when dismissed', list({ state: 'ready', usable: true }, { state: 'ready', usable: true }, { state: 'downloading' }), true, 'card'],
    ['a failure with an error shows the card', list({ state: 'failed', error: 'Disk full.' }, { state: 'ready', usable: true }), true, 'card'],
    // Nothing can be installed here (a separator built without, files not pinned): nothing is promoted.
    ['nothing installable: no card and no link', list({ state: 'unsupported' }, { state: 'unsupported' }, { state: 'unsupported' }), false, null],
    ['nothing installable, dismissed', list({ state: 'unsupported' }, { state: 'unsupported' }), true, null],
  ];

  it('offers only the words models that can be installed here', () => {
    const l = list({ state: 'unsupported' }, { state: 'unsupported' }, { state: 'not_installed' });
    expect(offerPair(l, 'words.0').words.map((p) => p.id)).toEqual(['words.1']);
    expect(initialWords(l, 'words.0')).toBe('words.1');
  });
  it.each(modes)('%s', (_n, l, dismissed, mode) => expect(offerMode(l, dismissed)).toBe(mode));

  it('starts with the words model that downloads, else one that failed, else the recommended one', () => {
    expect(initialWords(list(null, { state: 'failed' }, { state: 'downloading' }), 'words.0')).toBe('words.1');
    expect(initialWords(list(null, {}, { state: 'failed' }), 'words.0')).toBe('words.1');
    expect(initialWords(list(null, {}, {}), 'words.1')).toBe('words.1');
  });

  it('installs the separator first, then the chosen words model; the size counts what is still missing', () => {
    const l = list({ state: 'not_installed' }, { state: 'not_installed' }, { state: 'not_installed', bytes: 2_500_000_000 });
    const pair = offerPair(l, 'words.1');
    expect(offerInstalls(pair)).toEqual(['diarizer.community-1', 'words.1']);
    expect(offerGigabytes(pair)).toBe('2.5');
    const done = offerPair(list({ state: 'ready', usable: true }, { state: 'unsupported' }), 'words.0');
    expect(offerInstalls(done)).toEqual([]);
    expect(offerGigabytes(done)).toBe('0.1');
  });
});

describe('what improving a transcript can do here', () => {
  const none = list({ state: 'unsupported' }, { state: 'unsupported' });
  const separatorOnly = list({ state: 'ready', usable: true }, { state: 'unsupported' });
  const installable = list({ state: 'unsupported' }, { state: 'not_installed' });
  const wordsUsable = list({ state: 'unsupported' }, { state: 'update_available', usable: true });
  it.each([
    ['the list is not read', null, false, 'unknown', 'unknown'],
    ['neither a words model nor the separator can run', none, false, 'none', 'none'],
    ['only the separator is usable', separatorOnly, false, 'ready', 'none'],
    ['only the separator is usable, speakers come from the meeting', separatorOnly, true, 'none', 'none'],
    ['a words model can be installed', installable, false, 'install', 'install'],
    ['a words model is usable', wordsUsable, true, 'ready', 'ready'],
    ['a words model downloads for its first time', list(null, { state: 'downloading' }), false, 'install', 'install'],
  ] as const)('%s', (_n, l, hosted, improve, words) => {
    expect(improvable(l, hosted)).toBe(improve);
    expect(wordsImprovable(l)).toBe(words);
  });
});
