import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SessionDoc } from '../../../session/doc/types';
import { entry } from '../../../session/testing/fixtures';
import type { FlowEdit, PageState } from '../../../session/controller/pagePort';
import { fakePort } from '../testing/fakePort';
import { voiceSession } from '../../../session/testing/voiceSession';
import { LineNameMenu } from './LineNameMenu';

afterEach(cleanup);

const held = voiceSession();

/** The held session with a line of the owner and Anna suggested for Voice 1. */
const session: SessionDoc = {
  ...held,
  sections: [{ ...held.sections[0], entries: [...held.sections[0].entries, entry(6, 'you', 55, 'see you', { src: 'mic' })] }],
  refinement: { ...held.refinement!, suggestions: { 'diar-m-b': { speakerId: 'sp-1', name: 'Anna' } } },
};

function open(entryId: number, over: Partial<PageState> = {}, doc: SessionDoc = session) {
  const port = fakePort({
    sessionId: doc.id,
    sections: doc.sections,
    speakers: doc.speakers,
    segments: doc.segments,
    elapsed: doc.elapsed,
    refinement: doc.refinement ?? null,
    audioSections: doc.audio,
    audioRanges: doc.audioRanges ?? {},
    ...over,
  });
  const close = vi.fn();
  render(<LineNameMenu port={port} sectionId="s0" entryId={entryId} close={close} />);
  return { port, close, calls: (op: string) => port.calls.filter((c) => c.op === op).map((c) => c.args) };
}

const menu = () => within(screen.getByTestId('line-name-menu'));
const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

