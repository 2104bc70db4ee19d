import { afterEach, describe, expect, it, vi } from 'vitest';
import { MachineProfileStore } from './machine';
import { normaliseOwnerName, OwnerNameStore, type AccountSource, type PairedAccount } from './owner';
import { percentage, sizeText } from './sizes';
import { SpeechModelStore, type SpeechModelCalls } from './speechModel';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

class ManualTimers {
  queue: { fn: () => void; ms: number; id: number }[] = [];
  private next = 1;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.queue.push({ fn, ms, id });
    return id;
  };
  clearTimeout = (h: unknown) => {
    this.queue = this.queue.filter((t) => t.id !== h);
  };
  fire(): void {
    const q = this.queue;
    this.queue = [];
    for (const t of q) t.fn();
  }
}

function modelCalls() {
  const answers: ReturnType<typeof deferred<Record<string, unknown>>>[] = [];
  const calls: SpeechModelCalls & { log: string[] } = {
    log: [],
    speechModelStatus: () => {
      calls.log.push('status');
      const d = deferred<Record<string, unknown>>();
      answers.push(d);
      return d.promise;
    },
    speechModelDownload: async () => {
      calls.log.push('download');
    },
    speechModelRemove: async () => {
      calls.log.push('remove');
      return { engineModel: null, installed: false, download: { running: false } };
    },
  };
  return { calls, answers };
}

describe('SpeechModelStore', () => {
  it('keeps the newer answer when an older one arrives late', async () => {
    const { calls, answers } = modelCalls();
    const store = new SpeechModelStore(calls, new ManualTimers());
    const slow = store.refresh();
    const fast = store.refresh();
    answers[1].resolve({ engineModel: 'b', installed: true, download: { running: false } });
    await fast;
    answers[0].resolve({ engineModel: 'a', installed: true, download: { running: false } });
    await slow;
    expect((store.get().status as { engineModel: string }).engineModel).toBe('b');
  });

  it.each([
    ['install finished', { engineModel: 'm', installed: false }, { engineModel: 'm', installed: true }, 1],
    ['model switched', { engineModel: 'a', installed: true }, { engineModel: 'b', installed: true }, 1],
    ['progress only', { engineModel: 'a', installed: true, download: { running: true, done: 1 } }, { engineModel: 'a', installed: true, download: { running: true, done: 2 } }, 0],
  ])('calls model-change listeners on %s', async (_name, first, second, calls) => {
    const { calls: bridge, answers } = modelCalls();
    const store = new SpeechModelStore(bridge, new ManualTimers());
    const changed = vi.fn();
    store.onModelChange(changed);
    const a = store.refresh();
    answers[0].resolve(first);
    await a;
    const b = store.refresh();
    answers[1].resolve(second);
    await b;
    expect(changed).toHaveBeenCalledTimes(calls);
  });

  it('polls every second while subscribed and a download runs, and stops with the last subscriber', async () => {
    const { calls, answers } = modelCalls();
    const timers = new ManualTimers();
    const store = new SpeechModelStore(calls, timers);
    const off = store.subscribe(() => undefined);
    expect(calls.log).toEqual(['status']);
    answers[0].resolve({ installed: false, download: { running: true } });
    await flush();
    expect(timers.queue.map((t) => t.ms)).toEqual([1000]);
    timers.fire();
    expect(calls.log).toEqual(['status', 'status']);
    answers[1].resolve({ installed: true, download: { running: false } });
    await flush();
    expect(timers.queue).toEqual([]);
    void store.refresh();
    answers[2].resolve({ installed: true, download: { running: true } });
    await flush();
    expect(timers.queue).toHaveLength(1);
    off();
    expect(timers.queue).toEqual([]);
  });

  it('shows a failed user request and clears it on the next one; a failed poll stays silent', async () => {
    const { calls, answers } = modelCalls();
    const store = new SpeechModelStore(calls, new ManualTimers());
    calls.speechModelDownload = () => Promise.reject(new Error('disk full'));
    await store.download();
    expect(store.get().error).toBe('disk full');
    const poll = store.refresh();
    answers[0].reject(new Error('offline'));
    await poll;
    expect(store.get().error).toBe('disk full');
    await store.remove();
    expect(store.get()).toEqual({ status: { engineModel: null, installed: false, download: { running: false } }, error: null });
  });

  it('download asks for the status after starting it', async () => {
    const { calls, answers } = modelCalls();
    const store = new SpeechModelStore(calls, new ManualTimers());
    const p = store.download();
    await flush();
    expect(calls.log).toEqual(['download', 'status']);
    answers[0].resolve({ installed: false, download: { running: true } });
    await p;
    expect(store.get().status).toEqual({ installed: false, download: { running: true } });
  });

  it('a started download whose status read fails shows no error and is read again until it answers', async () => {
    const { calls, answers } = modelCalls();
    const timers = new ManualTimers();
    const store = new SpeechModelStore(calls, timers);
    const off = store.subscribe(() => undefined);
    answers[0].resolve({ installed: false, download: { running: false } });
    await flush();
    const p = store.download();
    await flush();
    answers[1].reject(new Error('The Ossler did not answer.'));
    await p;
    expect(store.get().error).toBeNull();
    expect(timers.queue.map((t) => t.ms)).toEqual([1000]);
    timers.fire();
    answers[2].reject(new Error('The Ossler did not answer.'));
    await flush();
    expect(timers.queue.map((t) => t.ms)).toEqual([1000]);
    timers.fire();
    answers[3].resolve({ installed: false, download: { running: true, done: 5 } });
    await flush();
    expect(store.get()).toEqual({ status: { installed: false, download: { running: true, done: 5 } }, error: null });
    off();
  });
});

