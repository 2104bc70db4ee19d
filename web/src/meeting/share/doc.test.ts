// @vitest-environment node
// The shared document without a server: the host's push, the summaries it keeps, the
// participants' edits, duplicate section maps from concurrent writers, and the watch.
import { describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { edits, newNoteId } from './edits';
import { EDITOR, MODERATOR, sectionsOf, type GivenSummaries, type HostSession, type ShareFlags } from './layout';
import { hostPush, keepGivenSummary, setMeta } from './push';
import { read, sectionSpans } from './read';
import { watch, WATCH_TICK_MS } from './watch';

const LIVE: ShareFlags = { live: true, ended: false, allowEdits: false };
const summary = (text: string, actions: [string, boolean][] = [], engine = 'extract') => ({ text, engine, actions: actions.map(([t, done]) => ({ text: t, done })) });
const line = (id: number, at: number, text: string, extra: Record<string, unknown> = {}) => ({ id, speakerId: 'you', at, text, ...extra });

function session(over: Partial<HostSession> = {}): HostSession {
  return {
    title: 'Weekly',
    elapsed: 42,
    speakers: [
      { id: 'you', name: 'You', seed: 1 },
      { id: 'sp-1', name: 'Ana', seed: 31, auto: true },
    ],
    sections: [
      { id: 'a', title: 'Intro', kind: 'talk', entries: [line(1, 0.5, 'hello'), line(2, 3, 'agenda', { src: 'seed' })] },
      { id: 'b', title: 'Plan', prompt: 'decide', entries: [line(3, 9, 'ship it')], summary: summary('We ship.', [['write notes', false]]) },
    ],
    ...over,
  };
}

/** Two writers that change their documents apart, then exchange their updates. */
function converge(a: Y.Doc, b: Y.Doc) {
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a));
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b));
}

const textsOf = (doc: Y.Doc, section: string) => read(doc).sections.find((s) => s.id === section)?.entries.map((e) => e.text);