describe('line-name menu', () => {
  it.each([
    // line, people in order, the main action, the other action, "Not one person"
    { line: 2, people: ['Anna Suggested', 'Me'], main: 'All lines of Voice 1', other: 'This line', split: true },
    { line: 5, people: ['Me'], main: 'This line', other: 'All lines of Anna', split: true },
    { line: 6, people: ['Anna'], main: 'This line', other: null, split: true },
  ])('offers the people and actions for line $line', ({ line, people, main, other, split }) => {
    open(line);
    const list = screen.getByRole('list', { name: 'Who said this?' });
    expect(within(list).getAllByRole('button').map((b) => b.textContent)).toEqual(people);
    expect(menu().getByRole('button', { name: main }).className).toContain('primary');
    if (other) expect(menu().getByRole('button', { name: other }).className).not.toContain('primary');
    else expect(menu().queryByRole('button', { name: /^All lines of/ })).toBeNull();
    expect(!!menu().queryByRole('button', { name: 'Not one person' })).toBe(split);
  });

  it('picks the suggested person at first and offers no split without speaker turns', () => {
    open(2, { refinement: { ...session.refinement!, turns: [] } });
    expect(screen.getByRole('button', { name: /^Anna/ }).getAttribute('aria-pressed')).toBe('true');
    expect(menu().queryByRole('button', { name: 'Not one person' })).toBeNull();
  });

  it('keeps a new name to 40 characters and needs a person before acting', () => {
    open(6);
    const field = screen.getByRole('textbox', { name: 'New person' }) as HTMLInputElement;
    expect(field.maxLength).toBe(40);
    expect((menu().getByRole('button', { name: 'This line' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '  ' } });
    expect((menu().getByRole('button', { name: 'This line' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('"This line" of a voice marks the whole line and opens the dialog for the person', () => {
    const { calls, close } = open(2);
    fireEvent.click(menu().getByRole('button', { name: 'This line' }));
    expect(calls('openSomeoneElse')).toEqual([
      [
        { sectionId: 's0', entryId: 2, words: [{ w: 'd', t: 5 }, { w: 'e', t: 5.4 }] },
        { speakerId: 'sp-1', name: 'Anna' },
      ],
    ]);
    expect(calls('applyFlow')).toEqual([]);
    expect(close).toHaveBeenCalled();
  });

  it.each([
    { name: 'a line of a person', line: 6, doc: session, person: 'Anna', speakerId: 'sp-1', newSpeakers: [] },
    { name: 'a new person', line: 6, doc: session, typed: 'Bert', speakerId: 'sp-new-0', newSpeakers: [{ ref: 'sp-new-0', name: 'Bert' }] },
    // Without a stored recording no comparison can be made: the line just takes the name.
    { name: 'a voice without a recording', line: 2, doc: { ...session, audio: [], audioRanges: {} }, person: 'Me', speakerId: 'you', newSpeakers: [] },
  ])('"This line" renames only the speaker of $name', ({ line, doc, person, typed, speakerId, newSpeakers }) => {
    const { calls, close } = open(line, {}, doc);
    if (person) fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${person}`) }));
    if (typed) fireEvent.change(screen.getByRole('textbox', { name: 'New person' }), { target: { value: typed } });
    fireEvent.click(menu().getByRole('button', { name: 'This line' }));
    expect(calls('openSomeoneElse')).toEqual([]);
    const [[sectionId, edit]] = calls('applyFlow') as [string, FlowEdit][];
    expect(sectionId).toBe('s0');
    expect(edit.newSpeakers).toEqual(newSpeakers);
    const moved = edit.items.filter((i) => !(i.same.speaker && i.same.at && i.same.text));
    expect(moved.map((i) => [i.id, i.speakerId, i.same.speaker])).toEqual([[line, speakerId, false]]);
    expect(close).toHaveBeenCalled();
  });

  it.each([
    { answer: 'saved', note: null, closed: true },
    { answer: 'locked', note: 'The Ossler is improving the transcript. You can edit it when this is done.', closed: false },
    { answer: 'failed', note: 'The Ossler could not save the change. Try again.', closed: false },
    { answer: new Error('disk full'), note: 'The Ossler could not save the change. Try again.', closed: false },
  ])('"All lines of" assigns the voice; answer $answer', async ({ answer, note, closed }) => {
    const { port, calls, close } = open(2);
    port.commitAnswer = answer;
    fireEvent.click(menu().getByRole('button', { name: 'All lines of Voice 1' }));
    await flush();
    expect(calls('commitVoicePanel')).toEqual([[{ splits: [], assignments: [{ voiceId: 'diar-m-b', targetId: 'sp-1' }] }]]);
    expect(close.mock.calls.length > 0).toBe(closed);
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(note);
  });

  it('"All lines of" a new person assigns the voice by name', async () => {
    const { calls } = open(2);
    fireEvent.change(screen.getByRole('textbox', { name: 'New person' }), { target: { value: ' Bert ' } });
    fireEvent.click(menu().getByRole('button', { name: 'All lines of Voice 1' }));
    await flush();
    expect(calls('commitVoicePanel')).toEqual([[{ splits: [], assignments: [{ voiceId: 'diar-m-b', name: 'Bert' }] }]]);
  });

  it('"Not one person" opens the voices panel splitting that voice', () => {
    const { calls, close } = open(2);
    fireEvent.click(menu().getByRole('button', { name: 'Not one person' }));
    expect(calls('setVoicePanel')).toEqual([[true, 'diar-m-b']]);
    expect(close).toHaveBeenCalled();
  });

  it.each([
    { name: 'a stored recording', audio: ['s0'], playable: true },
    { name: 'no stored recording', audio: [], playable: false },
  ])('lists the line first among the voice samples, playable with $name', ({ audio, playable }) => {
    open(2, { audioSections: audio });
    const items = within(screen.getByTestId('line-name-menu').querySelector('.sp-line-menu-samples') as HTMLElement).getAllByRole('listitem');
    expect(items[0].textContent).toContain('d e');
    expect(items.some((li) => li.textContent?.includes('a b c') && li.textContent.includes('f g h'))).toBe(false);
    expect(items.every((li) => !!within(li).queryByRole('button') === playable)).toBe(true);
  });
});
