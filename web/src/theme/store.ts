import { pageStorage } from '../platform/page-storage';
import { Store } from '../platform/store';
import { THEME_ATTR, THEME_KEY, isMoment, momentOfHour, type Moment } from './moments';

export interface ThemeState {
  /** The stored choice; null while automatic. */
  stored: Moment | null;
  /** The moment on screen. */
  current: Moment;
}

export interface ThemeEnv {
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  root: HTMLElement;
  now(): Date;
  dark: MediaQueryList | null;
}

function browserEnv(): ThemeEnv {
  return {
    storage: pageStorage,
    root: document.documentElement,
    now: () => new Date(),
    dark: typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null,
  };
}

/** The day-moment theme: picked by the clock, or by the user and stored as `tavelle-theme`. */
export class ThemeStore {
  readonly store: Store<ThemeState>;
  private readonly env: ThemeEnv;

  constructor(env: Partial<ThemeEnv> = {}) {
    this.env = { ...browserEnv(), ...env };
    const stored = this.read();
    this.store = new Store<ThemeState>({ stored, current: stored ?? this.auto() });
    // The start-up script read no storage in the browser view: the stored choice shows from here on.
    this.env.root.setAttribute(THEME_ATTR, this.store.get().current);
    this.env.dark?.addEventListener?.('change', () => {
      if (this.store.get().stored === null) this.apply(null);
    });
  }

  private read(): Moment | null {
    try {
      const v = this.env.storage?.getItem(THEME_KEY);
      return isMoment(v) ? v : null;
    } catch {
      // Storage the page may not use: no stored theme.
      return null;
    }
  }

  /** The moment of the current hour with the dark preference. */
  auto(): Moment {
    return momentOfHour(this.env.now().getHours(), !!this.env.dark?.matches);
  }

  /** Choosing the stored moment again clears the choice; another one is stored and applied. */
  choose(m: Moment): void {
    const next = this.store.get().stored === m ? null : m;
    try {
      if (next) this.env.storage?.setItem(THEME_KEY, next);
      else this.env.storage?.removeItem(THEME_KEY);
    } catch {
      /* still applied for this page */
    }
    this.apply(next);
  }

  private apply(stored: Moment | null): void {
    const current = stored ?? this.auto();
    this.env.root.setAttribute(THEME_ATTR, current);
    this.store.set({ stored, current });
  }

  /** Re-applies the automatic moment (the hour may have changed). */
  refresh(): void {
    if (this.store.get().stored === null) this.apply(null);
  }
}

let instance: ThemeStore | null = null;
export function themeStore(): ThemeStore {
  if (!instance) instance = new ThemeStore();
  return instance;
}
