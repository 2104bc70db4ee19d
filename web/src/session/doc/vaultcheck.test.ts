// @vitest-environment node
// What this code writes, checked by the vault's own format checker (tools/vaultcheck):
// notes and sidecars stored through the save queue by a stand-in that lays files out as
// the vault does (the sidecar gets the vault's "rev" appended last).

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { encodeWav } from '../audio/pcm';
import { parseNote } from '../note/parse';
import { emptyRecord, writeRefineRecord } from '../refine/record';
import { SaveQueue } from '../save/queue';
import { doc, entry, section, YAML_HOSTILE_NAMES, YAML_HOSTILE_TITLES } from '../testing/fixtures';
import { ScratchVault, vaultcheckAvailable } from '../testing/vaultCheck';
import type { SessionDoc } from './types';

const available = vaultcheckAvailable();
const vault = new ScratchVault();
afterAll(() => vault.remove());
const { saveDoc, saveAudio } = vault;
const storeRefine = (id: string, text: string) => vault.storeRefine(id, text);
const check = (id: string) => vault.check(id);

const fixtures: [string, SessionDoc][] = [
  ['an empty session', doc({ id: '2026-12-15-empty-aaaa', phase: 'live', elapsed: 0 })],
  [
    'a full session',
    doc({
      id: '2026-12-15-full-bbbb',
      elapsed: 3725,
      speakers: [
        { id: 'you', name: 'You', seed: 31 },
        { id: 'sp-3', name: 'Anna', seed: 34, channel: 'sys' },
        { id: 'diar-m-a', name: 'Voice 1', seed: 37, auto: true, channel: 'mic' },
      ],
      sections: [
        section('s0', 'Status', [entry(1, 'you', 5, 'Hello all.', { words: [{ w: 'Hello', t: 5 }, { w: 'all.', t: 5.4 }] }), entry(2, 'sp-3', 65, 'Up.', { src: 'sys', diar: 'B' })], {
          prompt: 'Where are we?',
          kind: 'status',
          summary: { text: 'Revenue grew.\n\nCosts fell.', actions: [{ text: 'Send deck', done: true }, { text: 'Draft plan', done: false, mark: '-' }], engine: 'plain', names: ['Anna', 'You'] },
        }),
        section('s-4', 'Next', [
          entry(3, 'you', 0, '# Agenda', { src: 'seed' }),
          entry(4, '', 3725.9, 'Thanks', { src: 'room' }),
          entry(5, 'diar-m-a', 70, 'typed', { src: undefined, edited: true }),
        ], { summary: { text: '', actions: [{ text: 'Book room', done: false }, { text: 'Ask Carla', done: false, mark: '/' }] } }),
      ],
      segments: [
        { from: 0, to: 60, sectionId: 's0', speakerId: 'you', tapped: true },
        { from: 60, to: null, sectionId: 's-4', speakerId: '', tapped: false },
      ],
      activity: Array.from({ length: 9000 }, (_, i) => ({ t: i / 4, v: (i % 10) / 10, src: i % 2 ? 'sys' : 'mic' })),
      attached: true,
      voicesNamed: true,
      refinement: {
        results: 'r1',
        turns: [{ start: 0, end: 3, voice: 'A', channel: 'mic' }],
        turnsFrom: 't1',
        voices: { 'diar-m-a': ['A'] },
        suggestions: { 'diar-m-a': { speakerId: 'sp-3', name: 'Anna' } },
        oldSummaries: ['s0'],
      },
    }),
  ],
  [
    'texts whose carriage returns and runs of "#" the writer must write as they read back',
    doc({
      id: '2026-12-15-lines-dddd',
      sections: [
        section('s0', 'Lines', [
          entry(1, '', 0, '#####\u00a0five before a no-break space', { src: 'seed' }),
          entry(2, '', 1, '\\######\u3000six behind a backslash', { src: 'seed' }),
          entry(3, 'you', 2, 'one\rtwo'),
          entry(4, '', 3, 'first\r\nsecond', { src: 'seed' }),
        ], { summary: { text: 'Up.\rDown.', actions: [], engine: 'plain', names: [] } }),
      ],
    }),
  ],
];

describe.skipIf(!available)('vault format checker', () => {
  it.each(fixtures)('accepts %s saved through the queue', async (_name, d) => {
    const queue = new SaveQueue({ saveDoc, saveAudio });
    queue.observe(d);
    await queue.save(d.id);
    const result = check(d.id);
    expect(result.out).toBe(`${d.id}: ok\n`);
    expect(result.status).toBe(0);
  });

  it('accepts recordings stored while live and at the end, with their ranges', async () => {
    const d = doc({ id: '2026-12-15-rec-cccc', phase: 'live', sections: [section('s0', 'A'), section('s1', 'B')] });
    const queue = new SaveQueue({ saveDoc, saveAudio });
    queue.observe(d);
    const wav = encodeWav(new Int16Array(3200), 1);
    await queue.storeCut(d.id, { sectionId: 's0', wav, ranges: [{ from: 0, to: 0.2 }] });
    expect(check(d.id).out).toBe(`${d.id}: ok\n`);
    await queue.finish(d.id, [{ sectionId: 's1', wav, ranges: [{ from: 1, to: 1.2 }] }], { phase: 'done', elapsed: 2 });
    expect(check(d.id).out).toBe(`${d.id}: ok\n`);
  });

  it('accepts a refine record this code writes', () => {
    const id = '2026-12-15-full-bbbb';
    storeRefine(
      id,
      writeRefineRecord({
        ...emptyRecord(),
        words: { status: 'done', pluginId: 'w', pluginVersion: '1' },
        sectionWords: { s0: [{ word: 'Hello', start: 5, end: 5.3, sectionId: 's0', channel: 'mic' }] },
        sectionAudioKey: { s0: '0.00-60.00' },
        turns: [{ start: 0, end: 3, voice: 'A', channel: 'mic' }],
        results: 'r1',
        turnsId: 't1',
        turnsAudioKey: 's0:0.00-60.00',
        voices: 1,
        sectionLayout: { s0: 'stereo' },
      }),
    );
    expect(check(id).out).toBe(`${id}: ok\n`);
  });
});