describe('host push', () => {
  it('writes the session in one moderator transaction and reads back in session form', () => {
    const doc = new Y.Doc();
    const origins: unknown[] = [];
    doc.on('afterTransaction', (tr) => origins.push(tr.origin));
    hostPush(doc, session(), LIVE, new Map());
    expect(origins).toEqual([MODERATOR]);
    const got = read(doc);
    expect(got).toMatchObject({ title: 'Weekly', elapsed: 42, live: true, ended: false, allowEdits: false, synced: true });
    expect(got.speakers['sp-1']).toEqual({ id: 'sp-1', name: 'Ana', seed: 31, auto: true });
    expect(got.sections).toEqual([
      {
        id: 'a',
        title: 'Intro',
        kind: 'talk',
        entries: [line(1, 0.5, 'hello'), line(2, 3, 'agenda', { src: 'seed', seedText: 'agenda' })],
      },
      { id: 'b', title: 'Plan', prompt: 'decide', entries: [line(3, 9, 'ship it')], summary: summary('We ship.', [['write notes', false]]) },
    ]);
  });

  it('places a new section after the nearest earlier one the document holds and appends only new lines', () => {
    const doc = new Y.Doc();
    const given: GivenSummaries = new Map();
    const s = session();
    hostPush(doc, { ...s, sections: [s.sections[1]] }, LIVE, given);
    const c = { id: 'c', title: 'Wrap', entries: [line(9, 20, 'bye')] };
    const b = { ...s.sections[1], entries: [...s.sections[1].entries, line(4, 12, 'dates')] };
    hostPush(doc, { ...s, sections: [s.sections[0], b, c] }, LIVE, given);
    expect(sectionsOf(doc).toArray().map((m) => m.get('id'))).toEqual(['a', 'b', 'c']);
    expect(textsOf(doc, 'b')).toEqual(['ship it', 'dates']);
    // A line the document already has keeps the document's text.
    edits(doc).setEntryText('b', 3, 'ship it now');
    hostPush(doc, { ...s, sections: [s.sections[0], b, c] }, LIVE, given);
    expect(textsOf(doc, 'b')).toEqual(['ship it now', 'dates']);
  });

  it('writes speakers whose name or seed changed, and the title only when it changed', () => {
    const doc = new Y.Doc();
    hostPush(doc, session(), LIVE, new Map());
    const keys: string[] = [];
    for (const m of [doc.getMap('speakers'), doc.getMap('meta')]) m.observe((e) => keys.push(...e.keysChanged));
    hostPush(doc, session({ speakers: [{ id: 'you', name: 'You', seed: 1 }, { id: 'sp-1', name: 'Ana B.', seed: 31 }] }), LIVE, new Map());
    expect(keys).toContain('sp-1');
    expect(keys).not.toContain('you');
    expect(keys).not.toContain('title');
    expect(read(doc).speakers['sp-1'].name).toBe('Ana B.');
  });

  it('keeps a summary a participant changed until the host changes its own', () => {
    const doc = new Y.Doc();
    const given: GivenSummaries = new Map();
    hostPush(doc, session(), LIVE, given);
    edits(doc).setSummaryText('b', 'We ship on Friday.');
    hostPush(doc, session({ elapsed: 50 }), LIVE, given);
    expect(read(doc).sections[1].summary?.text).toBe('We ship on Friday.');
    // A new summary of the host (say, summarized again) replaces it.
    const s = session();
    hostPush(doc, { ...s, sections: [s.sections[0], { ...s.sections[1], summary: summary('We ship Monday.') }] }, LIVE, given);
    expect(read(doc).sections[1].summary).toEqual(summary('We ship Monday.'));
  });

  it('does not push a summary the host edited, and removes a summary the session no longer has', () => {
    const doc = new Y.Doc();
    const given: GivenSummaries = new Map();
    hostPush(doc, session(), LIVE, given);
    const s = session();
    hostPush(doc, { ...s, sections: [s.sections[0], { ...s.sections[1], summary: { ...summary('Mine'), edited: true } }] }, LIVE, given);
    expect(read(doc).sections[1].summary?.text).toBe('We ship.');
    // Two maps of section b, both with a summary: removal clears every one.
    const other = new Y.Doc();
    hostPush(other, session(), LIVE, new Map());
    converge(doc, other);
    expect(sectionsOf(doc).toArray().filter((m) => m.get('id') === 'b')).toHaveLength(2);
    hostPush(doc, { ...s, sections: [s.sections[0], { ...s.sections[1], summary: undefined }] }, LIVE, given);
    expect(given.has('b')).toBe(false);
    expect(sectionsOf(doc).toArray().some((m) => m.has('summary'))).toBe(false);
    expect(read(doc).sections[1].summary).toBeUndefined();
  });

  it('writes a box state another app gave an action, and reads back only states a note can hold', () => {
    const doc = new Y.Doc();
    const given: GivenSummaries = new Map();
    hostPush(doc, session(), LIVE, given);
    const s = session();
    const begun = { ...s.sections[1], summary: { ...summary('We ship.'), actions: [{ text: 'write notes', done: false, mark: '/' }] } };
    // Only the box changed: the document takes it.
    hostPush(doc, { ...s, sections: [s.sections[0], begun] }, LIVE, given);
    expect(read(doc).sections[1].summary?.actions).toEqual([{ text: 'write notes', done: false, mark: '/' }]);
    const action = (doc.getArray('sections').get(1) as Y.Map<unknown>).get('summary') as Y.Map<unknown>;
    const first = (action.get('actions') as Y.Array<Y.Map<unknown>>).get(0);
    for (const junk of ['x', ' ', '] call', '//', 7, '']) {
      doc.transact(() => first.set('mark', junk), EDITOR);
      expect(read(doc).sections[1].summary?.actions).toEqual([{ text: 'write notes', done: false }]);
    }
  });

  it('sets meta fields in one moderator transaction', () => {
    const doc = new Y.Doc();
    const seen = vi.fn();
    doc.on('afterTransaction', (tr) => seen(tr.origin));
    setMeta(doc, { live: false, allowEdits: false, elapsed: 7 });
    expect(seen.mock.calls).toEqual([[MODERATOR]]);
    expect(read(doc)).toMatchObject({ live: false, allowEdits: false, elapsed: 7 });
  });
});

