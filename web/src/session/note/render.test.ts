import { describe, expect, it } from 'vitest';
import { doc, entry, section } from '../testing/fixtures';
import { renderNote, renderNoteSnapshot } from './render';

const FRONT = [
  '---',
  'tavelle: ossler/v1',
  'id: 2026-12-15-q3-planning-x7k2',
  'title: Q3 Planning',
  'date: 2026-12-15T09:00:00.000Z',
  'duration: 1:02:05',
  'phase: done',
  'speakers: You, Anna',
  '---',
  '',
  '# Q3 Planning',
  '',
];

const full = doc({
  audio: ['s0'],
  audioFormat: 'm4a',
  sections: [
    section('s0', 'Status', [entry(1, 'you', 5, 'Hello all.'), entry(2, 'sp-1', 65, 'Numbers are up.')], {
      prompt: 'Where are we?',
      summary: { text: 'Revenue grew.\n\nCosts fell.', actions: [{ text: 'Send deck', done: true }] },
    }),
    section(
      's1',
      'Next',
      [
        entry(3, 'you', 0, '# Agenda', { src: 'seed' }),
        entry(4, 'you', 0, '  ', { src: 'seed' }),
        entry(5, '', 3725.9, 'Thanks', { src: 'room' }),
        entry(6, 'gone', 70, 'Who?'),
      ],
      { summary: { text: '', actions: [{ text: 'Book room', done: false }] } },
    ),
  ],
});

describe('renderNote', () => {
  it('writes a full document byte for byte', () => {
    const expected = [
      ...FRONT,
      '## Status',
      '> Where are we?',
      '',
      '![[2026-12-15-q3-planning-x7k2.audio/s0.m4a]]',
      '',
      '**You** (0:05): Hello all.',
      '**Anna** (1:05): Numbers are up.',
      '',
      '> [!summary]',
      '> Revenue grew.',
      '> ',
      '> Costs fell.',
      '',
      '- [x] Send deck',
      '',
      '## Next',
      '',
      '### Agenda',
      '',
      '**Room** (1:02:05): Thanks',
      '**?** (1:10): Who?',
      '',
      '## All actions',
      '',
      '- [x] Send deck',
      '- [ ] Book room',
      '',
    ].join('\n');
    expect(renderNote(full)).toBe(expected);
  });

  it('writes the room label and the closing heading in the given locale', () => {
    const text = renderNote(full, 'de');
    expect(text).toContain('\n**Raum** (1:02:05): Thanks\n');
    expect(text).toContain('\n## Alle Aufgaben\n');
    expect(renderNote(full, 'de-x-sie')).toContain('\n## Alle Aufgaben\n');
  });

  it('ends after the title line when there are no sections and no actions', () => {
    expect(renderNote(doc())).toBe(`${FRONT.join('\n')}`);
    expect(renderNote(doc()).endsWith('# Q3 Planning\n')).toBe(true);
  });

  it('links each recording by the format the vault stored it in', () => {
    const d = doc({
      audio: ['s0', 's1'],
      audioFormat: 'm4a',
      audioFormats: { s0: 'm4a', s1: 'wav' },
      sections: [section('s0', 'A'), section('s1', 'B'), section('s2', 'C')],
    });
    const text = renderNote(d);
    expect(text).toContain('![[2026-12-15-q3-planning-x7k2.audio/s0.m4a]]');
    expect(text).toContain('![[2026-12-15-q3-planning-x7k2.audio/s1.wav]]');
    expect(text).not.toContain('s2.');
  });

  it.each([
    [undefined, undefined, 'm4a'],
    ['wav', undefined, 'wav'],
    ['m4a', { s0: 'wav' }, 'wav'],
  ] as const)('embed format with audioFormat %s and per-section %o is %s', (format, formats, ext) => {
    const d = doc({ audio: ['s0'], audioFormat: format, audioFormats: formats, sections: [section('s0', 'A')] });
    expect(renderNote(d)).toContain(`/s0.${ext}]]`);
  });

  it('gives every line a reference slot and marks what the editor reads back', () => {
    const snap = renderNoteSnapshot(full);
    const lines = snap.text.split('\n');
    expect(snap.refs).toHaveLength(lines.length);
    const marked = snap.refs.map((r, i) => (r ? `${r.k}:${r.s ?? ''}:${r.id ?? ''}:${lines[i]}` : null)).filter(Boolean);
    expect(marked).toEqual([
      'section:s0::## Status',
      'prompt:s0::> Where are we?',
      'entry:s0:1:**You** (0:05): Hello all.',
      'entry:s0:2:**Anna** (1:05): Numbers are up.',
      'section:s1::## Next',
      'entry:s1:3:### Agenda',
      'entry:s1:5:**Room** (1:02:05): Thanks',
      'entry:s1:6:**?** (1:10): Who?',
      'list:::## All actions',
      'list:::- [x] Send deck',
      'list:::- [ ] Book room',
    ]);
  });

  it('writes values with line breaks unchanged and references only their first line', () => {
    const d = doc({ sections: [section('s0', 'A', [entry(1, 'you', 1, 'one\ntwo')])] });
    const snap = renderNoteSnapshot(d);
    const lines = snap.text.split('\n');
    const at = lines.indexOf('**You** (0:01): one');
    expect(lines[at + 1]).toBe('two');
    expect(snap.refs[at]).toEqual({ k: 'entry', s: 's0', id: 1 });
    expect(snap.refs[at + 1]).toBeNull();
  });

  it('appends action times only when the caller gives them', () => {
    const text = renderNote(full, 'en', { actionAt: (s, i) => (s === 's1' && i === 0 ? 125 : null) });
    expect(text).toContain('\n- [ ] Book room · 2:05\n');
    expect(text).toContain('\n- [x] Send deck\n\n## Next');
  });
});
