import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { elementColor, momentOfHour } from './moments';
import { ThemeStore } from './store';

describe('moments', () => {
  it.each([
    [0, false, 'night'], [5, false, 'night'], [6, false, 'morning'], [10, false, 'morning'],
    [11, false, 'noon'], [15, false, 'noon'], [16, false, 'golden'], [18, false, 'golden'],
    [19, false, 'twilight'], [20, false, 'twilight'], [21, false, 'dusk'], [22, false, 'dusk'],
    [23, false, 'night'], [12, true, 'dusk'], [2, true, 'night'], [23, true, 'night'],
  ] as const)('hour %d (dark %s) is %s', (h, dark, want) => {
    expect(momentOfHour(h, dark)).toBe(want);
  });

  it.each([
    ['keynote', {}, 'var(--el-keynote)'],
    ['vote', { suffix: 'tint' as const }, 'var(--el-vote-tint)'],
    ['vote', { suffix: 'deep' as const, accent: 'plum' }, 'var(--accent-plum)'],
    ['custom_kind-2', {}, 'var(--el-custom_kind-2)'],
    // A kind from a vault file or the meeting service that carries CSS of its own.
    ['x, url(https://example.net/p)', {}, 'var(--el-none)'],
    ['x), url(https://example.net/p', { suffix: 'tint' as const }, 'var(--el-none-tint)'],
    ['a;b', { suffix: 'deep' as const }, 'var(--el-none-deep)'],
    ['', {}, 'var(--el-none)'],
  ])('element colour of %s', (kind, opts, want) => {
    expect(elementColor(kind, opts)).toBe(want);
  });
});

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
}

function fakeDark(matches: boolean) {
  const listeners: Array<() => void> = [];
  return {
    matches,
    addEventListener: (_t: string, l: () => void) => listeners.push(l),
    flip() {
      this.matches = !this.matches;
      listeners.forEach((l) => l());
    },
  };
}

describe('theme store', () => {
  it('stores a choice, clears it when chosen again and follows the dark preference while automatic', () => {
    const storage = memoryStorage();
    const root = document.createElement('html');
    const dark = fakeDark(false);
    const t = new ThemeStore({ storage, root, now: () => new Date(2024, 0, 1, 12), dark: dark as unknown as MediaQueryList });
    expect(t.store.get()).toEqual({ stored: null, current: 'noon' });
    t.choose('night');
    expect(storage.m.get('tavelle-theme')).toBe('night');
    expect(root.getAttribute('data-theme')).toBe('night');
    dark.flip(); // a chosen moment stays
    expect(t.store.get().current).toBe('night');
    t.choose('night');
    expect(storage.m.has('tavelle-theme')).toBe(false);
    expect(t.store.get()).toEqual({ stored: null, current: 'dusk' });
    dark.flip();
    expect(t.store.get().current).toBe('noon');
  });

  it('ignores a stored value that is no moment', () => {
    const t = new ThemeStore({ storage: memoryStorage({ 'tavelle-theme': 'blue' }), root: document.createElement('html'), now: () => new Date(2024, 0, 1, 7), dark: null });
    expect(t.store.get()).toEqual({ stored: null, current: 'morning' });
  });
});

describe('start-up theme script', () => {
  const script = readFileSync(join(__dirname, '../boot/theme.boot.js'), 'utf8');
  function run(stored: string | null, hour: number, dark: boolean, storageThrows = false, inWindow = true) {
    const attrs: Record<string, string> = {};
    const doc = { documentElement: { setAttribute: (k: string, v: string) => (attrs[k] = v) } };
    const storage = { getItem: () => { if (storageThrows) throw new Error('denied'); return stored; } };
    const RealDate = Date;
    const FakeDate = class extends RealDate { getHours() { return hour; } } as DateConstructor;
    const win = { matchMedia: () => ({ matches: dark }), webkit: inWindow ? { messageHandlers: { ossler: { postMessage() {} } } } : undefined };
    // eslint-disable-next-line no-new-func
    new Function('document', 'localStorage', 'window', 'Date', script)(doc, storage, win, FakeDate);
    return attrs['data-theme'] ?? null;
  }
  it.each([
    ['a stored moment', 'golden', 3, true, false, 'golden'],
    ['the hour', null, 9, false, false, 'morning'],
    ['dark at noon', null, 13, true, false, 'dusk'],
    ['dark at night', null, 1, true, false, 'night'],
    ['an invalid stored value', 'pink', 17, false, false, 'golden'],
    ['storage that throws', null, 22, false, true, 'dusk'],
  ])('%s', (_n, stored, hour, dark, throws, want) => {
    expect(run(stored, hour, dark, throws)).toBe(want);
  });
  it('reads no web storage in the browser view, whose values the program keeps', () => {
    expect(run('night', 9, false, false, false)).toBe('morning');
  });
});
