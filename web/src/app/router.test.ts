import { describe, expect, it } from 'vitest';
import { entryIndex, HashRouter, type HistoryLike } from './router';

/** A browser history: a list of entries with states, stepping without events. */
class FakeHistory implements HistoryLike {
  list: Array<{ state: unknown; url: string }> = [{ state: null, url: '#/' }];
  at = 0;
  calls: string[] = [];
  get state() {
    return this.list[this.at].state;
  }
  get hash() {
    return this.list[this.at].url;
  }
  pushState(state: unknown, _u: string, url: string) {
    this.calls.push(`push ${url}`);
    this.list.splice(this.at + 1, this.list.length, { state, url });
    this.at += 1;
  }
  replaceState(state: unknown, _u: string, url: string) {
    this.calls.push(`replace ${url}`);
    this.list[this.at] = { state, url };
  }
  back() {
    this.calls.push('back');
    this.at = Math.max(0, this.at - 1);
  }
  forward() {
    this.calls.push('forward');
    this.at = Math.min(this.list.length - 1, this.at + 1);
  }
  /** The user edits the address: a new entry without state. */
  typed(url: string) {
    this.list.splice(this.at + 1, this.list.length, { state: null, url });
    this.at += 1;
  }
}

function started(hash = '#/') {
  const h = new FakeHistory();
  const r = new HashRouter(h);
  r.start(hash);
  return { h, r };
}

describe('history mirror', () => {
  it('takes over the first entry as index 0', () => {
    const { h, r } = started('#/sessions');
    expect(h.list).toEqual([{ state: { ossler: 0 }, url: '#/sessions' }]);
    expect(r.snapshot()).toMatchObject({ entries: ['#/sessions'], index: 0 });
  });

  it('pushes differing routes, skips equal ones, drops the entries after the current one', () => {
    const { h, r } = started();
    r.show('#/sessions', false);
    r.show('#/sessions', false);
    r.show('#/settings/account', false);
    expect(h.list.map((e) => e.url)).toEqual(['#/', '#/sessions', '#/settings/account']);
    h.back();
    h.back();
    r.popped(h.state, h.hash);
    r.show('#/', false);
    r.show('#/new', false);
    expect(h.list.map((e) => e.url)).toEqual(['#/', '#/new']);
    expect(h.list[1].state).toEqual({ ossler: 1 });
  });

  it('replaces instead of pushing when asked, once', () => {
    const { h, r } = started();
    r.show('#/session/a', false);
    r.replaceNext();
    r.show('#/session/a', false);
    r.show('#/sessions', false);
    r.show('#/', false);
    expect(h.list.map((e) => e.url)).toEqual(['#/', '#/sessions', '#/']);
  });

  it('after a step, keeps the entry while an open is pending and corrects it afterwards', () => {
    const { h, r } = started();
    r.show('#/session/a', false);
    r.show('#/sessions', false);
    h.back();
    r.popped(h.state, h.hash);
    r.show('#/sessions', true);
    expect(h.calls.filter((c) => c.startsWith('replace')).length).toBe(1);
    // The stored session opened in the reading view under the same route: nothing to correct.
    r.show('#/session/a', false);
    expect(h.list.map((e) => e.url)).toEqual(['#/', '#/session/a', '#/sessions']);
    expect(h.at).toBe(1);
    // The next show is a normal push again.
    r.show('#/settings/account', false);
    expect(h.list.map((e) => e.url)).toEqual(['#/', '#/session/a', '#/settings/account']);
  });

  it('after a step that leads nowhere, the entry is replaced by the page shown', () => {
    const { h, r } = started();
    r.show('#/new', false);
    r.show('#/sessions', false);
    h.back();
    r.popped(h.state, h.hash);
    r.show('#/', false);
    expect(h.list.map((e) => e.url)).toEqual(['#/', '#/', '#/sessions']);
    expect(h.at).toBe(1);
  });

  it('adopts an entry it did not make as a new entry after the current one', () => {
    const { h, r } = started();
    r.show('#/sessions', false);
    h.typed('#/settings/agents');
    r.popped(h.state, h.hash);
    expect(h.list[2]).toEqual({ state: { ossler: 2 }, url: '#/settings/agents' });
    expect(r.snapshot()).toMatchObject({ entries: ['#/', '#/sessions', '#/settings/agents'], index: 2 });
    r.show('#/settings/agents', false);
    expect(h.list.length).toBe(3);
  });

  it('steps back only when the previous entry is the wanted route', () => {
    const { h, r } = started();
    r.show('#/sessions', false);
    r.show('#/settings/account', false);
    expect(r.backTo('#/')).toBe(false);
    expect(r.backTo('#/sessions')).toBe(true);
    expect(h.calls.at(-1)).toBe('back');
  });

  it.each([
    [{ ossler: 3 }, 3],
    [{ ossler: 0 }, 0],
    [{ ossler: -1 }, null],
    [{ ossler: 1.5 }, null],
    [{ ossler: '2' }, null],
    [{ other: 1 }, null],
    [null, null],
    ['x', null],
  ])('reads the index of %o as %o', (state, want) => {
    expect(entryIndex(state)).toBe(want);
  });
});
