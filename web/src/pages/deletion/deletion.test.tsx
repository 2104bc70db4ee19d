import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppContext, type AppServices } from '../../app/context';
import { AppNavigation } from '../../app/navigation';
import { harness, seed, settle, stored, type Harness } from '../../session/controller/testing/harness';
import { DeleteMenuPart, DeletionNoticePart, RecordingDeletedNotePart } from './DeletionParts';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function mount(h: Harness, node: React.ReactNode) {
  const c = h.controller;
  const s = { controller: c, navigation: new AppNavigation(c, null, '#/'), parts: {} } as unknown as AppServices;
  return render(
    <AppContext.Provider value={s}>
      <DeletionNoticePart controller={c} />
      <RecordingDeletedNotePart controller={c} />
      {node}
    </AppContext.Provider>,
  );
}

const A = '2026-01-01-a-aaaa';
const B = '2026-01-01-b-bbbb';

/** Opens the "more" menu of a session and answers the items it offers, or its note. */
function openMenu(title: string): { items: string[]; note: string | null } {
  fireEvent.click(screen.getByRole('button', { name: `More actions for “${title}”` }));
  const list = screen.getByRole('menu');
  return {
    items: screen.queryAllByRole('menuitem').map((b) => b.textContent ?? ''),
    note: list.querySelector('.kit-menu-note')?.textContent ?? null,
  };
}

describe('the delete menu', () => {
  it.each([
    ['a row with a recording', B, 'B', true, false, ['Delete recording', 'Delete session'], null],
    ['a row without one', A, 'A', false, false, ['Delete session'], null],
    ['the held session from the list', A, 'A', false, true, [], 'Close this session before you delete it.'],
  ])('%s', async (_n, id, title, hasRecording, holdIt, items, note) => {
    const h = harness();
    seed(h, stored(A, 'A'), stored(B, 'B', ['s0']));
    if (holdIt) await h.controller.openSession(A);
    await settle();
    mount(h, <DeleteMenuPart id={id} title={title} hasRecording={hasRecording} controller={h.controller} onDeleted={() => {}} />);
    expect(openMenu(title)).toEqual({ items, note });
  });

  it('deleting the recording from the held page reaches the vault, keeps the page and shows the note and the notice', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.UTC(2026, 0, 5, 9));
    const h = harness();
    seed(h, stored(A, 'A', ['s0']));
    await h.controller.openSession(A);
    h.controller.setSessionPageShown(true);
    const deleted = vi.fn();
    mount(h, <DeleteMenuPart id={A} title="A" controller={h.controller} onDeleted={deleted} />);
    expect(openMenu('A').items).toEqual(['Delete recording', 'Delete session']);
    h.dialogs.answer(true);
    await act(async () => {
      fireEvent.click(screen.getByRole('menuitem', { name: 'Delete recording' }));
      await settle(80);
    });
    expect(h.dialogs.asked.map((q) => q.title)).toEqual(['Delete the recording of “A”?']);
    expect(h.calls('vault_delete')).toEqual([{ id: A, what: 'recording' }]);
    expect(h.vault.sessions.get(A)?.audio.size).toBe(0);
    expect(deleted).toHaveBeenCalledWith('recording');
    expect(h.controller.st()).toMatchObject({ phase: 'done', sessionId: A, audioSections: [] });
    const notice = screen.getByTestId('deletion-notice');
    expect(notice.textContent).toContain('Moved 1 recording to the Trash.');
    expect(document.activeElement).toBe(notice);
    expect(screen.getByTestId('recording-deleted').textContent).toBe('The recording was deleted on Jan 2, 2026.');
    // Only the session is left to delete.
    expect(openMenu('A').items).toEqual(['Delete session']);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByTestId('deletion-notice')).toBeNull();
  });

  it('a No keeps everything; a vault failure is listed and nothing counts as deleted', async () => {
    const h = harness();
    seed(h, stored(B, 'B', ['s0']));
    await settle();
    const deleted = vi.fn();
    mount(h, <DeleteMenuPart id={B} title="B" hasRecording controller={h.controller} onDeleted={deleted} />);
    openMenu('B');
    h.dialogs.answer(false);
    await act(async () => {
      fireEvent.click(screen.getByRole('menuitem', { name: 'Delete session' }));
      await settle(40);
    });
    expect(h.calls('vault_delete')).toEqual([]);
    h.vault.failDelete = 'The Trash is not available.';
    openMenu('B');
    h.dialogs.answer(true);
    await act(async () => {
      fireEvent.click(screen.getByRole('menuitem', { name: 'Delete session' }));
      await settle(40);
    });
    expect(h.calls('vault_delete')).toEqual([{ id: B, what: 'session' }]);
    expect(h.vault.sessions.has(B)).toBe(true);
    expect(deleted).not.toHaveBeenCalled();
    expect(screen.getByTestId('deletion-notice').textContent).toBe('Could not delete “B”: The Trash is not available.Close');
  });
});
