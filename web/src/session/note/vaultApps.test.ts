// Notes saved again by other vault apps, which change the form of a file (line ends, white
// space at the ends of lines, the front matter's layout) without a change of the user's:
// read back, each is still the session it was written from.

import { describe, expect, it } from 'vitest';
import type { Entry, SessionDoc } from '../doc/types';
import { IdCounter } from '../ids';
import { doc, entry, section } from '../testing/fixtures';
import { takeInOutsideNote } from './outside';
import { renderNote } from './render';
import { noteToSession } from './toSession';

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
});
