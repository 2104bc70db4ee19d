import { describe, expect, it } from 'vitest';
import { flush } from '../platform/testing/fakes';
import { ACT_TIMEOUT_MS, AskHost, CONFIRM_CHOICE, type AskTimers } from './ask';

class ManualTimers implements AskTimers {
  pending: Array<{ fn: () => void; ms: number; live: boolean }> = [];
  setTimeout(fn: () => void, ms: number) {
    const t = { fn, ms, live: true };
    this.pending.push(t);
    return t;
  }
  clearTimeout(h: unknown) {
    (h as { live: boolean }).live = false;
  }
  fire() {
    for (const t of this.pending.splice(0)) if (t.live) t.fn();
  }
}

const q = (title: string, tone: 'danger' | 'primary' = 'primary') => ({ title, label: 'OK', tone });

describe('question queue', () => {
  it('serves two confirm questions one after the other', async () => {
    const host = new AskHost();
    const a = host.confirm(q('first'));
    const b = host.confirm(q('second'));
    expect(host.store.get()?.title).toBe('first');
    host.answer(CONFIRM_CHOICE);
    await expect(a).resolves.toBe(true);
    expect(host.store.get()?.title).toBe('second');
    host.answer(null);
    await expect(b).resolves.toBe(false);
    expect(host.store.get()).toBeNull();
  });

  it('drops a waiting question whose signal fires and answers no', async () => {
    const host = new AskHost();
    const first = host.confirm(q('first'));
    const ctl = new AbortController();
    const waiting = host.confirm({ ...q('waiting'), signal: ctl.signal });
    const third = host.choose({ title: 'third', options: [{ choice: 'x', label: 'X' }] });
    ctl.abort();
    await expect(waiting).resolves.toBe(false);
    host.answer(CONFIRM_CHOICE);
    await first;
    expect(host.store.get()?.title).toBe('third');
    host.answer('x');
    await expect(third).resolves.toBe('x');
  });

  it.each([
    ['an aborted signal closes the open question as no', true],
    ['a signal aborted before asking answers no at once', false],
  ])('%s', async (_n, openFirst) => {
    const host = new AskHost();
    const ctl = new AbortController();
    if (!openFirst) ctl.abort();
    const p = host.confirm({ ...q('x'), signal: ctl.signal });
    if (openFirst) {
      expect(host.store.get()?.title).toBe('x');
      ctl.abort();
    }
    await expect(p).resolves.toBe(false);
    expect(host.store.get()).toBeNull();
  });

  it('lets a new confirm close an idle held question, but not a busy one', async () => {
    const host = new AskHost(new ManualTimers());
    const idle = host.held({ ...q('held'), act: () => null });
    const c = host.confirm(q('confirm'));
    await expect(idle).resolves.toBe(false);
    expect(host.store.get()?.title).toBe('confirm');
    host.answer(null);
    await c;

    let finish: (v: string | null) => void = () => {};
    const busy = host.held({ ...q('busy'), act: () => new Promise((r) => (finish = r)) });
    host.answer(CONFIRM_CHOICE);
    const later = host.confirm(q('later'));
    expect(host.store.get()?.title).toBe('busy');
    finish(null);
    await expect(busy).resolves.toBe(true);
    expect(host.store.get()?.title).toBe('later');
    host.answer(CONFIRM_CHOICE);
    await expect(later).resolves.toBe(true);
  });
});

describe('held questions', () => {
  it.each([
    ['an error text', async () => 'The folder is read-only.', 'The folder is read-only.'],
    ['a thrown error', async () => { throw new Error('Disk full.'); }, 'Disk full.'],
  ])('keep the dialog open with %s', async (_n, act, text) => {
    const host = new AskHost(new ManualTimers());
    const p = host.held({ ...q('Move?'), act });
    host.answer(CONFIRM_CHOICE);
    await flush();
    expect(host.store.get()).toMatchObject({ title: 'Move?', running: null, error: text });
    const later = host.confirm(q('later'));
    expect(host.store.get()?.title).toBe('Move?'); // the error holds the queue
    host.answer(null);
    await expect(p).resolves.toBe(false);
    expect(host.store.get()?.title).toBe('later');
    host.answer(null);
    await later;
  });

  it('retries after an error and closes when the act answers nothing', async () => {
    const host = new AskHost(new ManualTimers());
    let n = 0;
    const p = host.held({ ...q('Try'), act: async () => (++n === 1 ? 'failed once' : undefined) });
    host.answer(CONFIRM_CHOICE);
    await flush();
    expect(host.store.get()?.error).toBe('failed once');
    host.answer(CONFIRM_CHOICE);
    await expect(p).resolves.toBe(true);
    expect(n).toBe(2);
  });

  it('refuses Cancel and veil clicks while the act runs, until the time-out', async () => {
    const timers = new ManualTimers();
    const host = new AskHost(timers);
    let signal: AbortSignal | null = null;
    const p = host.held({ ...q('Slow'), act: (s) => ((signal = s), new Promise(() => {})) });
    host.answer(CONFIRM_CHOICE);
    expect(host.store.get()).toMatchObject({ running: CONFIRM_CHOICE, timedOut: false });
    host.cancel();
    host.veilClick();
    expect(host.store.get()?.title).toBe('Slow');
    expect(timers.pending[0].ms).toBe(ACT_TIMEOUT_MS);
    timers.fire();
    expect(host.store.get()?.timedOut).toBe(true);
    host.veilClick(); // still running: the veil does not cancel
    expect(host.store.get()?.title).toBe('Slow');
    host.cancel();
    await expect(p).resolves.toBe(false);
    expect(signal!.aborted).toBe(true);
  });

  it('answers no to every question when the user leaves their page, but lets a running act end', async () => {
    const host = new AskHost(new ManualTimers());
    const open = host.confirm(q('delete this?', 'danger'));
    const waiting = host.choose({ title: 'which?', options: [{ choice: 'a', label: 'A' }] });
    host.leftPage();
    await expect(open).resolves.toBe(false);
    await expect(waiting).resolves.toBeNull();
    expect(host.store.get()).toBeNull();

    let finish: (v: null) => void = () => {};
    const held = host.held({ ...q('removing'), act: () => new Promise((r) => (finish = r)) });
    host.answer(CONFIRM_CHOICE);
    host.leftPage();
    expect(host.store.get()?.running).toBe(CONFIRM_CHOICE);
    finish(null);
    await expect(held).resolves.toBe(true);
    expect(host.store.get()).toBeNull();
  });

  it('aborts a running act when the page is left', async () => {
    const host = new AskHost(new ManualTimers());
    let signal: AbortSignal | null = null;
    void host.held({ ...q('x'), act: (s) => ((signal = s), new Promise(() => {})) });
    host.answer(CONFIRM_CHOICE);
    host.pageHidden();
    expect(signal!.aborted).toBe(true);
    expect(host.store.get()?.running).toBeNull();
  });
});
