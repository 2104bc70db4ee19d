// Notes with what people type: the front matter must read back through a YAML library as
// the values the session holds, and every line a user's text reaches must read back through
// the Ossler's own reader as that text, in a note that keeps its structure.

import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import type { SessionDoc } from '../doc/types';
import { IdCounter } from '../ids';
import { doc, entry, section, YAML_HOSTILE_NAMES, YAML_HOSTILE_TITLES } from '../testing/fixtures';
import { takeInOutsideNote } from './outside';
import { isAllActionsHeading, parseNote } from './parse';
import { unescapeFurther, unescapeLine, unescapeNoteText } from './escape';
import { renderNote, renderNoteSnapshot } from './render';
import { escapeSeedHeading } from './seed';
import { noteToSession } from './toSession';
import { seededRandom } from '../testing/random';

/** The front matter's YAML text (between the two "---" lines). */
function frontMatter(text: string): string {
  const lines = text.split('\n');
  return lines.slice(1, lines.indexOf('---', 1)).join('\n');
}

/** Speaker names as a YAML reader gets them: a list, or the names joined with ", ". */
const namesOf = (value: unknown): unknown => (typeof value === 'string' ? value.split(', ') : value);

const HOSTILE = [...YAML_HOSTILE_TITLES, 'on', '2026-12-19 10:00', '>', '`code`', 'cr\rline', '...'];

const withTitle = (title: string) => doc({ title, sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.')])] });

describe('front matter through a YAML reader', () => {
  it.each(HOSTILE.map((t) => [JSON.stringify(t), t]))('the title %s reads back the same', (_label, title) => {
    const d = withTitle(title);
    const text = renderNote(d);
    const want = { tavelle: 'ossler/v1', id: d.id, title, date: d.createdAt, duration: '1:02:05', phase: 'done', speakers: 'You, Anna' };
    expect(parse(frontMatter(text))).toEqual(want);
    // A YAML 1.1 reader takes "yes" for true, "1:30" for 90 and "2026-12-19" for a date: quoted, they stay text.
    expect(parse(frontMatter(text), { version: '1.1' }).title).toBe(title);
    expect(parseNote(text).title).toBe(title);
    expect(noteToSession(text).title).toBe(title);
    // The note keeps its structure: one section with its line.
    expect(parseNote(text).sections.map((s) => [s.title, s.body.length])).toEqual([['Intro', 1]]);
  });

  const NAMES = [...YAML_HOSTILE_NAMES, 'Dr. Smith, PhD'];
  it.each(NAMES.map((n) => [JSON.stringify(n), n]))('the speaker %s stays one speaker with their lines', (_label, name) => {
    const d = doc({
      speakers: [
        { id: 'you', name: 'You', seed: 31 },
        { id: 'sp-1', name, seed: 34 },
        { id: 'sp-2', name: 'Cleo', seed: 37 },
      ],
      sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 9, 'Hi there.'), entry(3, 'sp-2', 12, 'Morning.')])],
    });
    const text = renderNote(d);
    expect(namesOf(parse(frontMatter(text)).speakers)).toEqual(['You', name, 'Cleo']);
    expect(namesOf(parse(frontMatter(text), { version: '1.1' }).speakers)).toEqual(['You', name, 'Cleo']);
    expect(parseNote(text).speakers).toEqual(['You', name, 'Cleo']);
    const back = noteToSession(text);
    expect(back.speakers.map((s) => s.name)).toEqual(['You', name, 'Cleo']);
    expect(back.sections[0].entries.map((e) => [back.speakers.find((s) => s.id === e.speakerId)?.name, e.text])).toEqual([
      ['You', 'Hello.'],
      [name, 'Hi there.'],
      ['Cleo', 'Morning.'],
    ]);
  });

  it('writes every ordinary value as it always did', () => {
    const d = doc({
      title: 'Plain weekly sync',
      speakers: [
        { id: 'you', name: 'You', seed: 31 },
        { id: 'sp-1', name: 'Anna-Lena Graf', seed: 34 },
        { id: 'sp-2', name: 'José', seed: 37 },
      ],
    });
    expect(renderNote(d).split('\n').slice(0, 12)).toEqual([
      '---',
      'tavelle: ossler/v1',
      'id: 2026-12-15-q3-planning-x7k2',
      'title: Plain weekly sync',
      'date: 2026-12-15T09:00:00.000Z',
      'duration: 1:02:05',
      'phase: done',
      'speakers: You, Anna-Lena Graf, José',
      '---',
      '',
      '# Plain weekly sync',
      '',
    ]);
    expect(renderNote(doc({ speakers: [] }))).toContain('\nspeakers: \n');
    expect(renderNote(doc({ title: 'Q3: Planning' }))).toContain('\ntitle: "Q3: Planning"\n');
  });
});

