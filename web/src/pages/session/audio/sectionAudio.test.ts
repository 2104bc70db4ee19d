import { describe, expect, it } from 'vitest';
import type { Entry, Segment } from '../../../session/doc/types';
import { askPresence, loadSectionAudio, sectionRanges, type RangesDoc } from './sectionAudio';

const seg = (sectionId: string, from: number, to: number | null): Segment => ({ sectionId, speakerId: 'you', from, to, tapped: false });
const entry = (id: number, at: number, speakerId = 'you'): Entry => ({ id, speakerId, at, text: 'x' });

function doc(over: Partial<RangesDoc> = {}): RangesDoc {
  return {
    sections: [
      { id: 'a', title: 'A', entries: [] },
      { id: 'b', title: 'B', entries: [entry(1, 104, ''), entry(2, 106)] },
    ],
    segments: [seg('a', 0, 100), seg('b', 100, 110), seg('b', 110.3, 130), seg('b', 140, 140.1)],
    elapsed: 200,
    audio: ['b'],
    ...over,
  };
}

describe('ranges of a section recording', () => {
  it.each([
    ['stored ranges when the duration is unknown', doc({ audioRanges: { b: [{ from: 100, to: 125 }] } }), null, [[100, 125]]],
    ['stored ranges within 0.5 s of the duration', doc({ audioRanges: { b: [{ from: 100, to: 125 }] } }), 25.4, [[100, 125]]],
    ['segment ranges, joined, short ones dropped, when nothing is stored', doc(), null, [[100, 130]]],
    // 2 s short: cut from the front up to the first entry of a person (at 106), the rest from the back
    ['a recording 2 s short is cut from the front before the first person', doc(), 28, [[102, 130]]],
    ['stored ranges more than 0.5 s off are refitted from the segments', doc({ audioRanges: { b: [{ from: 100, to: 125 }] } }), 28, [[102, 130]]],
    ['excess beyond the time before the first person comes off the back', doc(), 20, [[106, 126]]],
    [
      'after a recording that ends just before it, with none after, the whole excess comes off the back',
      doc({ audio: ['a', 'b'], audioRanges: { a: [{ from: 0, to: 99.9 }] } }),
      28,
      [[100, 128]],
    ],
  ] as const)('%s', (_n, d, seconds, want) => {
    expect(sectionRanges(d, 'b', seconds).map((r) => [r.from, r.to])).toEqual(want);
  });
});

describe('ranges of a section whose id is a name plain objects carry', () => {
  // Section ids of an online meeting come from its service.
  it.each(['constructor', 'toString', 'hasOwnProperty', '__proto__'])('%s', (id) => {
    const d: RangesDoc = { sections: [{ id, title: 'T', entries: [] }], segments: [seg(id, 0, 30)], elapsed: 60, audio: [id, 'other'], audioRanges: {} };
    expect(sectionRanges(d, id, null).map((r) => [r.from, r.to])).toEqual([[0, 30]]);
    expect(sectionRanges(d, id, 25).map((r) => [r.from, r.to])).toEqual([[0, 25]]);
  });
});

describe('loading a section recording', () => {
  const vault = { audioUrl: async (_id: string, section: string) => (section === 'b' ? '/api/vault/audio?id=s&section=b' : section === 'x' ? Promise.reject(new Error('no bridge')) : null) };
  const here = async () => true;
  // The window reads the recording whole (no address: the vault gave none); the browser
  // view asks for the address without reading it (a 404: none in the vault).
  it.each<[string, string, () => Promise<boolean>, number | null, unknown]>([
    ['an address the vault has, with its duration', 'b', here, 12.5, { source: '/api/vault/audio?id=s&section=b', seconds: 12.5 }],
    ['an address the vault has, length unknown', 'b', here, null, { source: '/api/vault/audio?id=s&section=b', seconds: null }],
    ['an address the vault says it has no file for', 'b', async () => false, 12.5, 'missing'],
    ['no address: the vault gave no recording', 'a', here, 12.5, 'missing'],
    ['the read failing for another reason', 'x', here, 12.5, null],
  ])('%s', async (_n, section, present, seconds, want) => {
    const got = await loadSectionAudio(vault, 's', section, async () => seconds, undefined, present);
    if (want && typeof want === 'object') expect(got).toMatchObject(want);
    else expect(got).toBe(want);
  });

  it.each([
    [404, false],
    [200, true],
    [500, true],
  ])('asks the browser view without reading the file: %i', async (status, want) => {
    const asked: string[] = [];
    const fetch = globalThis.fetch;
    globalThis.fetch = (async (_u: string, init?: RequestInit) => (asked.push(new Headers(init?.headers).get('range') ?? ''), new Response(null, { status }))) as typeof fetch;
    try {
      expect(await askPresence('/api/vault/audio?id=s&section=b')).toBe(want);
      expect(await askPresence('blob:http://x/1')).toBe(true);
      expect(asked).toEqual(['bytes=0-0']);
    } finally {
      globalThis.fetch = fetch;
    }
  });
});
