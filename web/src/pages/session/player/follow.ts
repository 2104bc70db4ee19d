// Keeps the playing transcript line in view while the user lets it, and notices when the
// user scrolls away.

import { Store } from '../../../platform/store';

export const FOLLOW_MARGIN = 72;
/** A scroll this soon after our own counts as ours. */
export const OWN_SCROLL_MS = 600;
export const OWN_SCROLL_EXTEND_MS = 200;

export interface FollowOptions {
  /** The scrolling element; the window when null. */
  container: HTMLElement | null;
  /** Height hidden under a fixed bar at the top of the window. */
  topInset?: number;
  win?: Window;
  now?: () => number;
}

function reducedMotion(win: Window): boolean {
  return typeof win.matchMedia === 'function' && win.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export class PlayingLineFollower {
  /** True while following. */
  readonly following = new Store<boolean>(true);
  private target: HTMLElement | null = null;
  private ownUntil = 0;
  private readonly win: Window;
  private readonly now: () => number;
  private readonly off: (() => void)[] = [];

  constructor(private readonly opts: FollowOptions) {
    this.win = opts.win ?? window;
    this.now = opts.now ?? (() => Date.now());
    const host: HTMLElement | Window = opts.container ?? this.win;
    const stop = () => this.following.set(false);
    const onScroll = () => this.scrolled();
    host.addEventListener('wheel', stop, { passive: true });
    host.addEventListener('touchmove', stop, { passive: true });
    host.addEventListener('scroll', onScroll, { passive: true });
    this.off.push(
      () => host.removeEventListener('wheel', stop),
      () => host.removeEventListener('touchmove', stop),
      () => host.removeEventListener('scroll', onScroll),
    );
  }

  dispose(): void {
    for (const f of this.off) f();
    this.off.length = 0;
  }

  private visible(): { top: number; bottom: number } {
    const c = this.opts.container;
    if (c) {
      const r = c.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom };
    }
    return { top: this.opts.topInset ?? 0, bottom: this.win.innerHeight };
  }

  private editing(): boolean {
    const active = this.win.document.activeElement as HTMLElement | null;
    if (!active || !active.isContentEditable && !/^(INPUT|TEXTAREA)$/.test(active.tagName)) return false;
    const c = this.opts.container ?? this.win.document.body;
    return c.contains(active);
  }

  private scrolled(): void {
    const t = this.now();
    if (t < this.ownUntil) {
      this.ownUntil = Math.max(this.ownUntil, t + OWN_SCROLL_EXTEND_MS);
      return;
    }
    if (this.following.get()) this.following.set(false);
    else this.checkBack();
  }

  /** Resumes following by itself when the playing line is fully in view. */
  private checkBack(): void {
    if (!this.target) return;
    const box = this.target.getBoundingClientRect();
    const v = this.visible();
    if (box.top >= v.top && box.bottom <= v.bottom) this.following.set(true);
  }

  /** The playing line's element (or none). */
  setTarget(el: HTMLElement | null): void {
    this.target = el;
    if (this.following.get()) this.reveal();
    else this.checkBack();
  }

  private reveal(): void {
    const el = this.target;
    if (!el || this.editing()) return;
    const box = el.getBoundingClientRect();
    const v = this.visible();
    if (box.top >= v.top + FOLLOW_MARGIN && box.bottom <= v.bottom - FOLLOW_MARGIN) return;
    const want = v.top + (v.bottom - v.top) / 3;
    const delta = box.top - want;
    this.ownUntil = this.now() + OWN_SCROLL_MS;
    const behavior: ScrollBehavior = reducedMotion(this.win) ? 'auto' : 'smooth';
    if (this.opts.container) this.opts.container.scrollBy({ top: delta, behavior });
    else this.win.scrollBy({ top: delta, behavior });
  }

  /** "Show the playing line": follow again and scroll at once. */
  resume(): void {
    this.following.set(true);
    this.reveal();
  }

  /** A click on a line's time: follow again without scrolling. */
  resumeQuietly(): void {
    this.following.set(true);
  }
}
