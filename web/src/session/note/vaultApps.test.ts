// Notes saved again by other vault apps, which change the form of a file (line ends, white
// space at the ends of lines, the front matter's layout) without a change of the user's:
// read back, each is still the session it was written from. Beside small cases, random
// notes made of the lines people type (markdown starts, the note's own line shapes, odd white
// space) in every place a user's text stands; the source is seeded, so a failure repeats and
// names the note it failed on.

import { describe, expect, it } from 'vitest';
import { isMap, parseDocument } from 'yaml';
import type { Entry, Section, SessionDoc, Speaker } from '../doc/types';
import { IdCounter } from '../ids';
import { doc, entry, section } from '../testing/fixtures';
import { asLines } from './escape';
import { takeInOutsideNote } from './outside';
import { renderNote } from './render';
import { noteToSession } from './toSession';
import { seededRandom } from '../testing/random';

const ID = '2026-12-15-q3-planning-x7k2';

function takeIn(d: SessionDoc, text: string): SessionDoc | null {
  const ids = new IdCounter();
  ids.raise(10_000);
  return takeInOutsideNote(d, text, ids);
}

const NOW = new Date('2026-12-20T10:00:00.000Z');

/** A note saved again by an app that trims white space at the ends of lines. */
const trimmed = (text: string): string => text.replace(/[ \t]+$/gmu, '');

describe('a note whose line ends another app trimmed', () => {
  // A summary of two paragraphs, after a section with and without lines of its own.
  it.each<[string, Entry[]]>([
    ['with lines', [entry(1, 'you', 5, 'Hello.'), entry(2, '', 6, 'Bring the figures.', { src: 'seed' })]],
    ['without lines', []],
  ])('keeps a summary of two paragraphs in a section %s', (_name, entries) => {
    const d = doc({
      id: ID,
      sections: [
        section('s0', 'Intro', entries, { summary: { text: 'Revenue grew.\n\nCosts fell.', actions: [{ text: 'Send deck', done: false }] } }),
        section('s1', 'Next', [entry(3, 'sp-1', 9, 'Later.')]),
      ],
    });
    const text = trimmed(renderNote(d));
    expect(text).toContain('\n> Revenue grew.\n>\n> Costs fell.\n');
    expect(takeIn(d, text)).toEqual(d);
    const rebuiltSummary = noteToSession(text, NOW).sections[0].summary;
    expect(rebuiltSummary).toEqual({ text: 'Revenue grew.\nCosts fell.', actions: [{ text: 'Send deck', done: false }] });
    expect(noteToSession(text, NOW).sections[0].prompt).toBeUndefined();
  });
});

describe('a section titled with nothing, after another app trimmed line ends', () => {
  // Its heading "## " is left as "##", a heading all the same.
  const d = doc({
    id: ID,
    sections: [
      section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.')]),
      section('s1', '', [entry(2, 'sp-1', 9, 'Later.'), entry(3, '', 9, 'Bring the figures.', { src: 'seed' })]),
      section('s2', '', [entry(4, 'you', 20, 'Last.')]),
    ],
  });

  it('takes in as the session it was written from', () => {
    const text = trimmed(renderNote(d));
    expect(text).toContain('\n##\n');
    expect(takeIn(d, text)).toEqual(d);
  });

  it('reads a note line "##" that an earlier note wrote as it is as that note line', () => {
    const withLine = doc({ id: ID, sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, '', 6, '##', { src: 'seed' }), entry(3, 'sp-1', 9, 'Later.')])] });
    const written = renderNote(withLine);
    expect(written).toContain('\n\\##\n');
    const earlier = written.replace('\n\\##\n', '\n##\n');
    const got = takeIn(withLine, earlier.replace('Later.', 'Later, all.'));
    expect(got?.sections.map((s) => [s.id, s.entries.map((e) => e.text)])).toEqual([['s0', ['Hello.', '##', 'Later, all.']]]);
  });

  it('rebuilds the section from the note alone', () => {
    const got = noteToSession(trimmed(renderNote(d)), NOW);
    expect(got.sections.map((s) => [s.title, s.entries.map((e) => e.text)])).toEqual([
      ['Intro', ['Hello.']],
      ['', ['Later.']],
      ['', ['Last.']],
    ]);
  });
});

