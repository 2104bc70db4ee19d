import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { doc } from '../testing/fixtures';
import { FakeVault } from '../testing/fakeVault';
import { SaveQueue } from './queue';
import { useSaveState } from './useSaveQueue';

describe('useSaveState', () => {
  it('follows unsaved writes and failures and keeps one snapshot between changes', async () => {
    const vault = new FakeVault();
    const queue = new SaveQueue({ saveDoc: vault.saveDoc, saveAudio: vault.saveAudio });
    const { result } = renderHook(() => useSaveState(queue));
    const first = result.current;
    expect(first).toEqual({ unsaved: false, failures: [] });
    queue.observe(doc({ title: 'Board' }));
    let write: Promise<void> = Promise.resolve();
    act(() => {
      write = queue.save(doc().id);
    });
    expect(result.current.unsaved).toBe(true);
    await act(async () => {
      vault.docs[0].reject('disk full');
      await write.catch(() => undefined);
    });
    expect(result.current.failures).toEqual([{ id: doc().id, title: 'Board', error: 'Disk full.' }]);
    const held = result.current;
    queue.observe(doc({ title: 'Board' }));
    expect(result.current).toBe(held);
  });
});