/** A machine profile store whose reads wait until the test answers them, and its model-change hook. */
function machineStore() {
  const reads: ReturnType<typeof deferred<Record<string, unknown> | null>>[] = [];
  let changed: () => void = () => undefined;
  const store = new MachineProfileStore(
    {
      machineProfile: () => {
        const d = deferred<Record<string, unknown> | null>();
        reads.push(d);
        return d.promise;
      },
    },
    (l) => {
      changed = l;
      return () => undefined;
    },
  );
  return { store, reads, fireChange: () => changed() };
}

describe('MachineProfileStore', () => {
  it('reads when a view appears and again on a model change, and drops answers after the view left', async () => {
    const { store, reads, fireChange } = machineStore();
    fireChange();
    expect(reads).toHaveLength(0);
    const off = store.subscribe(() => undefined);
    reads[0].resolve({ ramGb: 16 });
    await flush();
    expect(store.get()).toEqual({ ramGb: 16 });
    fireChange();
    expect(reads).toHaveLength(2);
    off();
    reads[1].resolve({ ramGb: 32 });
    await flush();
    expect(store.get()).toEqual({ ramGb: 16 });
  });

  it('shows an earlier read whose later one failed, but never an earlier read over a later answer', async () => {
    const { store, reads, fireChange } = machineStore();
    store.subscribe(() => undefined);
    fireChange();
    reads[1].reject(new Error('busy'));
    await flush();
    reads[0].resolve({ ramGb: 16 });
    await flush();
    expect(store.get()).toEqual({ ramGb: 16 });

    fireChange();
    fireChange();
    reads[3].resolve({ ramGb: 32 });
    await flush();
    reads[2].resolve({ ramGb: 8 });
    await flush();
    expect(store.get()).toEqual({ ramGb: 32 });
  });

  it('keeps the known profile when a read fails', async () => {
    let fail = false;
    const store = new MachineProfileStore({ machineProfile: async () => (fail ? Promise.reject(new Error('x')) : { chip: 'c' }) });
    store.subscribe(() => undefined);
    await flush();
    fail = true;
    await store.refresh();
    expect(store.get()).toEqual({ chip: 'c' });
  });
});

class Pairing implements AccountSource {
  account: PairedAccount | null = null;
  private listeners = new Set<() => void>();
  get = () => this.account;
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  set(a: PairedAccount | null) {
    this.account = a;
    for (const l of this.listeners) l();
  }
}