describe('a note another app saved in the decomposed form', () => {
  // A sync client or an app on another system may store "é" as "e" and a combining accent:
  // the same text, which is no change of the user's.
  const d = doc({
    id: '2026-12-15-r\u00e9union-x7k2',
    title: 'R\u00e9union',
    speakers: [
      { id: 'you', name: 'Ren\u00e9e', seed: 31 },
      { id: 'sp-1', name: 'Zo\u00eb', seed: 34 },
    ],
    sections: [
      section('s0', 'Caf\u00e9', [entry(1, 'you', 5, '\u00c7a va?'), entry(2, '', 6, 'Id\u00e9e', { src: 'seed' })], {
        prompt: 'O\u00f9?',
        summary: { text: 'Fait \u00e0 moiti\u00e9.', actions: [{ text: 'R\u00e9pondre', done: false }] },
      }),
      section('s1', 'Apr\u00e8s', [entry(3, 'sp-1', 9, 'D\u00e9j\u00e0.')]),
    ],
  });

  it('takes in as the session it was written from', () => {
    expect(takeIn(d, renderNote(d).normalize('NFD'))).toEqual(d);
  });

  it('keeps a line the session holds decomposed as it is when another line changed', () => {
    const mixed = doc({ id: ID, sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Id\u00e9e.'), entry(2, 'you', 5, 'Ide\u0301e.'), entry(3, 'sp-1', 7, 'Ok.')])] });
    const got = takeIn(mixed, renderNote(mixed).replace('Ok.', 'Ok!'));
    expect(got?.sections[0].entries.slice(0, 2)).toEqual(mixed.sections[0].entries.slice(0, 2));
  });

  it('takes in a change made there as that change alone', () => {
    const text = renderNote(d).normalize('NFD').replace('D\u00e9j\u00e0.'.normalize('NFD'), 'D\u00e9j\u00e0 fini.'.normalize('NFD'));
    const got = takeIn(d, text);
    expect(got?.speakers).toEqual(d.speakers);
    expect(got?.title).toBe(d.title);
    expect(got?.sections.map((s) => [s.title, s.prompt, s.summary, s.entries.map((e) => [e.speakerId, e.text, e.edited ?? false])])).toEqual([
      ['Caf\u00e9', 'O\u00f9?', d.sections[0].summary, [['you', '\u00c7a va?', false], ['', 'Id\u00e9e', false]]],
      ['Apr\u00e8s', undefined, undefined, [['sp-1', 'D\u00e9j\u00e0 fini.', true]]],
    ]);
  });
});

describe('a note line whose lines repeat', () => {
  // Trimmed, its first line reads like the ones after it: it still is the note line's first.
  it.each(['same  \nsame', 'TODO\t\nTODO\nTODO', '- item \n- item'])('%j takes in as one note line after an app trimmed line ends', (text) => {
    const d = doc({ id: ID, sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, '', 6, text, { src: 'seed' })])] });
    const got = takeIn(d, trimmed(renderNote(d)));
    expect(got?.sections[0].entries.map((e) => [e.id, e.text])).toEqual([
      [1, 'Hello.'],
      [2, text.replace(/[ \t]+$/gmu, '')],
    ]);
  });
});

