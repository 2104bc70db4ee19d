import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakePort } from './testing/fakePort';
import { TitleControl } from './HeadControls';

afterEach(cleanup);

/**
 * Opens the title field of the session "Meeting", types `typed` into it (when given) and lets the
 * meeting's own title change to "Weekly sync" meanwhile.
 */
function titleChangedWhileRenaming(typed?: string) {
  const port = fakePort({ title: 'Meeting' });
  render(<TitleControl port={port} />);
  fireEvent.click(screen.getByTestId('session-title'));
  const field = screen.getByTestId('title-field') as HTMLInputElement;
  fireEvent.focus(field);
  if (typed !== undefined) fireEvent.change(field, { target: { value: typed } });
  act(() => port.store.set({ ...port.store.get(), title: 'Weekly sync' }));
  return port;
}

describe('the session title', () => {
  // The meeting's own title can land while the person renames the session (an attach that
  // connects, a session read again).
  it.each([
    ['leaving the field', (f: HTMLElement) => fireEvent.blur(f)],
    ['Enter', (f: HTMLElement) => fireEvent.keyDown(f, { key: 'Enter' })],
  ])('keeps what was typed when the title changes meanwhile: %s', (_n, leave) => {
    const port = titleChangedWhileRenaming('Budget review');
    leave(screen.getByTestId('title-field'));
    expect(port.calls.filter((c) => c.op === 'setTitle').map((c) => c.args)).toEqual([['Budget review']]);
    expect(screen.queryByTestId('title-field')).toBeNull();
  });

  it('a field left untouched saves nothing over a title that changed meanwhile', () => {
    const port = titleChangedWhileRenaming();
    fireEvent.blur(screen.getByTestId('title-field'));
    expect(port.calls.filter((c) => c.op === 'setTitle')).toEqual([]);
    expect(screen.getByTestId('session-title').textContent).toBe('Weekly sync');
  });

  it('Escape puts back the title it started from and saves nothing', () => {
    const port = titleChangedWhileRenaming('Budget review');
    fireEvent.keyDown(screen.getByTestId('title-field'), { key: 'Escape' });
    expect(port.calls.filter((c) => c.op === 'setTitle')).toEqual([]);
    expect(screen.getByTestId('session-title').textContent).toBe('Weekly sync');
  });
});
