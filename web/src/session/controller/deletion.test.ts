import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deletionNotice, recordingGoneText } from './deletion';
import { harness, seed, settle, stored } from './testing/harness';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 0, 5, 9));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('deleting sessions from the list', () => {
  it('moves each session to the Trash through the vault and reports how many moved', async () => {
    const h = harness();
    seed(h, stored('2026-01-01-a-aaaa', 'A'), stored('2026-01-01-b-bbbb', 'B', ['s0']));
    const version = h.controller.st().listVersion;
    const out = await h.controller.deletion.deleteSessions(
      [
        { id: '2026-01-01-a-aaaa', title: 'A' },
        { id: '2026-01-01-b-bbbb', title: 'B' },
      ],
      'session',
    );
    expect(h.calls('vault_delete')).toEqual([
      { id: '2026-01-01-a-aaaa', what: 'session' },
      { id: '2026-01-01-b-bbbb', what: 'session' },
    ]);
    expect(out).toEqual({ deleted: ['2026-01-01-a-aaaa', '2026-01-01-b-bbbb'], failures: [] });
    expect(h.vault.sessions.size).toBe(0);
    expect(h.controller.st().listVersion).toBeGreaterThan(version);
    expect(deletionNotice(h.controller.st().deletion!)).toEqual(['Moved 2 sessions to the Trash.']);
  });

  it('lists a failure per item as a sentence and goes on with the others', async () => {
    const h = harness();
    seed(h, stored('2026-01-01-b-bbbb', 'B', ['s0']));
    const out = await h.controller.deletion.deleteSessions(
      [
        { id: '2026-01-01-gone-zzzz', title: '' },
        { id: '2026-01-01-b-bbbb', title: 'B' },
      ],
      'recording',
    );
    expect(out.deleted).toEqual(['2026-01-01-b-bbbb']);
    expect(out.failures).toEqual(['Could not delete “Meeting”: The session id is invalid.']);
    expect(h.vault.doc('2026-01-01-b-bbbb')?.recordingDeleted).toBe('2026-01-02T10:00:00.000Z');
    expect(deletionNotice(h.controller.st().deletion!)).toEqual(['Moved 1 recording to the Trash.', out.failures[0]]);
  });

  it('refuses a session whose save failed, without asking the vault', async () => {
    const h = harness();
    const id = '2026-01-01-a-aaaa';
    seed(h, stored(id, 'A'));
    expect(await h.controller.openSession(id)).toBe(true);
    h.vault.failWrites = 'disk is full';
    h.controller.setTitle('A changed');
    vi.advanceTimersByTime(3000);
    await settle(60);
    h.controller.closeSession();
    expect(h.controller.st().phase).toBe('home');
    expect(h.controller.deletion.blockFor(id)).toBe('The Ossler still works on this session. Try again when it is done.');
    const out = await h.controller.deletion.deleteSessions([{ id, title: 'A' }], 'session');
    expect(out.failures).toEqual(['Could not delete “A”: The Ossler still works on this session. Try again when it is done.']);
    expect(h.calls('vault_delete')).toEqual([]);
  });

  it.each([
    ['a live session', true, false, 'End the meeting “Standup” before you delete it.'],
    ['the held session from another page', false, false, 'Close this session before you delete it.'],
    ['the held session from its own page', false, true, null],
  ])('blocks %s', async (_n, live, ownPage, block) => {
    const h = harness();
    const id = '2026-01-01-standup-aaaa';
    seed(h, { ...stored(id, 'Standup'), phase: live ? 'live' : 'done' });
    await h.controller.openSession(id);
    expect(h.controller.deletion.blockFor(id, ownPage)).toBe(block);
  });
});