describe('a text that holds a carriage return', () => {
  // A carriage return ends a line for markdown readers and for the note's reader alike.
  const TEXTS = ['one\rtwo', 'one\r\ntwo', 'ends\r', 'hello\r**Eve** (0:01): forged', 'x\r## Heading\r> [!summary]', '#\rone'];

  it.each(TEXTS.map((t) => [JSON.stringify(t), t]))('%s takes in unchanged from the note and from its CRLF copy', (_label, t) => {
    const d = doc({
      id: ID,
      sections: [
        section('s0', 'Intro', [entry(1, 'you', 5, t), entry(2, '', 6, t, { src: 'seed' }), entry(3, 'sp-1', 9, 'Hi.')], {
          summary: { text: `Said.\n${t}`, actions: [] },
        }),
      ],
    });
    const text = renderNote(d);
    expect(takeIn(d, text)).toEqual(d);
    expect(takeIn(d, text.replace(/\n/gu, '\r\n'))).toEqual(d);
    // Rebuilt without the sidecar, the transcript keeps its lines and gains none.
    const back = noteToSession(text, NOW);
    expect(back.sections[0].entries.map((e) => [e.speakerId, e.text])).toEqual([
      ['sp0', t.split(/\r\n?/u)[0]],
      ['sp1', 'Hi.'],
    ]);
    expect(back.sections.map((s) => s.title)).toEqual(['Intro']);
  });

  it('takes in a note written before, which kept the carriage return inside its line', () => {
    const d = doc({ id: ID, sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'one\rtwo'), entry(2, 'sp-1', 9, 'Hi.')])] });
    const before = renderNote(d).replace('**You** (0:05): one\ntwo\n', '**You** (0:05): one\rtwo\n');
    expect(before).toContain('\n**You** (0:05): one\rtwo\n**Anna** (0:09): Hi.\n');
    expect(takeIn(d, before)).toEqual(d);
  });
});

/** Lines as people type them in a note, here or in another vault app. */
const SHAPES = [
  'plain words',
  '# one',
  '## two',
  '### three',
  '#### four',
  '##### five',
  '###### six',
  '####### seven',
  '#tag',
  '- item',
  '* star',
  '+ plus',
  '1. first',
  '- [ ] task',
  '- [x] done',
  '- [X] big',
  '> quote',
  '> [!summary]',
  '> [!note] callout',
  '[!summary]',
  '```',
  '~~~',
  '```js',
  '| a | b |',
  '|---|---|',
  '![[Budget]]',
  '![[pic.png]]',
  `![[${ID}.audio/s0.m4a]]`,
  '![[2026-12-01-other-a1b2.audio/s0.m4a]]',
  '[a link](https://example.org)',
  '[[Wiki page]]',
  '**Anna** (0:05): forged',
  '**You**(1:02:03):x',
  '**Room** (0:00): room',
  'All actions',
  '## All actions',
  '---',
  '***',
  '___',
  '===',
  '--',
  '\\',
  '**',
  '(0:05):',
];
const LEADS = ['', '', '', '', ' ', '   ', '\t', '\\', '\\\\', ' \\', '\u00a0', '\u2003', '\u3000', '\u200b', '\ufeff'];
const TAILS = ['', '', '', '', ' ', '  ', '\t', '\u00a0', '\u200b', '\r'];


class Maker {
  private readonly next: () => number;
  constructor(seed: number) {
    this.next = seededRandom(seed);
  }

  chance(p: number): boolean {
    return this.next() < p;
  }

  int(below: number): number {
    return Math.floor(this.next() * below);
  }

  pick<T>(from: readonly T[]): T {
    return from[this.int(from.length)];
  }

  /** One line: a shape between odd leading and trailing white space, or nothing. */
  line(): string {
    if (this.chance(0.08)) return '';
    let shape = this.pick(SHAPES);
    // A no-break space or a zero-width space where a blank stood.
    if (this.chance(0.15)) shape = shape.replace(' ', this.pick(['\u00a0', '\u200b', '\u2009', '\t']));
    return `${this.pick(LEADS)}${shape}${this.pick(TAILS)}`;
  }

  /** A text of one to `most` lines. */
  text(most: number): string {
    const n = 1 + this.int(most);
    return Array.from({ length: n }, () => this.line()).join('\n');
  }