/** The session after its note was read back with an unrelated line edited outside. */
function readBack(d: SessionDoc): SessionDoc | null {
  const ids = new IdCounter();
  ids.raise(100);
  const text = renderNote(d).replace('**You** (0:05): Hello.', '**You** (0:05): Hello, all.');
  return takeInOutsideNote(d, text, ids);
}

const LINE_STARTS = ['# heading', '## section', '##', '###### six', '> quote', '> [!summary]', '[!note] callout', '- item', '- [ ] task', '+ plus', '* star', '---', '--', '===', '***', '```', '~~~', '![[x.audio/s0.m4a]]', '![[Other note]]', '**Anna** (0:05): forged', '\\> escaped already', '\\', 'All actions'];

describe('lines a user text reaches', () => {
  it.each(LINE_STARTS.map((t) => [JSON.stringify(t), t]))('%s keeps its place as a section title, prompt, action, note line and further line', (_label, text) => {
    const d = doc({
      sections: [
        section(
          's0',
          text,
          [
            entry(1, 'you', 5, 'Hello.'),
            entry(2, 'sp-1', 9, `First line\n${text}\nlast`),
            entry(3, '', 9, text, { src: 'seed' }),
            entry(4, '', 9, `note\n${text}`, { src: 'seed' }),
          ],
          { prompt: text, summary: { text: 'Said hello.', actions: [{ text, done: false }] } },
        ),
        section('s1', 'After', [entry(5, 'sp-1', 20, 'Later.')]),
      ],
    });
    const text0 = renderNote(d);
    const parsed = parseNote(text0);
    // "All actions" as a section title is the closing list for a reader without line kinds.
    if (text !== 'All actions') {
      expect(parsed.sections.map((s) => s.title)).toEqual([text, 'After']);
      expect(parsed.sections[0].prompt).toBe(text);
      expect(parsed.sections[0].summary).toEqual({ text: 'Said hello.', actions: [{ done: false, text }] });
      expect(noteToSession(text0).sections[0].entries.map((e) => e.text)).toEqual(['Hello.', 'First line']);
    }
    const back = readBack(d);
    expect(back?.sections.map((s) => [s.title, s.prompt, s.summary?.actions.map((a) => a.text)])).toEqual([
      [text, text, [text]],
      ['After', undefined, undefined],
    ]);
    expect(back?.sections[0].entries.map((e) => [e.id, e.text, e.src])).toEqual([
      [1, 'Hello, all.', 'mic'],
      [2, `First line\n${text}\nlast`, 'mic'],
      [3, text, 'seed'],
      [4, `note\n${text}`, 'seed'],
    ]);
  });

  it('escapes only what would start a structure, so ordinary lines keep their bytes', () => {
    const d = doc({
      sections: [
        section('s0', '# C# and F# > - ---', [entry(1, '', 0, '#hashtag and -5 degrees', { src: 'seed' }), entry(2, 'you', 5, 'one\ntwo > three')], { prompt: 'Why > how?' }),
      ],
    });
    const lines = renderNote(d).split('\n');
    expect(lines.slice(12, 19)).toEqual(['## # C# and F# > - ---', '> Why > how?', '', '#hashtag and -5 degrees', '**You** (0:05): one', 'two > three', '']);
  });

  it('writes the escapes markdown shows as the character itself', () => {
    const d = doc({
      title: '![[Budget]]',
      sections: [section('s0', '![[x.audio/s0.m4a]]', [entry(1, '', 0, '- [ ] not a task', { src: 'seed' }), entry(2, 'you', 5, 'text\n## not a heading')], { prompt: '[!summary] not a summary' })],
    });
    expect(renderNote(d).split('\n').slice(10, 19)).toEqual([
      '# \\![[Budget]]',
      '',
      '## \\![[x.audio/s0.m4a]]',
      '> \\[!summary] not a summary',
      '',
      '- [ ] not a task',
      '**You** (0:05): text',
      '\\## not a heading',
      '',
    ]);
  });
});

