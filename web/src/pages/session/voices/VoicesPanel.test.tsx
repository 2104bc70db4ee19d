import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Section, Speaker } from '../../../session/doc/types';
import { fakePort } from '../testing/fakePort';
import { commitOutcome } from './panelModel';
import { VoicesPanel } from './VoicesPanel';

afterEach(cleanup);

const speakers: Speaker[] = [
  { id: 'you', name: 'You', seed: 31 },
  { id: 'diar-a', name: 'Voice 1', seed: 34, auto: true },
];
const sections: Section[] = [
  {
    id: 's0',
    title: 'Notes',
    entries: [
      { id: 1, speakerId: 'you', at: 1, text: 'Hello there' },
      { id: 2, speakerId: 'diar-a', at: 5, text: 'Good morning everyone', diar: 'a' },
    ],
  },
];

async function assignAndDone(answer: string | Error) {
  const port = fakePort({ sections, speakers, voicePanel: true, segments: [{ sectionId: 's0', speakerId: 'you', from: 0, to: 20, tapped: false }], elapsed: 20 });
  port.commitAnswer = answer;
  render(<VoicesPanel port={port} />);
  fireEvent.click(screen.getByRole('button', { name: /^You/ }));
  await act(async () => {
    fireEvent.click(screen.getByTestId('voices-done'));
  });
  return port;
}

describe('voices panel saving', () => {
  it.each([
    ['a save that failed keeps the panel and every selection', 'failed', 'The Ossler could not save the voices. Your selections are still here. Select Done again.'],
    ['a write the controller could not store counts as failed', 'notSaved', 'The Ossler could not save the voices. Your selections are still here. Select Done again.'],
    ['a thrown error counts as failed', new Error('disk full'), 'The Ossler could not save the voices. Your selections are still here. Select Done again.'],
    ['a locked session says why', 'locked', 'The Ossler is improving the transcript. You can edit it when this is done.'],
  ])('%s', async (_n, answer, message) => {
    const port = await assignAndDone(answer);
    expect(screen.getByTestId('voices-error').textContent).toBe(message);
    expect(port.calls.some((c) => c.op === 'setVoicePanel' && c.args[0] === false)).toBe(false);
    expect(screen.getByText('→ You')).toBeTruthy();
    const commit = port.calls.find((c) => c.op === 'commitVoicePanel');
    expect(commit?.args[0]).toEqual({ splits: [], assignments: [{ voiceId: 'diar-a', targetId: 'you' }] });
  });

  it('closes after a save that worked', async () => {
    const port = await assignAndDone('saved');
    expect(port.calls.some((c) => c.op === 'setVoicePanel' && c.args[0] === false)).toBe(true);
    expect(screen.queryByTestId('voices-error')).toBeNull();
  });

  it.each([
    ['failed', 'failed'],
    ['notSaved', 'failed'],
    ['locked', 'locked'],
    ['saved', 'saved'],
    ['nothing', 'saved'],
  ])('reads the commit answer %s as %s', (answer, want) => {
    expect(commitOutcome(answer)).toBe(want);
  });

  it('shows the intro counts and the older foot text without speaker turns', () => {
    render(<VoicesPanel port={fakePort({ sections, speakers, voicePanel: true, elapsed: 20 })} />);
    expect(screen.getByTestId('voices-intro').textContent).toBe(
      'The Ossler separated 1 unnamed voice. Listen to each voice, then assign it to a person. Assign voices to the same person to merge them. Nothing changes until you select Done.',
    );
    expect(screen.queryByText('Not one person')).toBeNull();
    expect(screen.getByText(/select Improve transcript first/)).toBeTruthy();
  });
});
