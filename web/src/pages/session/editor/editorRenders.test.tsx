import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Entry, Speaker } from '../../../session/doc/types';
import { readArea } from './area';
import { flowMarkup, flowSnapshot } from './flow';
import { TranscriptEditor } from './TranscriptEditor';

vi.mock('./area', async (actual) => {
  const real = await actual<typeof import('./area')>();
  return { ...real, readArea: vi.fn(real.readArea) };
});
vi.mock('./flow', async (actual) => {
  const real = await actual<typeof import('./flow')>();
  return { ...real, flowSnapshot: vi.fn(real.flowSnapshot), flowMarkup: vi.fn(real.flowMarkup) };
});

const speakers: Speaker[] = [
  { id: 'you', name: 'You', seed: 1 },
  { id: 'sp-1', name: 'Ana', seed: 2 },
];
const lines: Entry[] = Array.from({ length: 150 }, (_, i) => ({ id: i + 1, speakerId: i % 2 ? 'sp-1' : 'you', at: i * 4, text: `line ${i}`, src: 'mic' }));

/** The editor as its section renders it: fresh callbacks at every render of the page. */
const editor = (entries: readonly Entry[], list: readonly Speaker[] = speakers) => (
  <TranscriptEditor entries={entries} speakers={list} onCommit={() => {}} timePlays={() => true} onTimeClick={() => {}} />
);

describe('the transcript editor at a render that changes nothing it shows', () => {
  afterEach(() => {
    cleanup();
    vi.clearAllMocks();
  });

  // The page renders with every state change of a meeting (levels several times a second,
  // the clock, partial lines). Building the section's text and reading the whole area back
  // cost more with every line: a render with the same lines, names and area does neither.
  it('neither builds the text again nor reads the whole area back', () => {
    const { rerender, getByTestId } = render(editor(lines));
    const area = getByTestId('transcript-editor');
    vi.clearAllMocks();
    for (let i = 0; i < 50; i++) rerender(editor(lines));
    expect(vi.mocked(flowSnapshot).mock.calls.length + vi.mocked(flowMarkup).mock.calls.length).toBe(0);
    expect(vi.mocked(readArea)).not.toHaveBeenCalled();
    expect(readArea(area).text.split('\n')).toHaveLength(150);
  });

  it.each([
    ['a new line', () => editor([...lines, { id: 999, speakerId: 'you', at: 700, text: 'one more', src: 'mic' }]), /You \(11:40\): one more$/],
    ['a renamed speaker', () => editor(lines, [speakers[0], { ...speakers[1], name: 'Bea' }]), /^Bea \(0:04\): line 1$/m],
  ])('shows %s at once', (_, next, shown) => {
    const { rerender, getByTestId } = render(editor(lines));
    rerender(next());
    expect(readArea(getByTestId('transcript-editor')).text).toMatch(shown);
  });

  it('writes the lines again when the area was changed but not committed', () => {
    const { rerender, getByTestId } = render(editor(lines));
    const area = getByTestId('transcript-editor');
    const before = readArea(area).text;
    area.lastChild!.textContent = ' changed';
    rerender(editor(lines));
    expect(readArea(area).text).toBe(before);
  });
});