describe('keep given summary', () => {
  const setup = () => {
    const doc = new Y.Doc();
    const given: GivenSummaries = new Map();
    hostPush(doc, session(), LIVE, given);
    return { doc, given };
  };

  it('remembers the document summary when it equals the host summary', () => {
    const { doc, given } = setup();
    given.clear();
    keepGivenSummary(doc, 'b', summary('We ship.', [['write notes', false]]), given);
    expect(given.get('b')).toEqual(summary('We ship.', [['write notes', false]]));
  });

  it('leaves a summary a participant changed alone', () => {
    const { doc, given } = setup();
    edits(doc).patchAction('b', 0, { done: true });
    keepGivenSummary(doc, 'b', summary('Host text'), given);
    expect(read(doc).sections[1].summary).toEqual(summary('We ship.', [['write notes', true]]));
  });

  it('writes the host summary back when the document still holds the one given last', () => {
    const { doc, given } = setup();
    keepGivenSummary(doc, 'b', summary('Host text'), given);
    expect(read(doc).sections[1].summary).toEqual(summary('Host text'));
    expect(given.get('b')).toEqual(summary('Host text'));
  });
});

describe('duplicate section maps', () => {
  // The client ids decide whose map the merge puts first: both orders are read.
  it.each([
    [1, 2, true],
    [2, 1, false],
  ])('read as one section: each line once, merged by time, an edited seed copy winning (clients %d and %d)', (ca, cb, aFirst) => {
    const a = new Y.Doc();
    const b = new Y.Doc();
    a.clientID = ca;
    b.clientID = cb;
    const s = session();
    hostPush(a, { ...s, sections: [{ id: 'x', title: '', entries: [line(1, 1, 'one'), line(2, 5, 'seed', { src: 'seed' }), line(3, 7, 'a-only')] }] }, LIVE, new Map());
    hostPush(
      b,
      { ...s, sections: [{ id: 'x', title: 'From B', kind: 'talk', entries: [line(1, 1, 'one (b)'), line(2, 5, 'seed', { src: 'seed' }), line(4, 1, 'b at one'), line(5, 6, 'b')] }] },
      LIVE,
      new Map(),
    );
    edits(b).setEntryText('x', 2, 'seed, corrected');
    converge(a, b);
    expect(sectionsOf(a).toArray().filter((m) => m.get('id') === 'x')).toHaveLength(2);
    for (const doc of [a, b]) {
      const [x] = read(doc).sections;
      expect(x.kind).toBe('talk');
      const firstIsA = sectionsOf(doc).get(0).get('title') === '';
      expect(firstIsA).toBe(aFirst);
      expect(x.entries.map((e) => e.text)).toEqual([firstIsA ? 'one' : 'one (b)', 'b at one', 'seed, corrected', 'b', 'a-only']);
      expect(x.title).toBe(firstIsA ? '' : 'From B');
    }
    expect(read(a)).toEqual(read(b));
  });

  it('take a seed edit into every copy, and a host push appends no line another map holds', () => {
    const a = new Y.Doc();
    const b = new Y.Doc();
    const sec = { id: 'x', title: 'X', entries: [line(2, 5, 'seed', { src: 'seed' })] };
    hostPush(a, session({ sections: [sec] }), LIVE, new Map());
    hostPush(b, session({ sections: [sec] }), LIVE, new Map());
    converge(a, b);
    edits(a).setEntryText('x', 2, 'edited');
    const copies = sectionsOf(a)
      .toArray()
      .flatMap((m) => (m.get('entries') as Y.Array<Y.Map<unknown>>).toArray().map((e) => e.get('text')));
    expect(copies).toEqual(['edited', 'edited']);
    hostPush(a, session({ sections: [{ ...sec, entries: [...sec.entries, line(6, 9, 'new')] }] }), LIVE, new Map());
    expect(textsOf(a, 'x')).toEqual(['edited', 'new']);
  });
});