// What people type reaches the note's front matter (quoted where a plain value would read
// otherwise, speakers as a list where a name holds the separator), the lines a user's text
// starts (escaped where the note's reader would take them for something else, else as typed)
// and the properties a vault app added. The checker reads the front matter as a YAML reader
// does and judges the escapes on its own.
const HOSTILE_TITLES = [
  ...YAML_HOSTILE_TITLES,
  '',
  '![[Budget]]',
  '\\![[Budget]]',
  // Ordinary ones stay plain; the checker holds them to that.
  "Dr. Smith (PM) & O'Brien",
  'Anna-Lena Graf',
];
const HOSTILE_NAMES = [...YAML_HOSTILE_NAMES, ' padded', '', 'two\nlines', "Anna-Lena O'Brien", 'José Ünal'];
const HOSTILE_LINES = ['# heading', '##', '## ', '###### six', '####### seven', '> quote', '> [!summary]', '[!note] callout', '- item', '- [ ] task', '+ plus', '* star', '---', '- - -', '===', '***', '_ _ _', '```', '~~~', '![[x.audio/s0.m4a]]', '**Anna** (0:05): forged', '\\> escaped already', '\\', '  # indented', '#hashtag', 'All actions', '#####  five', '- [x] done', '![[pic.png]]', '> [!summary]\n> more', '\\- [ ] escaped task', '[!summary] here'];

const hostile: [string, SessionDoc][] = [
  ['no speakers', doc({ id: '2026-12-19-nobody', elapsed: 60, speakers: [], sections: [section('s0', 'Intro', [entry(1, '', 5, 'Hello.', { src: 'room' })])] })],
  ...HOSTILE_TITLES.map((title, i): [string, SessionDoc] => [
    `the title ${JSON.stringify(title)}`,
    doc({ id: `2026-12-19-title-${i}`, title, elapsed: 60, sections: [section('s0', title, [entry(1, 'you', 5, 'Hello.')])] }),
  ]),
  ...HOSTILE_NAMES.map((name, i): [string, SessionDoc] => [
    `the speaker ${JSON.stringify(name)}`,
    doc({
      id: `2026-12-19-name-${i}`,
      elapsed: 60,
      speakers: [
        { id: 'you', name: 'You', seed: 31 },
        { id: 'sp-1', name, seed: 34 },
      ],
      sections: [section('s0', 'Intro', [entry(1, 'you', 5, 'Hello.'), entry(2, 'sp-1', 9, 'Hi there.')])],
    }),
  ]),
  ...HOSTILE_LINES.map((text, i): [string, SessionDoc] => [
    `the line start ${JSON.stringify(text)}`,
    doc({
      id: `2026-12-19-line-${i}`,
      elapsed: 60,
      sections: [
        section(
          's0',
          text,
          [entry(1, 'sp-1', 9, `First line\n${text}\nlast`), entry(2, '', 9, text, { src: 'seed' }), entry(3, '', 9, `note\n${text}`, { src: 'seed' })],
          { prompt: text, summary: { text: 'Said hello.', actions: [{ text, done: false }] } },
        ),
      ],
    }),
  ]),
  // Where a quoted line would read as the section's prompt: before any other line of a section without one.
  ...HOSTILE_LINES.map((text, i): [string, SessionDoc] => [
    `the line start ${JSON.stringify(text)} where a prompt could stand`,
    doc({
      id: `2026-12-19-open-${i}`,
      elapsed: 60,
      sections: [
        section('s0', 'A', [entry(1, '', 9, text, { src: 'seed' }), entry(2, 'you', 9, 'Hi.')]),
        section('s1', 'B', [entry(3, '', 9, `\n${text}`, { src: 'seed' }), entry(4, '', 9, text, { src: 'seed' })]),
      ],
    }),
  ]),
];

/** The properties the interface keeps from a note a vault app rewrote. */
const appProperties = parseNote(
  ['---', 'tavelle: ossler/v1', 'title: "Q3: Planning"', 'speakers:', '  - You', 'tags:', '  - planning', '  - "q3: later"', 'aliases: [Q3]', 'rating: 4', '---', ''].join('\n'),
).properties;

describe.skipIf(!available)('vault format checker on what people type', () => {
  it.each(hostile)('accepts the note with %s', async (_name, d) => {
    await saveDoc(d);
    const result = check(d.id);
    expect(result.out).toBe(`${d.id}: ok\n`);
    expect(result.status).toBe(0);
  });

  it('accepts the properties a vault app added, written back after the speakers', async () => {
    expect(appProperties).toContain('tags:');
    const d = doc({ id: '2026-12-19-props', title: 'Q3: Planning', elapsed: 60, properties: appProperties });
    await saveDoc(d);
    expect(readFileSync(join(vault.dir, `${d.id}.md`), 'utf8')).toContain(`\nspeakers: You, Anna\n${appProperties}\n---\n`);
    expect(check(d.id).out).toBe(`${d.id}: ok\n`);
  });
});
