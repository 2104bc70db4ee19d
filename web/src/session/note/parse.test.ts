import { describe, expect, it } from 'vitest';
import { doc, entry, section } from '../testing/fixtures';
import { parseNote, readSpeechLine } from './parse';
import { renderNote } from './render';
import { noteToSession } from './toSession';

describe('readSpeechLine', () => {
  it.each([
    ['**Anna** (1:05): hi', { name: 'Anna', at: 65, text: 'hi' }],
    ['**Anna** (1:02:05): hi', { name: 'Anna', at: 3725, text: 'hi' }],
    ['** Ben **(0:99) :  x', { name: 'Ben', at: 99, text: 'x' }],
    ['**A**B** (0:01): t', { name: 'A**B', at: 1, text: 't' }],
    ['**Anna** (1:5): hi', null],
    ['**** (0:01): t', null],
    ['Anna (0:01): hi', null],
  ])('%s', (raw, want) => {
    expect(readSpeechLine(raw)).toEqual(want);
  });
});

describe('parseNote', () => {
  it('reads front matter keys as YAML, later keys winning', () => {
    const p = parseNote('---\ntitle: A\ntitle:  "B: c" \nspeakers: You ,Anna,, \n---\n');
    expect(p.fm).toEqual({ title: 'B: c', speakers: 'You, Anna' });
    expect(p.title).toBe('B: c');
    expect(p.speakers).toEqual(['You', 'Anna']);
  });

  it('reads the body of a note whose front matter is not YAML and says which line fails', () => {
    const p = parseNote('---\ntitle: A\nnoise\n : x\ntitle:  B: c \n---\n\n## S\n**Anna** (0:01): hi\n');
    expect(p.fm).toEqual({});
    expect(p.problem).toEqual({ line: 5, text: 'title:  B: c ' });
    expect(p.speakers).toEqual(['You']);
    expect(p.sections.map((s) => [s.title, s.body.map((b) => b.entry?.text)])).toEqual([['S', ['hi']]]);
  });

  it('without front matter has an empty title and the single speaker You', () => {
    const p = parseNote('# x\n## A\n**You** (0:01): hi\n');
    expect(p.title).toBe('');
    expect(p.speakers).toEqual(['You']);
    expect(p.sections).toHaveLength(1);
  });

  it('reads back summary, actions, prompt, and skips embeds and the closing list', () => {
    const d = doc({
      audio: ['s0'],
      sections: [
        section('s0', 'Status', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 65, 'Up.')], {
          prompt: 'Where?',
          summary: { text: 'One.\n\nTwo.', actions: [{ text: 'Do it', done: true }, { text: 'Later', done: false }] },
        }),
      ],
    });
    const p = parseNote(renderNote(d));
    expect(p.sections).toHaveLength(1);
    const s = p.sections[0];
    expect(s.title).toBe('Status');
    expect(s.prompt).toBe('Where?');
    expect(s.summary).toEqual({
      text: 'One.\nTwo.',
      actions: [
        { done: true, text: 'Do it' },
        { done: false, text: 'Later' },
      ],
    });
    expect(s.body.map((b) => b.entry)).toEqual([
      { name: 'You', at: 5, text: 'Hello.' },
      { name: 'Anna', at: 65, text: 'Up.' },
    ]);
  });

  it('takes a section titled like the closing list as the list when no line kinds are known', () => {
    const text = ['## A', '**You** (0:01): one', '## all ACTIONS', '- [ ] x', 'stray line', '**You** (0:02): two', ''].join('\n');
    const p = parseNote(text);
    expect(p.sections.map((s) => s.title)).toEqual(['A']);
    expect(p.sections[0].body.map((b) => b.raw)).toEqual(['**You** (0:01): one', 'stray line', '**You** (0:02): two']);
  });

  it('treats an upper-case X box as a body line and an action without summary as body', () => {
    const p = parseNote('## A\n> [!summary]\n> s\n\n- [X] big\n- [x] small\n## B\n- [ ] loose\n');
    expect(p.sections[0].summary?.actions).toEqual([{ done: true, text: 'small' }]);
    expect(p.sections[0].body.map((b) => b.raw)).toEqual(['- [X] big']);
    expect(p.sections[1].summary).toBeUndefined();
    expect(p.sections[1].body.map((b) => b.raw)).toEqual(['- [ ] loose']);
  });
});