describe('edits', () => {
  const setup = () => {
    const doc = new Y.Doc();
    hostPush(doc, session(), LIVE, new Map());
    const updates = vi.fn();
    doc.on('update', (_u: Uint8Array, origin: unknown) => updates(origin));
    return { doc, updates, e: edits(doc) };
  };

  it('change nothing for a missing section, line or action, or an equal value', () => {
    const { e, updates } = setup();
    e.setEntryText('zz', 1, 'x');
    e.setEntryText('a', 99, 'x');
    e.setEntryText('a', 1, 'hello');
    e.setSummaryText('a', 'no summary here');
    e.setSummaryText('b', 'We ship.');
    e.patchAction('b', 1, { done: true });
    e.patchAction('b', -1, null);
    e.patchAction('b', 0, { text: 'write notes', done: false });
    e.addAction('a', 'none');
    expect(e.addNote('zz', { speakerId: 'you', at: 1, text: 'x' })).toBeNull();
    expect(updates).not.toHaveBeenCalled();
  });

  it('write with the editor origin by default and with the one given', () => {
    const { doc, e, updates } = setup();
    e.setEntryText('a', 1, 'hello there');
    e.setSummaryText('b', 'We ship soon.');
    e.patchAction('b', 0, { done: true });
    e.addAction('b', 'book room');
    edits(doc, MODERATOR).patchAction('b', 0, null);
    const id = e.addNote('b', { speakerId: 'sp-1', at: 10, text: 'a note' });
    expect(updates.mock.calls.map((c) => c[0])).toEqual([EDITOR, EDITOR, EDITOR, EDITOR, MODERATOR, EDITOR]);
    const got = read(doc);
    expect(got.sections[0].entries[0].text).toBe('hello there');
    expect(got.sections[1].summary).toEqual(summary('We ship soon.', [['book room', false]]));
    expect(got.sections[1].entries.at(-1)).toEqual({ id, speakerId: 'sp-1', at: 10, text: 'a note' });
  });

  it.each([
    [0, -1],
    [0.5, -(1 + Math.floor(0.5 * Number.MAX_SAFE_INTEGER))],
  ])('a note id from random %d is %d', (r, want) => {
    expect(newNoteId(() => r)).toBe(want);
  });

  it('draws note ids down to -(2^53 - 1)', () => {
    const id = newNoteId(() => 1 - 2 ** -53);
    expect(Number.isSafeInteger(id)).toBe(true);
    expect(id).toBeLessThan(-(2 ** 52));
  });
});

