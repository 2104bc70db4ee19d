import { describe, expect, it } from 'vitest';
import { flush } from '../platform/testing/fakes';
import { PagedListStore, mergeById, type Page } from './paged-list';

interface Row {
  id: string;
  v?: number;
}

/** A loader over a fixed list of rows, recording each request; `hold` keeps answers back. */
function source(n: number) {
  const all = Array.from({ length: n }, (_, i) => ({ id: `r${i}` }));
  const calls: Array<{ after: string | null; limit: number }> = [];
  const held: Array<() => void> = [];
  let hold = false;
  const loader = (q: { after: string | null; limit: number }, signal: AbortSignal): Promise<Page<Row>> => {
    calls.push(q);
    const start = q.after ? Number(q.after) : 0;
    const items = all.slice(start, start + q.limit);
    const page = { items, next: start + q.limit < n ? String(start + q.limit) : null, total: n };
    return new Promise((resolve, reject) => {
      const go = () => (signal.aborted ? reject(Object.assign(new Error('aborted'), { name: 'AbortError' })) : resolve(page));
      if (hold) held.push(go);
      else go();
    });
  };
  return { loader, calls, held, setHold: (h: boolean) => (hold = h) };
}

describe('paged list store', () => {
  it('loads the first page and then the next ones with the cursor', async () => {
    const s = new PagedListStore<Row>();
    const src = source(70);
    await s.show('all', src.loader);
    await s.more();
    await s.more();
    await s.more(); // finished: nothing more is asked
    expect(src.calls).toEqual([{ after: null, limit: 30 }, { after: '30', limit: 30 }, { after: '60', limit: 30 }]);
    expect(s.get()).toMatchObject({ finished: true, total: 70, stale: false });
    expect(s.get().rows).toHaveLength(70);
  });

  it('does nothing for the held key, but loads it again after an error', async () => {
    const s = new PagedListStore<Row>();
    const src = source(5);
    await s.show('q', src.loader);
    await s.show('q', src.loader);
    expect(src.calls).toHaveLength(1);
    await s.show('q', async () => {
      throw new Error('never asked');
    });
    expect(src.calls).toHaveLength(1);
    const failing = new PagedListStore<Row>();
    await failing.show('q', () => Promise.reject(new Error('The Ossler could not read the vault.')));
    expect(failing.get().error).toBe('The Ossler could not read the vault.');
    await failing.show('q', src.loader);
    expect(failing.get()).toMatchObject({ error: null, rows: [{ id: 'r0' }, { id: 'r1' }, { id: 'r2' }, { id: 'r3' }, { id: 'r4' }] });
  });

  it('keeps old rows as stale while a new key loads, refuses more() then, and drops older answers', async () => {
    const s = new PagedListStore<Row>();
    const a = source(40);
    await s.show('a', a.loader);
    const b = source(3);
    b.setHold(true);
    const c = source(2);
    c.setHold(true);
    void s.show('b', b.loader);
    expect(s.get()).toMatchObject({ key: 'b', stale: true, loading: true });
    expect(s.get().rows).toHaveLength(30);
    await s.more();
    expect(a.calls).toHaveLength(1);
    void s.show('c', c.loader);
    c.held[0]();
    b.held[0](); // aborted by the newer show: rejects quietly
    await flush();
    expect(s.get()).toMatchObject({ key: 'c', stale: false, error: null, rows: [{ id: 'r0' }, { id: 'r1' }] });
  });

  it('refreshes as many rows as are held, in requests of at most 100', async () => {
    const s = new PagedListStore<Row>();
    const src = source(250);
    await s.show('all', src.loader);
    for (let i = 0; i < 6; i++) await s.more();
    expect(s.get().rows).toHaveLength(210);
    src.calls.length = 0;
    await s.refresh();
    expect(src.calls).toEqual([{ after: null, limit: 100 }, { after: '100', limit: 100 }, { after: '200', limit: 10 }]);
    expect(s.get().rows).toHaveLength(210);
    expect(s.get().finished).toBe(false);
  });

  it('merges rows by id, replacing in place', () => {
    expect(mergeById<Row>([{ id: 'a', v: 1 }, { id: 'b', v: 1 }], [{ id: 'b', v: 2 }, { id: 'c', v: 2 }])).toEqual([
      { id: 'a', v: 1 },
      { id: 'b', v: 2 },
      { id: 'c', v: 2 },
    ]);
  });
});