describe('a note a vault app rewrote', () => {
  const d = doc({
    title: 'Q3: Planning',
    speakers: [
      { id: 'you', name: 'You', seed: 31 },
      { id: 'sp-1', name: 'Ben, Jr.', seed: 34 },
    ],
    sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 9, 'Hi there.')])],
  });
  const body = renderNote(d).split('\n---\n')[1];
  const rewritten = (front: string) => `---\n${front}\n---\n${body}`;
  const app = [
    'tavelle: ossler/v1',
    `id: ${d.id}`,
    'title: "Q3: Planning"',
    'date: 2026-12-15T09:00:00.000Z',
    'duration: 1:02:05',
    'phase: done',
    'speakers:',
    '  - You',
    '  - "Ben, Jr."',
    'tags:',
    '  - planning',
    '  - q3',
    'aliases: [Q3]',
  ].join('\n');

  function takeIn(text: string, from: SessionDoc = d): SessionDoc | null {
    const ids = new IdCounter();
    ids.raise(100);
    return takeInOutsideNote(from, text, ids);
  }

  it('reads its properties and keeps the ones the Ossler does not know', () => {
    const got = takeIn(rewritten(app));
    expect(got?.title).toBe('Q3: Planning');
    expect(got?.speakers.map((s) => s.name)).toEqual(['You', 'Ben, Jr.']);
    expect(got?.sections[0].entries.map((e) => e.speakerId)).toEqual(['you', 'sp-1']);
    expect(got?.properties).toBe('tags:\n  - planning\n  - q3\naliases: [ Q3 ]');
    const again = renderNote(got as SessionDoc);
    expect(parse(frontMatter(again))).toMatchObject({ title: 'Q3: Planning', tags: ['planning', 'q3'], aliases: ['Q3'] });
    // Written again and read again, the properties stay as they are.
    expect(takeIn(again, got as SessionDoc)?.properties).toBe(got?.properties);
  });

  it.each([
    ['a folded title', app.replace('title: "Q3: Planning"', 'title: >-\n  Q3: Planning\n  ahead'), 'Q3: Planning ahead'],
    ['a single-quoted title', app.replace('title: "Q3: Planning"', "title: 'Q3: Planning, it''s on'"), "Q3: Planning, it's on"],
    ['speakers in a flow list', app.replace('speakers:\n  - You\n  - "Ben, Jr."', 'speakers: [You, "Ben, Jr.", Dana]'), 'Q3: Planning'],
  ])('%s reads back', (_name, front, title) => {
    const got = takeIn(rewritten(front));
    expect(got?.title).toBe(title);
    expect(got?.speakers.map((s) => s.name).slice(0, 2)).toEqual(['You', 'Ben, Jr.']);
  });

  it('removing a property in the app removes it from the session', () => {
    const withTags = takeIn(rewritten(app)) as SessionDoc;
    const plain = renderNote(withTags).replace(/\ntags:\n {2}- planning\n {2}- q3\naliases: \[ Q3 \]/u, '');
    expect(takeIn(plain, withTags)?.properties).toBeUndefined();
  });

  it('a front matter that is not YAML keeps the session’s own values and takes in the body', () => {
    const broken = rewritten(app.replace('title: "Q3: Planning"', 'title: Q3: Planning')).replace('**You** (0:05): Hello.', '**You** (0:05): Hello, all.');
    const got = takeIn(broken, { ...d, properties: 'tags: [old]' });
    expect(got?.title).toBe('Q3: Planning');
    expect(got?.speakers.map((s) => s.name)).toEqual(['You', 'Ben, Jr.']);
    expect(got?.properties).toBe('tags: [old]');
    expect(got?.sections[0].entries.map((e) => e.text)).toEqual(['Hello, all.', 'Hi there.']);
  });
});


const CHARS = '#>-+*_=\\`~![ ]x:()0123456789ab \n';
const PIECES = ['**Anna** (0:05): ', '**A**(1:02:03):', '## ', '# ', '###### ', '> ', '> [!summary]', '[!summary]', '[!note]', '- [ ] ', '- [x] ', '- ', '![[', '![[s.audio/a.m4a]]', '.audio/', ']]', '---', '```', '~~~', '***', '___', '===', '\\', '\\\\', '  ', '\n', '\n\n'];