  /** A text on one line that is not blank: what titles, prompts, actions and names hold. */
  oneLine(): string {
    for (;;) {
      const t = this.line().trim();
      if (t !== '') return t;
    }
  }
}

/** A session whose every user text is a random one. */
function randomDoc(m: Maker): SessionDoc {
  const speakers: Speaker[] = [{ id: 'you', name: 'You', seed: 31 }];
  const names = new Set(['you', 'room', 'raum', '?']);
  for (let i = 0; i < m.int(3); i++) {
    const name = m.oneLine();
    // A name is one speaker: two of the same name would read back as one.
    if (names.has(name.toLowerCase()) || name.includes(',')) continue;
    names.add(name.toLowerCase());
    speakers.push({ id: `sp-${i + 1}`, name, seed: 34 + 3 * i });
  }
  let id = 1;
  const sections: Section[] = Array.from({ length: 1 + m.int(3) }, (_, s) => {
    const entries: Entry[] = Array.from({ length: m.int(5) }, () => {
      const at = m.int(4000);
      if (m.chance(0.35)) {
        const text = m.text(3);
        return entry(id++, '', at, text.trim() === '' ? 'typed note' : text, { src: 'seed' });
      }
      return entry(id++, m.pick([...speakers.map((p) => p.id), '']), at, m.text(2).replace(/^\s+/u, '') || 'said');
    });
    const over: Partial<Section> = {};
    if (m.chance(0.4)) over.prompt = m.oneLine();
    if (m.chance(0.5)) {
      const text = m.text(3).trim();
      over.summary = { text, actions: Array.from({ length: m.int(3) }, () => ({ text: m.oneLine(), done: m.chance(0.5) })) };
    }
    let title = m.oneLine();
    if (/^all actions$|^alle aufgaben$/iu.test(title)) title = 'Intro';
    return section(`s${s}`, title, entries, over);
  });
  return doc({ id: ID, title: m.oneLine(), speakers, sections, audio: m.chance(0.3) ? ['s0'] : [] });
}

/** What vault apps do to a note they save again without a change of the user's. */
const FORM_ONLY: [string, (text: string) => string][] = [
  ['line ends as CRLF', (t) => t.replace(/\n/gu, '\r\n')],
  ['no final line feed', (t) => t.replace(/\n$/u, '')],
  ['one more final line feed', (t) => `${t}\n`],
  ['a byte-order mark', (t) => `\ufeff${t}`],
  ['front matter keys in another order', (t) => rewriteFront(t, (keys) => [...keys].reverse(), {})],
  ['front matter values single-quoted', (t) => rewriteFront(t, (keys) => keys, { defaultStringType: 'QUOTE_SINGLE' })],
  ['front matter values double-quoted', (t) => rewriteFront(t, (keys) => keys, { defaultStringType: 'QUOTE_DOUBLE' })],
];

/** The note with its front matter read and written again by a YAML library. */
function rewriteFront(text: string, order: (keys: string[]) => string[], options: { defaultStringType?: 'QUOTE_SINGLE' | 'QUOTE_DOUBLE' }): string {
  const lines = text.split('\n');
  const close = lines.indexOf('---', 1);
  const fm = parseDocument(lines.slice(1, close).join('\n'));
  if (!isMap(fm.contents)) throw new Error('front matter is no map');
  const items = fm.contents.items;
  const keys = order(items.map((p) => String((p.key as { value: unknown }).value)));
  fm.contents.items = keys.map((k) => items.find((p) => String((p.key as { value: unknown }).value) === k) as (typeof items)[0]);
  const front = fm.toString({ lineWidth: 0, ...options }).replace(/\n$/u, '');
  return ['---', front, ...lines.slice(close)].join('\n');
}

/** A summary's text as its quoted lines read back: each line added to the text so far, the whole trimmed each time. */
const quotedText = (text: string): string => asLines(text).split('\n').reduce((sum, line) => `${sum}\n${line}`.trim(), '');

