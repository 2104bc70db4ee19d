import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { SessionDoc } from '../../../session/doc/types';
import { readJobStatus, type RefineRequest } from '../../../session/refine/job';
import { entry } from '../../../session/testing/fixtures';
import type { SomeoneElseCommit } from '../../../session/controller/pagePort';
import { fakePort } from '../testing/fakePort';
import { voiceSession } from '../../../session/testing/voiceSession';
import { markedIndexes, SomeoneElseDialogView } from './SomeoneElseDialogView';

afterEach(cleanup);

const held = voiceSession();

const marked = { sectionId: 's0', entryId: 2, words: [{ w: 'd', t: 5 }, { w: 'e', t: 5.4 }] };

function open(answer = 'saved', target: { speakerId: string | null; name: string } | null = null) {
  const port = fakePort({ sessionId: 'sess', sections: held.sections, speakers: held.speakers, refinement: held.refinement ?? null, someoneElse: { marked, target } });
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
      ['my own line', 'you'],
      ['f g h', 'diar-m-b'],
      ['x y z', 'sp-1'],
    ]);
    expect(port.calls.some((c) => c.op === 'closeSomeoneElse')).toBe(true);

    // A line added while the dialog was open survives the save.
    const later = { ...held, sections: [{ ...held.sections[0], entries: [...held.sections[0].entries, entry(6, 'you', 55, 'late words')] }] };
    expect((plan.apply(later) as SessionDoc).sections[0].entries.map((e) => e.text)).toContain('late words');
  });

  it('starts at the comparison when the person was chosen in the line menu, also a new one', async () => {
    const { requests } = open('saved', { speakerId: null, name: 'Bert' });
    expect(screen.queryByText('Who said this?')).toBeNull();
    await flush();
    expect(requests).toHaveLength(1);
    expect(screen.getByText('Did Bert say this?')).toBeTruthy();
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