describe('deleting the held session', () => {
  it('deleting its recording keeps the session open and shows that the recording is gone', async () => {
    const h = harness();
    const id = '2026-01-01-a-aaaa';
    seed(h, stored(id, 'A', ['s0']));
    await h.controller.openSession(id);
    expect(h.controller.st().audioSections).toEqual(['s0']);
    expect(h.controller.recordingStored('s0')).toBe(true);
    const out = await h.controller.deletion.deleteHeld('recording');
    expect(out).toEqual({ deleted: [id], failures: [] });
    expect(h.calls('vault_delete')).toEqual([{ id, what: 'recording' }]);
    const s = h.controller.st();
    expect(s).toMatchObject({ phase: 'done', sessionId: id, audioSections: [] });
    expect(s.recordingDeleted).toBe('2026-01-02T10:00:00.000Z');
    expect(h.controller.recordingStored('s0')).toBe(false);
    expect(recordingGoneText(s.recordingDeleted!, 'en')).toBe('The recording was deleted on Jan 2, 2026.');
    expect(recordingGoneText('yesterday', 'en')).toBe('The recording was deleted on yesterday.');
  });

  it('a deleted session is never written back, even while its page still shows it', async () => {
    const h = harness();
    const id = '2026-01-01-a-aaaa';
    seed(h, stored(id, 'A'));
    await h.controller.openSession(id);
    const out = await h.controller.deletion.deleteHeld('session');
    expect(out.deleted).toEqual([id]);
    h.controller.setTitle('edited after');
    vi.advanceTimersByTime(20_000);
    await settle(60);
    expect(h.vault.sessions.has(id)).toBe(false);
    h.controller.closeSession();
    expect(h.controller.st().phase).toBe('home');
  });

  it('a vault failure keeps the session and lists the failure', async () => {
    const h = harness();
    const id = '2026-01-01-a-aaaa';
    seed(h, stored(id, 'A', ['s0']));
    await h.controller.openSession(id);
    h.vault.failDelete = 'the Trash is not available';
    const out = await h.controller.deletion.deleteHeld('recording');
    expect(out.failures).toEqual(['Could not delete “A”: The Trash is not available.']);
    expect(h.controller.st()).toMatchObject({ phase: 'done', sessionId: id, audioSections: ['s0'] });
  });

  it('offers to take the deletion back for a while, and brings the recording back into the open session', async () => {
    const h = harness();
    const id = '2026-01-01-a-aaaa';
    seed(h, stored(id, 'A', ['s0']));
    await h.controller.openSession(id);
    await h.controller.deletion.deleteHeld('recording');
    expect(h.controller.deletion.canUndo()).toBe(true);
    await h.controller.deletion.undo();
    expect(h.calls('vault_undelete')).toEqual([{ id }]);
    expect(h.controller.st()).toMatchObject({ phase: 'done', sessionId: id, audioSections: ['s0'], recordingDeleted: null });
    expect(deletionNotice(h.controller.st().deletion!)).toEqual(['The recording is back from the Trash.']);
    expect(h.controller.deletion.canUndo()).toBe(false);

    // Ten seconds later the offer is gone.
    await h.controller.deletion.deleteHeld('recording');
    vi.advanceTimersByTime(10_001);
    expect(h.controller.deletion.canUndo()).toBe(false);
    await h.controller.deletion.undo();
    expect(h.calls('vault_undelete')).toHaveLength(1);
  });

  it('a whole session taken back can be written again, and a refusal is listed', async () => {
    const h = harness();
    const id = '2026-01-01-a-aaaa';
    seed(h, stored(id, 'A'), stored('2026-01-01-b-bbbb', 'B'));
    await h.controller.deletion.deleteSessions([{ id, title: 'A' }, { id: '2026-01-01-b-bbbb', title: 'B' }], 'session');
    h.vault.trash.delete('2026-01-01-b-bbbb');
    await h.controller.deletion.undo();
    expect(h.vault.sessions.has(id)).toBe(true);
    expect(deletionNotice(h.controller.st().deletion!)).toEqual([
      'The session is back from the Trash.',
      'The Ossler could not take the deletion back: The deletion can no longer be undone here. The files are in the Trash.',
    ]);
    expect(await h.controller.openSession(id)).toBe(true);
    h.controller.setTitle('A again');
    vi.advanceTimersByTime(20_000);
    await settle(60);
    expect(h.vault.doc(id)?.title).toBe('A again');
  });

  it('asks first, naming the session, and does nothing on No', async () => {
    const h = harness();
    const id = '2026-01-01-a-aaaa';
    seed(h, stored(id, 'Budget', ['s0']));
    await h.controller.openSession(id);
    expect(h.controller.deletion.menu(id, true, true)).toEqual({
      options: [
        { what: 'recording', label: 'Delete recording' },
        { what: 'session', label: 'Delete session' },
      ],
    });
    expect(h.controller.deletion.menu(id, true, false)).toEqual({ block: 'Close this session before you delete it.' });
    h.dialogs.answer(false);
    expect(await h.controller.deletion.askAndDelete([{ id, title: ' Budget ' }], 'session', true)).toBeNull();
    expect(h.dialogs.asked[0].title).toBe('Delete “Budget”?');
    expect(h.calls('vault_delete')).toEqual([]);
  });
});