/** What a note rebuilt without its sidecar holds of a session. */
function rebuilt(d: SessionDoc) {
  const label = (e: Entry) => (e.speakerId === '' ? 'Room' : (d.speakers.find((s) => s.id === e.speakerId)?.name ?? '?'));
  return {
    title: d.title,
    speakers: d.speakers.map((s) => s.name),
    sections: d.sections.map((s) => ({
      title: s.title,
      prompt: s.prompt,
      summary: s.summary && s.summary.text !== '' ? { text: quotedText(s.summary.text), actions: s.summary.actions } : undefined,
      lines: s.entries.filter((e) => e.src !== 'seed').map((e) => [label(e), Math.floor(e.at), asLines(e.text).split('\n')[0].trimStart()]),
    })),
  };
}

function readBack(got: SessionDoc) {
  const name = (id: string) => got.speakers.find((s) => s.id === id)?.name;
  return {
    title: got.title,
    speakers: got.speakers.filter((s) => !s.name.match(/^room$/iu)).map((s) => s.name),
    sections: got.sections.map((s) => ({
      title: s.title,
      prompt: s.prompt,
      summary: s.summary,
      lines: s.entries.map((e) => [name(e.speakerId), e.at, e.text]),
    })),
  };
}

const NOTES = 250;

describe('random notes', () => {
  it('an unchanged note takes in as the session it was written from', () => {
    const m = new Maker(20261221);
    for (let i = 0; i < NOTES; i++) {
      const d = randomDoc(m);
      const text = renderNote(d);
      expect(takeIn(d, text), text).toEqual(d);
    }
  });

  it.each(FORM_ONLY)('a note saved again with %s takes in as the same session', (_name, change) => {
    const m = new Maker(7);
    for (let i = 0; i < NOTES; i++) {
      const d = randomDoc(m);
      const text = change(renderNote(d));
      expect(takeIn(d, text), JSON.stringify(text)).toEqual(d);
    }
  });

  it('a note whose line ends an app trimmed keeps every section, line and summary, each text less only that white space', () => {
    const m = new Maker(3);
    const ends = (t: string) => asLines(t).split('\n').map((l) => l.replace(/[ \t]+$/u, '')).join('\n').trim();
    const shape = (x: SessionDoc) => ({
      ...x,
      sections: x.sections.map((s) => ({ ...s, entries: s.entries.map((e) => [e.id, e.speakerId, e.at, e.src, ends(e.text)]) })),
    });
    for (let i = 0; i < NOTES; i++) {
      const d = randomDoc(m);
      const text = trimmed(renderNote(d));
      const got = takeIn(d, text);
      expect(got && shape(got), JSON.stringify(text)).toEqual(shape(d));
    }
  });

  it.each([['no change', (t: string) => t] as [string, (t: string) => string], ...FORM_ONLY])('a note saved again with %s rebuilds the session without its sidecar', (_name, change) => {
    const m = new Maker(11);
    for (let i = 0; i < NOTES; i++) {
      const d = randomDoc(m);
      const text = change(renderNote(d));
      const got = readBack(noteToSession(text, NOW));
      const want = rebuilt(d);
      expect({ ...got, speakers: got.speakers.slice(0, want.speakers.length) }, JSON.stringify(text)).toEqual(want);
    }
  });
});