describe('OwnerNameStore', () => {
  it.each([
    ['stored name wins', '  Ada   Lovelace ', { name: 'Ada L', email: 'A@X.org ' }, { name: 'Ada Lovelace', email: 'a@x.org' }],
    ['spaces only fall back to the account', '   ', { name: 'Grace Hopper', email: 'g@x.org' }, { name: 'Grace Hopper', email: 'g@x.org' }],
    ['account name equal to the e-mail is no name', '', { name: 'g@x.org', email: 'G@x.org' }, { name: '', email: 'g@x.org' }],
    ['not paired', 'Linus', null, { name: 'Linus', email: '' }],
    ['long name cut to 80', 'x'.repeat(100), null, { name: 'x'.repeat(80), email: '' }],
  ])('identity: %s', async (_name, stored, account, identity) => {
    const pairing = new Pairing();
    pairing.account = account;
    const store = new OwnerNameStore({ ownerNameGet: async () => stored, ownerNameSet: async () => undefined }, pairing);
    store.subscribe(() => undefined);
    await flush();
    expect(store.identity()).toEqual(identity);
  });

  it('reads the stored name once, follows the pairing and notifies only on change', async () => {
    const pairing = new Pairing();
    const get = vi.fn(async () => 'Ada');
    const store = new OwnerNameStore({ ownerNameGet: get, ownerNameSet: async () => undefined }, pairing);
    const seen = vi.fn();
    store.subscribe(seen);
    store.subscribe(() => undefined);
    await flush();
    expect(get).toHaveBeenCalledTimes(1);
    expect(seen).toHaveBeenCalledTimes(1);
    pairing.set({ name: 'Someone', email: 'ada@x.org' });
    expect(store.identity()).toEqual({ name: 'Ada', email: 'ada@x.org' });
    expect(seen).toHaveBeenCalledTimes(2);
    pairing.set({ name: 'Someone else', email: 'ada@x.org' });
    expect(seen).toHaveBeenCalledTimes(2);
  });

  it('writes the normalised name and applies it; a failed write changes nothing', async () => {
    const set = vi.fn(async (_n: string) => undefined);
    const store = new OwnerNameStore({ ownerNameGet: async () => '', ownerNameSet: set });
    store.subscribe(() => undefined);
    await store.setName('  Ada \n Lovelace ');
    expect(set).toHaveBeenCalledWith('Ada Lovelace');
    expect(store.storedName()).toBe('Ada Lovelace');
    set.mockRejectedValueOnce(new Error('no'));
    await expect(store.setName('Bob')).rejects.toThrow('no');
    expect(store.identity().name).toBe('Ada Lovelace');
  });

  it('a name set before the first read answers is not overwritten by it', async () => {
    const first = deferred<string>();
    const store = new OwnerNameStore({ ownerNameGet: () => first.promise, ownerNameSet: async () => undefined });
    store.subscribe(() => undefined);
    await store.setName('New');
    first.resolve('Old');
    await flush();
    expect(store.storedName()).toBe('New');
  });

  it('a name whose write failed before the first read answers leaves the stored name to that read', async () => {
    const first = deferred<string>();
    const store = new OwnerNameStore({
      ownerNameGet: () => first.promise,
      ownerNameSet: async () => {
        throw new Error('disk full');
      },
    });
    store.subscribe(() => undefined);
    await expect(store.setName('New')).rejects.toThrow('disk full');
    first.resolve('Old');
    await flush();
    expect(store.storedName()).toBe('Old');
    expect(store.identity().name).toBe('Old');
  });

  it('of two names in flight, the later one stays even when the earlier answers last', async () => {
    const answers = new Map<string, ReturnType<typeof deferred<void>>>();
    const store = new OwnerNameStore({
      ownerNameGet: async () => '',
      ownerNameSet: (n) => {
        const d = deferred<void>();
        answers.set(n, d);
        return d.promise;
      },
    });
    store.subscribe(() => undefined);
    await flush();
    const earlier = store.setName('Ada');
    const later = store.setName('Ada Lovelace');
    await flush();
    // The later name is sent once the earlier one has its answer.
    expect([...answers.keys()]).toEqual(['Ada']);
    answers.get('Ada')!.resolve();
    await earlier;
    await flush();
    answers.get('Ada Lovelace')!.resolve();
    await later;
    expect(store.storedName()).toBe('Ada Lovelace');
  });

  // The program runs each write as a task of its own, in no set order: the one it finishes
  // last is the name it keeps.
  it('of two names in flight, the later one is what the program keeps, whichever write it finishes first', async () => {
    let kept = '';
    const waiting: Array<() => void> = [];
    const store = new OwnerNameStore({
      ownerNameGet: async () => kept,
      ownerNameSet: (n) =>
        new Promise<void>((done) =>
          waiting.push(() => {
            kept = n;
            done();
          }),
        ),
    });
    store.subscribe(() => undefined);
    await flush();
    const writes = [store.setName('Ada'), store.setName('Ada Lovelace')];
    for (;;) {
      await flush();
      if (waiting.length === 0) break;
      for (const finish of waiting.splice(0).reverse()) finish();
    }
    await Promise.all(writes);
    expect(kept).toBe('Ada Lovelace');
    expect(store.storedName()).toBe('Ada Lovelace');
  });

  it('normalises names', () => {
    expect(normaliseOwnerName('\t a  b \n')).toBe('a b');
    expect(normaliseOwnerName(null)).toBe('');
  });
});

describe('size and percentage texts', () => {
  afterEach(() => document.documentElement.setAttribute('lang', 'en'));
  it.each([
    ['en', 1_600_000_000, '1.6 GB'],
    ['en', 1_000_000_000, '1.0 GB'],
    ['en', 999_999_999, '1000 MB'],
    ['en', 400_000, '1 MB'],
    ['en', 0, '1 MB'],
    ['en', 42_400_000, '42 MB'],
    // German numbers: a decimal comma, and no grouping of megabytes.
    ['de', 2_313_732_064, '2,3 GB'],
    ['de-x-sie', 1_000_000_000, '1,0 GB'],
    ['de', 999_999_999, '1000 MB'],
  ])('%s: sizeText(%d) = %s', (lang, bytes, text) => {
    document.documentElement.setAttribute('lang', lang);
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [5, 10, 50],
    [2, 3, 66],
    [11, 10, 100],
    [-1, 10, 0],
    [5, 0, 0],
  ])('percentage(%d, %d) = %d', (done, total, pct) => {
    expect(percentage(done, total)).toBe(pct);
  });
});
