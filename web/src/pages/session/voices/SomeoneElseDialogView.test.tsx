import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Entry, SessionDoc } from '../../../session/doc/types';
import { readJobStatus, type RefineRequest } from '../../../session/refine/job';
import { doc as baseDoc, entry, section } from '../../../session/testing/fixtures';
import type { SomeoneElseCommit } from '../port';
import { fakePort } from '../testing/fakePort';
import { markedIndexes, SomeoneElseDialogView } from './SomeoneElseDialogView';

afterEach(cleanup);

const line = (id: number, speakerId: string, at: number, text: string, step = 0.3, over: Partial<Entry> = {}): Entry =>
  entry(id, speakerId, at, text, { src: 'refine', ch: 'sys', diar: 'B', words: text.split(' ').map((w, i) => ({ w, t: at + i * step })), ...over });

/** Voice 1 says three phrases on the system side; Anna speaks alone later. */
const held: SessionDoc = baseDoc({
  id: 'sess',
  elapsed: 60,
  speakers: [
    { id: 'you', name: 'Me', seed: 31 },
    { id: 'sp-1', name: 'Anna', seed: 34, channel: 'sys' },
    { id: 'diar-m-b', name: 'Voice 1', seed: 37, auto: true, channel: 'sys' },
  ],
  sections: [
    section('s0', 'A', [
      line(1, 'diar-m-b', 1, 'a b c'),
      line(2, 'diar-m-b', 5, 'd e', 0.4),
      line(4, 'diar-m-b', 20, 'f g h', 0.5),
      line(5, 'sp-1', 41, 'x y z', 0.5, { diar: 'C' }),
    ]),
  ],
  segments: [{ from: 0, to: 60, sectionId: 's0', speakerId: 'you', tapped: false }],
  audio: ['s0'],
  audioRanges: { s0: [{ from: 0, to: 60 }] },
  refinement: {
    results: 'r',
    turns: [
      { voice: 'B', start: 0, end: 30, channel: 'sys' },
      { voice: 'C', start: 40, end: 50, channel: 'sys' },
    ],
    turnsFrom: 't',
    voices: { 'diar-m-b': ['B'], 'sp-1': ['C'] },
  },
});

const marked = { sectionId: 's0', entryId: 2, words: [{ w: 'd', t: 5 }, { w: 'e', t: 5.4 }] };

function open(answer = 'saved') {
  const port = fakePort({ sessionId: 'sess', sections: held.sections, speakers: held.speakers, refinement: held.refinement ?? null, someoneElse: { marked, target: null } });
  const requests: RefineRequest[] = [];
  port.heldDoc = () => held;
  port.commitAnswer = answer;
  // Phrase "a b c" leans to Anna; "f g h" is too close to call.
  port.startVoiceJob = (req) => {
    requests.push(req);
    return { result: Promise.resolve(readJobStatus({ state: 'done', scores: [[0.8, 0.3], [0.9, 0.1], [0.61, 0.58]] })), cancel: () => undefined };
  };
  render(<SomeoneElseDialogView port={port} />);
  return { port, requests };
}

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

describe('someone else dialog', () => {
  it('finds the marked words in their line, or nothing when the line changed', () => {
    expect(markedIndexes(held, marked)).toEqual({ sectionId: 's0', entryId: 2, from: 0, to: 1 });
    expect(markedIndexes(held, { ...marked, words: [{ w: 'e', t: 5.4 }] })).toEqual({ sectionId: 's0', entryId: 2, from: 1, to: 1 });
    expect(markedIndexes(held, { ...marked, words: [{ w: 'q', t: 9 }] })).toBeNull();
    expect(markedIndexes(held, { ...marked, entryId: 99 })).toBeNull();
  });

  it('asks who, asks about a phrase and moves the answered words on Done', async () => {
    const { port, requests } = open();
    expect(screen.getByText('Who said this?')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Voice 1' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Anna' }));
    await flush();
    expect(requests).toHaveLength(1);
    expect(screen.getByText('Did Anna say this?')).toBeTruthy();
    expect(screen.getByText('a b c').tagName).toBe('B');
    expect(screen.getByTestId('someone-counts').textContent).toBe('1 phrase goes to Anna.');

    fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    await flush();
    expect(requests).toHaveLength(2);
    expect(screen.getByTestId('someone-end').textContent).toBe('No more suggestions.');
    expect(screen.getByTestId('someone-counts').textContent).toBe('2 phrases go to Anna.');

    await act(async () => {
      fireEvent.click(screen.getByTestId('someone-done'));
    });
    const call = port.calls.find((c) => c.op === 'commitSomeoneElse');
    const plan = call?.args[0] as SomeoneElseCommit;
    expect(plan.moved).toBe(2);
    const after = plan.apply(held) as SessionDoc;
    expect(after.voicesNamed).toBe(true);
    expect(after.sections[0].entries.map((e) => [e.text, e.speakerId])).toEqual([
      ['a b c', 'sp-1'],
      ['d e', 'sp-1'],
      ['f g h', 'diar-m-b'],
      ['x y z', 'sp-1'],
    ]);
    expect(port.calls.some((c) => c.op === 'closeSomeoneElse')).toBe(true);

    // A line added while the dialog was open survives the save.
    const later = { ...held, sections: [{ ...held.sections[0], entries: [...held.sections[0].entries, entry(6, 'you', 55, 'late words')] }] };
    expect((plan.apply(later) as SessionDoc).sections[0].entries.map((e) => e.text)).toContain('late words');
  });

  it.each([
    ['locked', 'The Ossler is improving the transcript. You can edit it when this is done.'],
    ['notSaved', 'The Ossler could not save the change. Your answers are still here. Select Done again.'],
  ])('a %s save keeps the dialog open and says why', async (answer, message) => {
    const { port } = open(answer);
    fireEvent.click(screen.getByRole('button', { name: 'Anna' }));
    await flush();
    await act(async () => {
      fireEvent.click(screen.getByTestId('someone-done'));
    });
    expect(screen.getByTestId('someone-done-error').textContent).toBe(message);
    expect(port.calls.some((c) => c.op === 'closeSomeoneElse')).toBe(false);
  });
});