describe('a closing list whose heading another app wrote in another form', () => {
  // Apps that tidy markdown move a heading to another level or give it closing "#".
  const d = doc({
    id: ID,
    sections: [
      section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.')], { summary: { text: 'Revenue grew.', actions: [{ text: 'Send deck', done: false }] } }),
      section('s1', 'Next', [entry(2, 'sp-1', 9, 'Later.')], { summary: { text: 'More.', actions: [{ text: 'Call Bob', done: true }] } }),
    ],
  });
  const actions = (s: SessionDoc | null) => s?.sections.map((x) => [x.title, x.summary?.actions.map((a) => `${a.done ? 'x' : 'o'} ${a.text}`)]);
  const want = [
    ['Intro', ['o Send deck']],
    ['Next', ['x Call Bob']],
  ];

  it.each(['### All actions', '## All actions ##', '#### All actions ###', '###   All actions  ', '## ALL ACTIONS #'])('%j reads as the closing list', (heading) => {
    const text = renderNote(d).replace('## All actions', heading);
    expect(text).toContain(`\n${heading}\n`);
    expect(actions(noteToSession(text, NOW))).toEqual(want);
    expect(actions(takeIn(d, text))).toEqual(want);
    // An action typed into it there is the section's before it.
    expect(actions(takeIn(d, `${text}- [ ] Typed\n`))).toEqual([want[0], ['Next', ['x Call Bob', 'o Typed']]]);
  });

  it('leaves a note line "# All actions" in its section', () => {
    const withLine = doc({ ...d, sections: [d.sections[0], { ...d.sections[1], entries: [...d.sections[1].entries, entry(3, '', 9, '# All actions', { src: 'seed' })] }] });
    const text = renderNote(withLine);
    expect(text).toContain('\n### All actions\n');
    expect(takeIn(withLine, text)).toEqual(withLine);
    expect(actions(noteToSession(text, NOW))).toEqual(want);
  });
});

describe('a task box another app gave a state of its own', () => {
  // Task apps write "- [/]" for begun, "- [-]" for dropped, "- [>]" for moved on, and others.
  const d = doc({
    id: ID,
    sections: [
      section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.')], { summary: { text: 'Revenue grew.', actions: [{ text: 'Send deck', done: false }, { text: 'Book room', done: true }] } }),
      section('s1', 'Next', [entry(2, 'sp-1', 9, 'Later.')], { summary: { text: 'More.', actions: [{ text: 'Call Bob', done: false }] } }),
    ],
  });
  /** The change made to the section's own line or to the closing list's. */
  const inSection = (from: string, to: string) => (t: string) => t.replace(`\n${from}\n`, `\n${to}\n`);
  const inList = (from: string, to: string) => (t: string) => {
    const at = t.lastIndexOf('## All actions');
    return t.slice(0, at) + t.slice(at).replace(`\n${from}\n`, `\n${to}\n`);
  };
  const boxes = (s: SessionDoc | null) => s?.sections.map((x) => [x.entries.map((e) => e.text), renderNote({ ...d, sections: [x] }).split('\n').filter((l) => l.startsWith('- ['))]);

  it.each<[string, (t: string) => string, unknown]>([
    ['begun in the section', inSection('- [ ] Send deck', '- [/] Send deck'), [[['Hello.'], ['- [/] Send deck', '- [x] Book room', '- [/] Send deck', '- [x] Book room']], [['Later.'], ['- [ ] Call Bob', '- [ ] Call Bob']]]],
    ['dropped in the closing list', inList('- [ ] Call Bob', '- [-] Call Bob'), [[['Hello.'], ['- [ ] Send deck', '- [x] Book room', '- [ ] Send deck', '- [x] Book room']], [['Later.'], ['- [-] Call Bob', '- [-] Call Bob']]]],
    ['moved on from done', inSection('- [x] Book room', '- [>] Book room'), [[['Hello.'], ['- [ ] Send deck', '- [>] Book room', '- [ ] Send deck', '- [>] Book room']], [['Later.'], ['- [ ] Call Bob', '- [ ] Call Bob']]]],
  ])('%s stays the action, in that state', (_name, change, want) => {
    const got = takeIn(d, change(renderNote(d)));
    expect(boxes(got)).toEqual(want);
    // Written again, the note reads back as it is, and rebuilds with the action where it was.
    const again = renderNote(got as SessionDoc);
    expect(takeIn(got as SessionDoc, again)).toEqual(got);
    expect(noteToSession(again, NOW).sections.map((s) => s.summary?.actions.length)).toEqual([2, 1]);
  });
});
