import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AskHost, CONFIRM_CHOICE } from './ask';
import { FindBar } from './FindBar';
import { AskHostView } from './QuestionDialog';
import { RichMarkdown } from './RichMarkdown';
import { SwitchRow } from './Settings';
import { EditableLine } from './EditableLine';
import { DefaultPortrait, Pebble } from './Pebble';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('question dialog', () => {
  it('gives the first focus to a danger choice and returns it on close', async () => {
    const host = new AskHost();
    render(
      <>
        <button>before</button>
        <AskHostView host={host} />
      </>,
    );
    screen.getByText('before').focus();
    let answer: Promise<boolean>;
    act(() => void (answer = host.confirm({ title: 'Delete “Standup”?', label: 'Delete session', tone: 'danger' })));
    expect(document.activeElement?.textContent).toBe('Delete session');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await act(async () => expect(await answer!).toBe(false));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(document.activeElement?.textContent).toBe('before');
  });

  it('shows the running choice, then the time-out text with Cancel enabled again', async () => {
    vi.useFakeTimers();
    const host = new AskHost();
    render(<AskHostView host={host} />);
    act(() => void host.held({ title: 'Move the vault?', label: 'Move', act: () => new Promise(() => {}) }));
    act(() => host.answer(CONFIRM_CHOICE));
    expect(screen.getByRole('button', { name: 'Move (in progress)' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveProperty('disabled', true);
    act(() => void vi.advanceTimersByTime(8000));
    expect(screen.getByRole('status').textContent).toBe(
      'No answer came in time. Tavelle can still complete the act. Select Cancel, then look at the page before you try again.',
    );
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveProperty('disabled', false);
  });
});

describe('rich markdown', () => {
  it('turns times into seek buttons only where the caller can seek', () => {
    const seek = vi.fn();
    render(<RichMarkdown text={'At [0:30] and [2:00:00]'} onSeek={seek} seeks={(s) => s < 3600} />);
    const btn = screen.getByRole('button', { name: '[0:30]' });
    expect(btn.getAttribute('title')).toBe('Jump to this moment in the recording');
    fireEvent.click(btn);
    expect(seek).toHaveBeenCalledWith(30);
    expect(screen.queryByRole('button', { name: '[2:00:00]' })).toBeNull();
  });

  it('renders markup in the text as text', () => {
    const { container } = render(<RichMarkdown text={'<b>x</b> **y**'} />);
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('strong')?.textContent).toBe('y');
  });
});

describe('switch row', () => {
  it('calls onChange with the opposite value unless disabled', () => {
    const change = vi.fn();
    const { rerender } = render(<SwitchRow checked onChange={change}>Auto</SwitchRow>);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto' }));
    expect(change).toHaveBeenCalledWith(false);
    rerender(<SwitchRow checked={false} onChange={change} disabled>Auto</SwitchRow>);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto' }));
    expect(change).toHaveBeenCalledTimes(1);
  });
});

describe('find bar', () => {
  it('opens with Ctrl+F, counts accent-free matches, steps with Enter and closes with Escape', async () => {
    vi.useFakeTimers();
    render(
      <>
        <button>elsewhere</button>
        <main data-find-area>
          <p>Café au lait</p>
          <p>Ein CAFE</p>
          <button>cafe button</button>
          <FindBar />
        </main>
      </>,
    );
    screen.getByText('elsewhere').focus();
    fireEvent.keyDown(document, { key: 'f', ctrlKey: true });
    const field = screen.getByRole('searchbox', { name: 'Find in page' });
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: 'cafe' } });
    expect(screen.getByRole('status').textContent).toBe('1 of 2');
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('status').textContent).toBe('2 of 2');
    fireEvent.keyDown(document, { key: 'F3', shiftKey: true });
    expect(screen.getByRole('status').textContent).toBe('1 of 2');
    fireEvent.change(field, { target: { value: 'café' } });
    expect(screen.getByRole('status').textContent).toBe('1 of 1');
    fireEvent.change(field, { target: { value: 'tea' } });
    expect(screen.getByRole('status').textContent).toBe('No results');
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('search')).toBeNull();
    expect(document.activeElement?.textContent).toBe('elsewhere');
  });

  it('searches again after the page changes', async () => {
    vi.useFakeTimers();
    const { container } = render(
      <main data-find-area>
        <p id="p">one match</p>
        <FindBar />
      </main>,
    );
    fireEvent.keyDown(document, { key: 'f', metaKey: true });
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'match' } });
    expect(screen.getByRole('status').textContent).toBe('1 of 1');
    await act(async () => {
      container.querySelector('#p')!.insertAdjacentHTML('afterend', '<p>another match</p>');
      await Promise.resolve();
      vi.advanceTimersByTime(150);
    });
    expect(screen.getByRole('status').textContent).toBe('1 of 2');
  });
});

