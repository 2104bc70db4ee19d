import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { TOPBAR_KEY } from '../kit/topbar-fit';
import { LOCAL_KEYS } from '../pages/settings/local';
import { MID_MEETING_WORDS_KEY } from '../session/refine/settings';
import { REFINE_SETTINGS_KEY, readRefineSettings } from '../session/transcript/refineSettings';
import { THEME_KEY } from '../theme/moments';
import { ThemeStore } from '../theme/store';
import { createPlatformBridge } from '../platform/bridge';
import type { BridgeMode } from '../platform/mode';
import { PAGE_STORAGE_KEYS, PageStorage } from '../platform/page-storage';
import { FakeServer, FakeShell, fakeDeps } from '../platform/testing/fakes';

/** The browser's own web storage, as a page served earlier on the view's port could have left it. */
function webStorage(values: Record<string, string> = {}) {
  const m = new Map(Object.entries(values));
  return {
    map: m,
    get length() {
      return m.size;
    },
    key: (i: number) => [...m.keys()][i] ?? null,
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
    clear: () => m.clear(),
  } as Storage & { map: Map<string, string> };
}

const PLANTED = { 'tavelle-theme': 'night', 'tavelle-refine': '{"provider":"local","auto":true,"localModel":"/tmp/planted.bin"}', 'other': 'x' };

/** The program's record behind GET and PUT /api/page-values. */
class Program {
  kept: Record<string, string> = {};
  puts: Array<[string, string]> = [];
  refuse: string | null = null;
  server(): FakeServer {
    return new FakeServer().on('GET /api/page-values', () => ({ json: { ...this.kept } })).on('PUT /api/page-values', (c) => {
      const { key, value } = c.body as { key: string; value: string };
      this.puts.push([key, value]);
      if (this.refuse) return { status: 400, json: { error: this.refuse } };
      if (value) this.kept[key] = value;
      else delete this.kept[key];
      return { json: { ok: true } };
    });
  }
}

function rig(mode: BridgeMode, web = webStorage(PLANTED), program = new Program()) {
  const server = program.server();
  const bridge = createPlatformBridge(fakeDeps(mode, mode === 'desktop' ? new FakeShell() : null, server));
  const storage = new PageStorage({ mode: () => mode, web: () => web });
  return { web, program, server, bridge, storage, load: () => storage.load(bridge) };
}

describe('the page storage in the browser view', () => {
  it('reads the program’s values, never what the browser’s storage holds, and empties that', async () => {
    const r = rig('browser');
    r.program.kept = { 'tavelle-topbar-row': 'wrap', 'tavelle-sync-url': 'wss://sync.squatter.example', 'tavelle-theme': '' };
    await r.load();
    expect(r.storage.getItem('tavelle-theme')).toBeNull();
    expect(r.storage.getItem('tavelle-topbar-row')).toBe('wrap');
    // A key the page keeps nothing under is not taken from the program either.
    expect(r.storage.getItem('tavelle-sync-url')).toBeNull();
    expect(readRefineSettings(r.storage)).toEqual({ provider: 'off', auto: true });
    expect(r.web.map.size).toBe(0);
    // A theme store on this storage follows the program, not the planted value.
    const root = document.createElement('html');
    const theme = new ThemeStore({ storage: r.storage, root, now: () => new Date(2024, 0, 1, 9), dark: null });
    expect(theme.store.get().stored).toBeNull();
    expect(root.getAttribute('data-theme')).toBe('morning');
  });

  it('writes each change to the program in order, and nothing to the browser’s storage', async () => {
    const r = rig('browser', webStorage());
    await r.load();
    r.storage.setItem('tavelle-theme', 'dusk');
    r.storage.setItem('tavelle-theme', 'dusk');
    r.storage.setItem('tavelle-theme', 'noon');
    r.storage.removeItem('tavelle-theme');
    r.storage.removeItem('tavelle-theme');
    r.storage.setItem(MID_MEETING_WORDS_KEY, '1');
    // A key the program does not keep lives until the page closes.
    r.storage.setItem('tavelle-scratch', 'x');
    await r.storage.settled();
    expect(r.program.puts).toEqual([
      ['tavelle-theme', 'dusk'],
      ['tavelle-theme', 'noon'],
      ['tavelle-theme', ''],
      [MID_MEETING_WORDS_KEY, '1'],
    ]);
    expect(r.storage.getItem('tavelle-scratch')).toBe('x');
    expect(r.program.kept).toEqual({ [MID_MEETING_WORDS_KEY]: '1' });
    expect(r.web.map.size).toBe(0);
    // The next run reads what this one chose.
    const next = rig('browser', webStorage(), r.program);
    await next.load();
    expect(next.storage.getItem(MID_MEETING_WORDS_KEY)).toBe('1');
  });

  it('keeps a refused or unread value for the page, and reads nothing before the start', async () => {
    const r = rig('browser', webStorage());
    r.storage.setItem('tavelle-theme', 'golden');
    expect(r.program.puts).toEqual([]);
    r.server.failNetwork = true;
    await r.load();
    expect(r.storage.getItem('tavelle-theme')).toBeNull();
    r.server.failNetwork = false;
    r.program.refuse = 'The Ossler keeps a page setting of at most 8192 bytes.';
    r.storage.setItem(REFINE_SETTINGS_KEY, '{"provider":"local","auto":false}');
    await r.storage.settled();
    expect(r.program.puts).toHaveLength(1);
    expect(readRefineSettings(r.storage)).toEqual({ provider: 'local', auto: false });
  });
});

describe('the page storage in the window', () => {
  it.each(['desktop', 'hosted'] as const)('is the page’s own web storage in %s mode', async (mode) => {
    const r = rig(mode);
    await r.load();
    expect(r.server.calls).toEqual([]);
    expect(r.storage.getItem('tavelle-theme')).toBe('night');
    r.storage.setItem('tavelle-topbar-row', 'name-below');
    r.storage.removeItem('tavelle-refine');
    expect(Object.fromEntries(r.web.map)).toEqual({ 'tavelle-theme': 'night', 'tavelle-topbar-row': 'name-below', other: 'x' });
    await r.storage.settled();
    expect(r.program.puts).toEqual([]);
  });
});

describe('the keys the page keeps', () => {
  it('are the keys the modules use and the keys the program keeps', () => {
    const used = [THEME_KEY, TOPBAR_KEY, REFINE_SETTINGS_KEY, MID_MEETING_WORDS_KEY, ...Object.values(LOCAL_KEYS)];
    expect([...new Set(used)].sort()).toEqual([...PAGE_STORAGE_KEYS].sort());
    const header = readFileSync(join(__dirname, '../../../desktop/settings/page_values.h'), 'utf8');
    const list = header.match(/kPageKeys = \{([^}]*)\}/)?.[1] ?? '';
    expect([...list.matchAll(/"([^"]+)"/g)].map((m) => m[1])).toEqual([...PAGE_STORAGE_KEYS]);
  });
});