describe('noteToSession', () => {
  const now = new Date('2026-12-15T10:00:00Z');

  it('numbers speakers from the front matter, then new names in order of appearance', () => {
    const text = [
      '---',
      'id: abc',
      'title: T',
      'date: 2026-01-01T00:00:00Z',
      'duration: 1:02:03',
      'phase: live',
      'speakers: You, Anna',
      '---',
      '## One',
      '**anna** (0:05): a',
      '**Ben** (0:06): b',
      '## Two',
      '> Prompt',
      '**Room** (1:00): c',
      '### seed text',
      '',
    ].join('\n');
    const d = noteToSession(text, now);
    expect(d.speakers).toEqual([
      { id: 'sp0', name: 'You', seed: 31 },
      { id: 'sp1', name: 'Anna', seed: 34 },
      { id: 'sp2', name: 'Ben', seed: 37 },
      { id: 'sp3', name: 'Room', seed: 40 },
    ]);
    expect(d.sections.map((s) => [s.id, s.title, s.prompt, s.entries.map((e) => [e.id, e.speakerId, e.at, e.text])])).toEqual([
      ['s0', 'One', undefined, [[1, 'sp1', 5, 'a'], [2, 'sp2', 6, 'b']]],
      ['s1', 'Two', 'Prompt', [[3, 'sp3', 60, 'c']]],
    ]);
    expect(d).toMatchObject({ id: 'abc', title: 'T', createdAt: '2026-01-01T00:00:00Z', phase: 'live', elapsed: 3723 });
    expect(d).toMatchObject({ mode: 'call', lang: 'auto', segments: [], activity: [], audio: [] });
  });

  it('fills what a note without front matter lacks', () => {
    const d = noteToSession('just text\n', now);
    expect(d.title).toBe('Meeting');
    expect(d.phase).toBe('done');
    expect(d.elapsed).toBe(0);
    expect(d.createdAt).toBe('2026-12-15T10:00:00.000Z');
    expect(d.id).toMatch(/^2026-12-15-meeting-[0-9a-z]{4}$/);
    expect(d.speakers).toEqual([{ id: 'sp0', name: 'You', seed: 31 }]);
  });

  it('reads a note written on another system: byte-order mark and carriage returns', () => {
    const d = noteToSession('\uFEFF---\r\ntitle: "Q3: Planning"\r\nspeakers: [You, "Ben, Jr."]\r\n---\r\n## One\r\n**Ben, Jr.** (0:05): a\r\n', now);
    expect(d.title).toBe('Q3: Planning');
    expect(d.sections[0].entries.map((e) => [e.speakerId, e.text])).toEqual([['sp1', 'a']]);
  });

  it('reads an unreadable duration as 0 and any phase but live as done', () => {
    const d = noteToSession('---\nduration: soon\nphase: paused\ntitle: Hi there\n---\n', now);
    expect(d.elapsed).toBe(0);
    expect(d.phase).toBe('done');
    expect(d.id).toMatch(/^2026-12-15-hi-there-[0-9a-z]{4}$/);
  });
});

describe('round trip', () => {
  it.each([
    ['plain lines', [section('s0', 'Notes', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 3725, 'Late.')])]],
    ['seed heading', [section('s0', 'Notes', [entry(1, 'you', 0, '# Heading text', { src: 'seed' })])]],
    ['summary and actions', [section('s0', 'A', [], { summary: { text: 'x\ny', actions: [{ text: 'a', done: false }] } })]],
    ['heading with colon', [section('s0', 'Intro: today', [entry(1, 'sp-1', 1, 'a: b (0:01): c')])]],
  ])('%s survive render and parse', (_name, sections) => {
    const d = doc({ sections });
    const p = parseNote(renderNote(d));
    expect(p.sections.map((s) => s.title)).toEqual(sections.map((s) => s.title));
    const speech = sections.flatMap((s) => s.entries.filter((e) => e.src !== 'seed'));
    expect(p.sections.flatMap((s) => s.body.filter((b) => b.entry).map((b) => b.entry?.text))).toEqual(speech.map((e) => e.text));
    for (const [i, s] of sections.entries()) {
      if (s.summary) expect(p.sections[i].summary).toEqual(s.summary);
    }
  });

  it('keeps the seed heading escape reversible', async () => {
    const { escapeSeedHeading, unescapeSeedHeading } = await import('./seed');
    expect(escapeSeedHeading('# x')).toBe('### x');
    expect(escapeSeedHeading('  #### x')).toBe('  ###### x');
    expect(escapeSeedHeading('##### x')).toBe('##### x');
    expect(escapeSeedHeading('#x')).toBe('#x');
    for (const t of ['# x', ' ## y', '#### z', 'plain', '#tag']) expect(unescapeSeedHeading(escapeSeedHeading(t))).toBe(t);
  });
});