/** Short texts made of markdown starts, backslashes, blanks and line breaks. */
function texts(count: number, seed: number): string[] {
  const next = seededRandom(seed);
  const pick = <T>(from: readonly T[] | string): T | string => from[Math.floor(next() * from.length)];
  return Array.from({ length: count }, () => {
    let t = '';
    const parts = 1 + Math.floor(next() * 5);
    for (let i = 0; i < parts; i++) t += next() < 0.5 ? pick(PIECES) : pick(CHARS);
    return t;
  });
}

/** The lines a user's text reaches, in every place the note puts one. */
function noteWith(t: string): SessionDoc {
  // "All actions" as a section title is the closing list for a reader without line kinds.
  const heading = isAllActionsHeading(oneLineTrimmed(t)) ? 'Intro' : oneLineTrimmed(t);
  const seeds = t.trim() === '' ? [] : [entry(1, '', 0, t, { src: 'seed' as const })];
  const rest = t.trim() === '' ? [] : [entry(4, '', 0, `note\n${t}`, { src: 'seed' as const }), entry(5, '', 0, t, { src: 'seed' as const })];
  return doc({
    title: oneLineTrimmed(t),
    sections: [
      section('s0', heading, [...seeds, entry(2, 'sp-1', 9, `First\n${t}`), entry(3, 'you', 12, 'Said.'), ...rest], {
        summary: { text: 'Said hello.', actions: [{ text: 'Act', done: false }] },
      }),
      section('s1', 'After', [entry(6, '', 0, `\n${t}`, { src: 'seed' }), entry(7, 'you', 20, 'Later.')], { prompt: oneLineTrimmed(t) || undefined }),
    ],
  });
}

function oneLineTrimmed(t: string): string {
  return t.replace(/[\r\n\u2028\u2029]+/gu, ' ').trim();
}

/** Reads the note the way the app does and checks every text and the note's structure. */
function expectReadsBack(d: SessionDoc): void {
  const snap = renderNoteSnapshot(d);
  const lines = snap.text.split('\n');
  const written = new Map<number, { at: number; lines: string[] }>();
  snap.refs.forEach((r, n) => {
    if (r?.k !== 'entry' || r.id === undefined) return;
    const e = d.sections.flatMap((s) => s.entries).find((x) => x.id === r.id) as (typeof d.sections)[0]['entries'][0];
    written.set(e.id, { at: n, lines: lines.slice(n, n + e.text.split('\n').length) });
  });
  // Only the session's own recording embeds are the note's: an embed of another session's is a line.
  const own = { embedsOf: d.id };
  for (const [kinds, reading] of [
    [false, parseNote(snap.text, undefined, own)],
    [true, parseNote(snap.text, (n) => snap.refs[n]?.k, own)],
  ] as const) {
    expect(reading.preamble.map((b) => b.raw)).toEqual([lines[10]]);
    expect(reading.sections.map((s) => [s.title, s.prompt, s.summary])).toEqual(
      d.sections.map((s) => [s.title, s.prompt, s.summary && { text: s.summary.text, actions: s.summary.actions.map((a) => ({ done: a.done, text: a.text })) }]),
    );
    reading.sections.forEach((p, i) => {
      const own = d.sections[i].entries.map((e) => written.get(e.id)).filter((w) => w !== undefined);
      // Every non-blank line an entry wrote is a body line (with line kinds its first line even when blank),
      // and only first lines of transcript lines read as such.
      const bodyOf = (l: string, k: number) => l.trim() !== '' || (kinds && k === 0);
      expect(p.body.map((b) => b.line)).toEqual(own.flatMap((w) => w.lines.map((l, k) => (bodyOf(l, k) ? w.at + k : -1)).filter((n) => n >= 0)));
      expect(p.body.filter((b) => b.entry).map((b) => b.line)).toEqual(
        d.sections[i].entries.filter((e) => e.src !== 'seed').map((e) => written.get(e.id)?.at),
      );
    });
  }
  for (const e of d.sections.flatMap((s) => s.entries)) {
    const w = written.get(e.id);
    if (!w) continue;
    if (e.src === 'seed') expect(unescapeNoteText(w.lines[0], w.lines.slice(1))).toBe(e.text);
    else expect(unescapeFurther(w.lines.slice(1))).toEqual(e.text.split('\n').slice(1));
  }
  expect(unescapeLine(lines[10].slice(2).trim(), { heading: true })).toBe(d.title);
}