describe('question dialog veil', () => {
  it('cancels on a veil click unless a choice runs, even after the time-out', () => {
    vi.useFakeTimers();
    const host = new AskHost();
    const { container } = render(<AskHostView host={host} />);
    act(() => void host.held({ title: 'Slow', label: 'Go', act: () => new Promise(() => {}) }));
    act(() => host.answer(CONFIRM_CHOICE));
    act(() => void vi.advanceTimersByTime(8000));
    const veil = () => container.ownerDocument.querySelector('.kit-veil')!;
    fireEvent.mouseDown(veil());
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    act(() => void host.confirm({ title: 'Idle', label: 'OK' }));
    fireEvent.mouseDown(veil());
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('editable line', () => {
  // The page draws again while a line is edited (a live meeting does every second), each time
  // with a new commit callback: leaving the field must still keep what was typed.
  it('keeps the text typed when the page draws again during the edit', () => {
    const saved: string[] = [];
    const view = (n: number) => <EditableLine text="Old line" canEdit onCommit={(t) => saved.push(`${n}:${t}`)} />;
    const { rerender } = render(view(1));
    const line = screen.getByRole('textbox');
    fireEvent.focus(line);
    line.textContent = 'New line';
    rerender(view(2));
    fireEvent.blur(line);
    expect(saved).toEqual(['2:New line']);
  });

  // A participant of a live share, or a summary written again, can change the line meanwhile.
  it.each([
    ['typed in', 'New line', ['New line'], 'New line'],
    ['left untouched', null, [], 'Their line'],
  ])('a line %s while its text changes from outside keeps what the field holds', (_n, typed, want, shown) => {
    const saved: string[] = [];
    const view = (text: string) => <EditableLine text={text} canEdit onCommit={(t) => saved.push(t)} />;
    const { rerender } = render(view('Old line'));
    const line = screen.getByRole('textbox');
    fireEvent.focus(line);
    // Typing changes the line's own text node, as a browser does.
    if (typed !== null) (line.firstChild as Text).data = typed;
    rerender(view('Their line'));
    expect(line.textContent).toBe(typed ?? 'Old line');
    fireEvent.blur(line);
    expect(saved).toEqual(want);
    rerender(view(want[0] ?? 'Their line'));
    expect(line.textContent).toBe(shown);
  });
});

describe('portraits with a photo', () => {
  it.each([
    ['a pebble', (photo: string) => <Pebble name="Ada Lovelace" seed={3} photo={photo} />],
    ['a tile', (photo: string) => <DefaultPortrait id="ada" seed={3} name="Ada Lovelace" photo={photo} />],
  ])('%s shows a new photo address after one that failed to load', (_what, make) => {
    const { container, rerender } = render(make('https://photos.example/ada-1.png'));
    const first = container.querySelector('img');
    expect(first?.getAttribute('src')).toBe('https://photos.example/ada-1.png');
    fireEvent.error(first!);
    expect(container.querySelector('img')).toBeNull();
    rerender(make('https://photos.example/ada-2.png'));
    expect(container.querySelector('img')?.getAttribute('src')).toBe('https://photos.example/ada-2.png');
  });
});