describe('watch and read', () => {
  it('calls back for changes that are not the host’s, with the summaries before the change', () => {
    vi.useFakeTimers();
    try {
      const doc = new Y.Doc();
      const seen: [string | undefined, string | undefined][] = [];
      const stop = watch(doc, (now, before) => seen.push([now.sections[1]?.summary?.text, before.get('b')?.text]));
      // All in one tick: a host change between two of the participants' is read apart from theirs.
      hostPush(doc, session(), LIVE, new Map());
      edits(doc).setSummaryText('b', 'Theirs');
      edits(doc, MODERATOR).setSummaryText('b', 'Host again');
      // An update from the server has the provider as its origin.
      const remote = new Y.Doc();
      Y.applyUpdate(remote, Y.encodeStateAsUpdate(doc));
      edits(remote).setSummaryText('b', 'Remote');
      Y.applyUpdate(doc, Y.encodeStateAsUpdate(remote), { provider: true });
      expect(seen).toEqual([['Theirs', 'We ship.']]);
      vi.advanceTimersByTime(WATCH_TICK_MS);
      edits(doc).setSummaryText('b', 'pending at stop');
      stop();
      edits(doc).setSummaryText('b', 'after stop');
      vi.advanceTimersByTime(WATCH_TICK_MS);
      expect(seen).toEqual([
        ['Theirs', 'We ship.'],
        ['Remote', 'Host again'],
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads a burst of a participant’s updates once, a tick after they began', () => {
    vi.useFakeTimers();
    try {
      const host = new Y.Doc();
      const guest = new Y.Doc();
      guest.on('update', (u: Uint8Array) => Y.applyUpdate(host, u, 'remote'));
      hostPush(guest, session(), LIVE, new Map());
      const reads = vi.spyOn(sectionsOf(host), 'toArray');
      const seen: string[][] = [];
      watch(host, (now) => seen.push(now.sections[0].entries.map((e) => e.text)));
      reads.mockClear();
      for (let i = 0; i < 100; i++) edits(guest).setEntryText('a', 1, `hello ${i}`);
      expect(reads).not.toHaveBeenCalled();
      vi.advanceTimersByTime(WATCH_TICK_MS);
      expect(reads).toHaveBeenCalledTimes(1);
      expect(seen).toEqual([['hello 99', 'agenda']]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('with the host’s line ids, passes over the sections and lines a participant added unread', () => {
    const doc = new Y.Doc();
    hostPush(doc, session(), LIVE, new Map());
    const theirs = (id: number, text: string) => {
      const m = new Y.Map<unknown>();
      m.set('id', id);
      m.set('at', 1);
      m.set('text', text);
      return m;
    };
    const extra = new Y.Map<unknown>();
    extra.set('id', 'a');
    extra.set('entries', Y.Array.from([theirs(7, 'theirs in a copy'), theirs(1, 'hello again')]));
    const added = new Y.Map<unknown>();
    added.set('id', 'z');
    added.set('entries', Y.Array.from([theirs(1, 'a section of theirs')]));
    doc.transact(() => sectionsOf(doc).push([extra, added]), EDITOR);
    const note = edits(doc).addNote('a', { speakerId: 'you', at: 2, text: 'their note' });
    const everything = read(doc).sections;
    expect(everything.map((s) => [s.id, s.entries.length])).toEqual([['a', 4], ['b', 1], ['z', 1]]);
    const noteMap = sectionsOf(doc).get(0).get('entries') as Y.Array<Y.Map<unknown>>;
    const asked = vi.spyOn(noteMap.get(noteMap.length - 1), 'get');

    const hostLines = new Map([
      ['a', new Set([1, 2])],
      ['b', new Set([3])],
    ]);
    const got = read(doc, { hostLines }).sections;
    expect(got.map((s) => [s.id, s.entries.map((e) => e.text)])).toEqual([
      ['a', ['hello', 'agenda']],
      ['b', ['ship it']],
    ]);
    expect(got[1].summary?.text).toBe('We ship.');
    // Their note's id is looked at, nothing else of it.
    expect(note).not.toBeNull();
    expect(asked.mock.calls).toEqual([['id']]);
  });

  it.each([
    [undefined, false, false],
    [undefined, true, true],
    [false, true, false],
    [true, false, true],
    ['yes', false, true],
    [0, false, true],
  ])('allowEdits %j with default %j reads %j', (value, fallback, want) => {
    const doc = new Y.Doc();
    if (value !== undefined) doc.getMap('meta').set('allowEdits', value);
    expect(read(doc, { allowEditsDefault: fallback }).allowEdits).toBe(want);
  });

  it('reads speakers with ids like "__proto__" or "constructor" as their own entries, and invents none', () => {
    const doc = new Y.Doc();
    hostPush(doc, session({ speakers: [{ id: '__proto__', name: 'Proto', seed: 3 }, { id: 'toString', name: 'Tess', seed: 4 }] }), LIVE, new Map());
    const got = read(doc).speakers;
    expect(Object.keys(got).sort()).toEqual(['__proto__', 'toString']);
    expect(Object.prototype.hasOwnProperty.call(got, '__proto__')).toBe(true);
    expect(got['__proto__']).toEqual({ id: '__proto__', name: 'Proto', seed: 3 });
    expect(got['toString']).toEqual({ id: 'toString', name: 'Tess', seed: 4 });
    expect(got['constructor']).toBeUndefined();
  });

  it('reads an empty document as not synced', () => {
    expect(read(new Y.Doc())).toEqual({ title: '', elapsed: 0, live: false, ended: false, allowEdits: false, speakers: {}, sections: [], synced: false });
  });

  it.each([
    ['gap under 0.75 s joins', [['a', 0, 2], ['a', 2.7, 4]], 10, [['a', 0, 4]]],
    ['gap of 0.75 s stays apart', [['a', 0, 2], ['a', 2.75, 4]], 10, [['a', 0, 2], ['a', 2.75, 4]]],
    ['another section between', [['a', 0, 2], ['b', 2, 3], ['a', 3.1, 4]], 10, [['a', 0, 2], ['b', 2, 3], ['a', 3.1, 4]]],
    ['an open span ends now', [['a', 0, 2], ['a', 2.5, null]], 9, [['a', 0, 9]]],
  ] as const)('section spans: %s', (_n, spans, now, want) => {
    const got = sectionSpans(
      spans.map(([sectionId, from, to]) => ({ sectionId, from, to })),
      now,
    );
    expect(got.map((s) => [s.sectionId, s.from, s.to])).toEqual(want);
  });
});