/** How notes written before escaped a line: before every start of a markdown structure. */
function earlierEscape(text: string, context: { speech?: boolean; quoted?: boolean; heading?: boolean }): string {
  const starts = [/^#{1,6}(?:[ \t]|$)/u, /^>/u, /^[-+*](?:[ \t]|$)/u, /^(?:-[ \t]*)+$/u, /^=+[ \t]*$/u, /^(?:\*[ \t]*){3,}$/u, /^(?:_[ \t]*){3,}$/u, /^(?:`{3,}|~{3,})/u, /^!\[\[/u];
  const needs = (s: string): boolean => {
    const t = s.replace(/^\s+/u, '');
    if (t.startsWith('\\')) return needs(t.slice(1));
    if (context.heading) return t.startsWith('![[');
    if (starts.some((re) => re.test(t))) return true;
    if (context.speech && /^\*\*(.+?)\*\*\s*\((\d+):(\d{2})(?::(\d{2}))?\)\s*:/su.test(t)) return true;
    return context.quoted === true && t.startsWith('[!');
  };
  return needs(text) ? text.replace(/^(\s*)/u, '$1\\') : text;
}

describe('the line escape', () => {
  const TABLE = [
    ...LINE_STARTS,
    ...LINE_STARTS.flatMap((t) => [`  ${t}`, `\\${t}`, `\\\\${t}`, ` \\${t}`, `x\n${t}`, `\n${t}`, `${t}\n${t}`, `# ${t}`]),
    '#####  five',
    '######',
    '\\### three',
    '- x',
    '> q',
    '> [!summary]\n> more',
    '- [x] done',
    '- [X] not an action',
    '```\ncode\n```',
    '![[pic.png]]',
    '**Anna** (0:05): x\n**Ben** (1:00:00): y',
  ];

  it.each(TABLE.map((t) => [JSON.stringify(t), t]))('%s reads back in every place', (_label, t) => expectReadsBack(noteWith(t)));

  it('reads back every short text of markdown starts, backslashes and line breaks', () => {
    for (const t of texts(3000, 20261221)) {
      try {
        expectReadsBack(noteWith(t));
      } catch (e) {
        throw new Error(`${JSON.stringify(t)}: ${(e as Error).message}`);
      }
    }
    // Three thousand whole notes: seconds on an idle machine, far more on a loaded one.
  }, 180_000);

  it('reads lines of notes written before as they were meant', () => {
    for (const t of [...TABLE, ...texts(3000, 7)]) {
      const [first, ...rest] = t.split('\n');
      const seedFirst = escapeSeedHeading(t) !== t ? escapeSeedHeading(t).split('\n')[0] : earlierEscape(first, { speech: true });
      const further = rest.map((l) => earlierEscape(l, { speech: true }));
      expect(unescapeNoteText(seedFirst, further), JSON.stringify(t)).toBe(t);
      expect(unescapeFurther(further)).toEqual(rest);
      const one = oneLineTrimmed(t);
      expect(unescapeLine(earlierEscape(one, { quoted: true }), { quoted: true })).toBe(one);
      expect(unescapeLine(earlierEscape(one, { heading: true }), { heading: true })).toBe(one);
    }
  });

  it.each([
    ['- x', '- x'],
    ['> q', '> q'],
    ['---', '---'],
    ['```', '```'],
    ['![[pic.png]]', '![[pic.png]]'],
    ['# x', '### x'],
    ['## x', '#### x'],
    ['- [ ] x', '- [ ] x'],
    ['- [x] x', '- [x] x'],
    ['\\- x', '\\\\- x'],
    ['![[2026-12-15-q3-planning-x7k2.audio/s0.m4a]]', '\\![[2026-12-15-q3-planning-x7k2.audio/s0.m4a]]'],
    ['![[2026-12-01-kickoff-a1b2.audio/s0.m4a]]', '![[2026-12-01-kickoff-a1b2.audio/s0.m4a]]'],
    ['**A** (0:05): x', '\\**A** (0:05): x'],
  ])('a note line %s after a transcript line is written %s', (t, want) => {
    const d = doc({ sections: [section('s0', 'A', [entry(1, 'you', 5, 'Hi.'), entry(2, '', 5, t, { src: 'seed' })])] });
    expect(renderNote(d).split('\n')[15]).toBe(want);
  });
});

describe('a prompt as written', () => {
  it.each([
    ['[!warning] a question', '> [!warning] a question'],
    ['> nested', '> > nested'],
    ['- x', '> - x'],
    ['[!summary] here', '> \\[!summary] here'],
    ['\\[!note]', '> \\\\[!note]'],
  ])('%s is written %s', (prompt, want) => {
    const d = doc({ sections: [section('s0', 'A', [], { prompt })] });
    expect(renderNote(d).split('\n')[13]).toBe(want);
    expect(parseNote(renderNote(d)).sections[0].prompt).toBe(prompt);
  });
});

// Reading takes two "#" off a note line that starts with three to six before any white
// space, a no-break space or a form feed as much as a blank; a text that starts with
// five or six of them is written with a backslash, which reading takes away again.
describe('five or six "#" before white space that is not a blank', () => {
  // A carriage return is a line break in a text (see the vault app tests).
  const SPACES = ['\u00a0', '\u2003', '\u3000', '\u202f', '\v', '\f', '\u2028', '\ufeff'];
  const TEXTS = SPACES.flatMap((s) => [`#####${s}five`, `######${s}six`, ` #####${s}led`, `\t######${s}`, `\\#####${s}slash`, `\\\\######${s}two`, `#####${s}first\nsecond`]);

  it.each(TEXTS.map((t) => [JSON.stringify(t), t]))('%s reads back in every place', (_label, t) => expectReadsBack(noteWith(t)));

  it.each([
    ['#####\u00a0Agenda\nitem one', '#####\u00a0Agenda\nitem two'],
    ['\\######\u2003Budget\nfirst point', '\\######\u2003Budget\nfirst points'],
  ])('a note line %j keeps its first line when another app changes its second', (text, want) => {
    const d = doc({ sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, '', 6, text, { src: 'seed' })])] });
    const [, old] = text.split('\n');
    const changed = renderNote(d).replace(`\n${old}\n`, `\n${want.split('\n')[1]}\n`);
    const ids = new IdCounter();
    ids.raise(100);
    expect(takeInOutsideNote(d, changed, ids)?.sections[0].entries.map((e) => e.text)).toEqual(['Hello.', want]);
  });

  it.each([
    // Earlier notes wrote these plain: they read as the three or four "#" the rule gave them.
    ['#####\u00a0x', '###\u00a0x'],
    ['######\rx', '####\rx'],
    // A backslash before five or six "#" and a blank or a tab was always taken away.
    ['\\##### x', '##### x'],
    ['\\######\tx', '######\tx'],
  ])('a note line written %j reads %j', (line, want) => {
    expect(unescapeNoteText(line)).toBe(want);
  });
});

describe('a summary line that starts like the callout', () => {
  // Written as it stands: inside a summary the quote goes on, so the line is one of its text.
  it.each(['[!summary] again', '[!summary]', '\\[!summary]', '[!note] a callout'])('%s keeps the lines before it', (line) => {
    const text = `Revenue grew.\n${line}\nCosts fell.`;
    const d = doc({ sections: [section('s0', 'A', [entry(1, 'you', 5, 'Hi.')], { summary: { text, actions: [{ text: 'Send deck', done: false }] } })] });
    const note = renderNote(d);
    expect(note).toContain(`\n> [!summary]\n> Revenue grew.\n> ${line}\n> Costs fell.\n`);
    expect(parseNote(note).sections[0].summary).toEqual({ text, actions: [{ done: false, text: 'Send deck' }] });
    expect(noteToSession(note).sections[0].summary?.text).toBe(text);
  });

  it('a summary whose first line is the callout’s keeps it', () => {
    const d = doc({ sections: [section('s0', 'A', [], { summary: { text: '[!summary]\nCosts fell.', actions: [] } })] });
    expect(noteToSession(renderNote(d)).sections[0].summary?.text).toBe('[!summary]\nCosts fell.');
  });
});
