// The recording player's behaviour apart from its drawing: the media element, the time
// model, the "words only" clock, jumps over parts without sound, loading and failure.

import { Store } from '../../../platform/store';
import { translate } from '../../../i18n/translate';
import {
  atEnd,
  buildTimeModel,
  fileOfMeeting,
  gapAt,
  gapsBetween,
  meetingOfFile,
  meetingOfSlider,
  nextHeard,
  reaches,
  seekPlan,
  stepTarget,
  STEP_SECONDS,
  tick,
  type Gap,
  type Play,
  type TimeModel,
  type TimeModelInput,
} from './timeModel';
import { gapNotice, skippedNotice, wordsOnlyNotice } from './texts';

export const SPEEDS = [1, 1.25, 1.5, 2] as const;
export const NOTICE_MS = 10_000;
export const STALL_MS = 20_000;
export const CLOCK_TICK_MS = 250;

/** The parts of a media element the player uses. */
export interface MediaLike {
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  readonly ended: boolean;
  readonly readyState: number;
  readonly networkState: number;
  playbackRate: number;
  defaultPlaybackRate: number;
  play(): Promise<void> | void;
  pause(): void;
  addEventListener(type: string, fn: () => void): void;
  removeEventListener(type: string, fn: () => void): void;
}

/** How a source is put on the element and taken off again. */
export interface MediaEngine {
  attach(el: MediaLike, source: string): void;
  detach(el: MediaLike): void;
}

export const plainMediaEngine: MediaEngine = {
  attach(el, source) {
    const m = el as unknown as HTMLMediaElement;
    m.src = source;
  },
  detach(el) {
    const m = el as unknown as HTMLMediaElement;
    m.pause();
    m.removeAttribute('src');
    m.load();
  },
};

const HAVE_NOTHING = 0;
const HAVE_METADATA = 1;
const NETWORK_LOADING = 2;
const NETWORK_NO_SOURCE = 3;

export interface Notice {
  id: number;
  text: string;
}

export interface PlayerView {
  hasSource: boolean;
  failed: boolean;
  ready: boolean;
  playing: boolean;
  /** The words clock runs (or stands) in a words-only part. */
  words: boolean;
  meeting: number;
  file: number;
  duration: number | null;
  rate: number;
  notices: Notice[];
  model: TimeModel;
}

export interface EngineHost {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
  requestFrame(fn: (t: number) => void): unknown;
  cancelFrame(h: unknown): void;
  now(): number;
}

export function windowHost(win: Window = window): EngineHost {
  return {
    setTimeout: (fn, ms) => win.setTimeout(fn, ms),
    clearTimeout: (h) => win.clearTimeout(h as number),
    setInterval: (fn, ms) => win.setInterval(fn, ms),
    clearInterval: (h) => win.clearInterval(h as number),
    requestFrame: (fn) => (typeof win.requestAnimationFrame === 'function' ? win.requestAnimationFrame(fn) : win.setTimeout(() => fn(Date.now()), 16)),
    cancelFrame: (h) => (typeof win.cancelAnimationFrame === 'function' ? win.cancelAnimationFrame(h as number) : win.clearTimeout(h as number)),
    now: () => (typeof win.performance?.now === 'function' ? win.performance.now() : Date.now()),
  };
}

export interface EngineCallbacks {
  /** The current meeting second; null first when the end is reached. */
  onTime?(second: number | null, at: number): void;
  onFailed?(): void;
  /** The media starts to sound (or the words clock starts). */
  onStart?(): void;
  /** Whether this player may report times now (only the last one that started does). */
  mayReport?(): boolean;
}

interface WordsClock {
  part: Play;
  base: number;
  startedAt: number;
  running: boolean;
}

const MEDIA_EVENTS = ['loadedmetadata', 'durationchange', 'timeupdate', 'ended', 'error', 'play', 'pause', 'playing'] as const;

export class PlayerEngine {
  readonly view: Store<PlayerView>;
  private el: MediaLike | null = null;
  private source: string | null = null;
  private key: unknown = undefined;
  private inputs: TimeModelInput = {};
  private model: TimeModel;
  private clock: WordsClock | null = null;
  private pendingSeek: { at: number; play: boolean } | null = null;
  private standsAtEnd = false;
  private lastMeeting = 0;
  private reported = false;
  private stall: unknown = null;
  private frame: unknown = null;
  private interval: unknown = null;
  private lastFrame: number | null = null;
  private noticeId = 1;
  private readonly noticeTimers = new Map<number, unknown>();
  private readonly listeners: Record<string, () => void>;
  callbacks: EngineCallbacks;

  constructor(
    private readonly host: EngineHost,
    callbacks: EngineCallbacks = {},
    private readonly mediaEngine: MediaEngine = plainMediaEngine,
  ) {
    this.callbacks = callbacks;
    this.model = buildTimeModel({});
    this.view = new Store<PlayerView>({
      hasSource: false,
      failed: false,
      ready: false,
      playing: false,
      words: false,
      meeting: 0,
      file: 0,
      duration: null,
      rate: 1,
      notices: [],
      model: this.model,
    });
    this.listeners = {
      loadedmetadata: () => this.onMetadata(),
      durationchange: () => this.onMetadata(),
      timeupdate: () => this.onTimeUpdate(),
      ended: () => this.onTimeUpdate(true),
      error: () => this.fail(),
      play: () => this.onPlay(),
      playing: () => this.patch({ playing: true }),
      pause: () => {
        if (!this.clock?.running) this.patch({ playing: false });
        this.stopFrames();
      },
    };
  }

  private get v(): PlayerView {
    return this.view.get();
  }

  private patch(p: Partial<PlayerView>): void {
    this.view.set({ ...this.v, ...p });
  }

  // ---- inputs ------------------------------------------------------------------------------

  setInputs(inputs: TimeModelInput): void {
    this.inputs = inputs;
    this.rebuild();
  }

  private rebuild(): void {
    this.model = buildTimeModel({ ...this.inputs, duration: this.v.duration });
    this.patch({ model: this.model });
  }

  /** A new source or load key resets what is known of the file; the meeting position stays. */
  setSource(source: string | null, key?: unknown): void {
    if (source === this.source && key === this.key) return;
    const hadTime = this.reported;
    const keep = this.v.hasSource ? { at: this.position(), play: this.isPlaying() } : null;
    if (this.el && this.source) this.mediaEngine.detach(this.el);
    this.stopClock();
    this.clearStall();
    this.source = source;
    this.key = key;
    this.standsAtEnd = false;
    this.patch({ hasSource: source !== null, failed: false, ready: false, duration: null, playing: false, words: false });
    this.rebuild();
    if (source === null) {
      if (hadTime) {
        this.reported = false;
        this.callbacks.onTime?.(null, this.lastMeeting);
      }
      return;
    }
    if (keep && keep.at > 0) this.pendingSeek = keep;
    this.attachSource();
  }

  attachElement(el: MediaLike | null): void {
    if (this.el === el) return;
    if (this.el) {
      for (const name of MEDIA_EVENTS) this.el.removeEventListener(name, this.listeners[name]);
      if (this.source) this.mediaEngine.detach(this.el);
    }
    this.el = el;
    if (!el) return;
    for (const name of MEDIA_EVENTS) el.addEventListener(name, this.listeners[name]);
    el.playbackRate = this.v.rate;
    el.defaultPlaybackRate = this.v.rate;
    this.attachSource();
  }

  private attachSource(): void {
    if (!this.el || !this.source) return;
    this.mediaEngine.attach(this.el, this.source);
    this.armStall();
  }

  dispose(): void {
    this.attachElement(null);
    this.stopClock();
    this.clearStall();
    for (const t of this.noticeTimers.values()) this.host.clearTimeout(t);
    this.noticeTimers.clear();
  }

  // ---- loading and failure -----------------------------------------------------------------

  private armStall(): void {
    this.clearStall();
    this.stall = this.host.setTimeout(() => {
      this.stall = null;
      const el = this.el;
      if (!el || this.v.ready) return;
      if (el.readyState === HAVE_NOTHING && (el.networkState === NETWORK_LOADING || el.networkState === NETWORK_NO_SOURCE)) this.fail();
    }, STALL_MS);
  }

  private clearStall(): void {
    if (this.stall !== null) this.host.clearTimeout(this.stall);
    this.stall = null;
  }

  private fail(): void {
    if (!this.source || this.v.failed) return;
    this.stopClock();
    this.clearStall();
    this.el?.pause();
    this.patch({ failed: true, playing: false, words: false });
    this.callbacks.onFailed?.();
  }

  private onMetadata(): void {
    const el = this.el;
    if (!el || el.readyState < HAVE_METADATA) return;
    const d = Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null;
    this.clearStall();
    const first = !this.v.ready;
    this.patch({ ready: true, duration: d });
    this.rebuild();
    if (first) {
      const pending = this.pendingSeek;
      this.pendingSeek = null;
      if (pending) this.goTo(pending.at, pending.play, false);
    }
  }

  // ---- position ----------------------------------------------------------------------------

  private clockValue(c: WordsClock): number {
    if (!c.running) return c.base;
    return c.base + ((this.host.now() - c.startedAt) / 1000) * this.v.rate;
  }

  /** The current meeting second. */
  position(): number {
    if (this.clock) return Math.min(this.clockValue(this.clock), this.clock.part.to);
    if (this.pendingSeek) return this.pendingSeek.at;
    if (this.standsAtEnd) return this.lastMeeting;
    return this.el ? meetingOfFile(this.model, this.el.currentTime) : 0;
  }

  isPlaying(): boolean {
    if (this.clock) return this.clock.running;
    if (this.pendingSeek) return this.pendingSeek.play;
    return !!this.el && !this.el.paused;
  }

  private report(at: number): void {
    this.lastMeeting = at;
    this.patch({ meeting: at, file: this.el?.currentTime ?? 0 });
    if (this.callbacks.mayReport && !this.callbacks.mayReport()) return;
    this.reported = true;
    this.callbacks.onTime?.(at, at);
  }

  private reportEnd(at: number): void {
    this.lastMeeting = at;
    this.patch({ meeting: at, file: this.el?.currentTime ?? 0, playing: false });
    if (this.callbacks.mayReport && !this.callbacks.mayReport()) return;
    this.reported = false;
    this.callbacks.onTime?.(null, at);
  }

  // ---- notices -----------------------------------------------------------------------------

  notice(text: string): void {
    const id = this.noticeId++;
    this.patch({ notices: [...this.v.notices, { id, text }] });
    this.noticeTimers.set(
      id,
      this.host.setTimeout(() => {
        this.noticeTimers.delete(id);
        this.patch({ notices: this.v.notices.filter((n) => n.id !== id) });
      }, NOTICE_MS),
    );
  }

  private skipped(gaps: readonly Gap[]): void {
    for (const g of gaps) this.notice(skippedNotice(g));
  }

  // ---- playing -----------------------------------------------------------------------------

  private onPlay(): void {
    this.standsAtEnd = false;
    this.patch({ playing: true });
    this.callbacks.onStart?.();
    this.armStall();
    if (this.v.ready) this.clearStall();
    this.startFrames();
  }

  private startPlay(): void {
    const el = this.el;
    if (!el) return;
    try {
      const r = el.play();
      if (r && typeof (r as Promise<void>).catch === 'function') (r as Promise<void>).catch(() => this.patch({ playing: false }));
    } catch {
      this.patch({ playing: false });
    }
  }

  toggle(): void {
    if (this.isPlaying()) this.pause();
    else this.play();
  }

  play(): void {
    if (!this.source || this.v.failed) return;
    if (this.standsAtEnd) {
      const first = this.model.heard[0];
      this.standsAtEnd = false;
      this.goTo(first ? first.from : 0, true, false);
      return;
    }
    if (this.clock) {
      this.clock.startedAt = this.host.now();
      this.clock.running = true;
      this.patch({ playing: true });
      this.callbacks.onStart?.();
      this.startClockTimers();
      return;
    }
    if (!this.v.ready) {
      this.pendingSeek = { at: this.pendingSeek?.at ?? this.position(), play: true };
      this.startPlay();
      return;
    }
    this.startPlay();
  }

  pause(): void {
    if (this.pendingSeek) this.pendingSeek.play = false;
    if (this.clock) {
      this.clock.base = this.clockValue(this.clock);
      this.clock.running = false;
      this.stopClockTimers();
      this.patch({ playing: false });
    }
    this.el?.pause();
  }

  /** Plays from a meeting second. */
  playFrom(t: number): void {
    this.goTo(t, true, true);
  }

  /** Stands at a meeting second without starting. */
  cue(t: number): void {
    this.goTo(t, this.isPlaying(), true);
  }

  /** Jumps to the next heard point at or after t and plays; false when there is none. */
  seek(t: number): boolean {
    if (!reaches(this.model, t)) return false;
    this.playFrom(t);
    return true;
  }

  reaches(t: number): boolean {
    return reaches(this.model, t);
  }

  /** The slider was moved to a value on the model's axis. */
  seekSlider(value: number): void {
    const m = this.model;
    if (m.axis === 'recording' && m.gaps.length === 0 && this.el) {
      const file = Math.max(0, m.duration !== null ? Math.min(value, m.duration) : value);
      this.goTo(meetingOfFile(m, file), this.isPlaying(), true);
      return;
    }
    this.goTo(meetingOfSlider(m, value), this.isPlaying(), true);
  }

  private goTo(t: number, play: boolean, noticeGap: boolean): void {
    if (!this.source || this.v.failed) return;
    if (!this.v.ready || !this.el) {
      this.pendingSeek = { at: t, play };
      if (play) this.startPlay();
      return;
    }
    this.standsAtEnd = false;
    const inGap = noticeGap ? gapAt(this.model, t) : null;
    const plan = seekPlan(this.model, t);
    if (inGap && plan.kind !== 'end') this.notice(gapNotice(inGap));
    switch (plan.kind) {
      case 'end':
        if (inGap) this.notice(gapNotice(inGap));
        this.standAtEnd(plan.at);
        return;
      case 'words':
        this.enterWords(plan.part, plan.at, play);
        return;
      case 'file':
        this.stopClock();
        this.el.currentTime = plan.file;
        this.lastMeeting = plan.at;
        this.patch({ meeting: plan.at, file: plan.file, words: false });
        if (play) this.startPlay();
        return;
    }
  }

  private standAtEnd(at: number): void {
    this.stopClock();
    this.el?.pause();
    const end = this.model.heard[this.model.heard.length - 1];
    if (this.el && end && !end.wordsOnly) this.el.currentTime = Math.min(fileOfMeeting(this.model, end.to), this.model.duration ?? Infinity);
    this.standsAtEnd = true;
    this.patch({ words: false });
    this.reportEnd(at);
  }

  back(): void {
    this.step(-STEP_SECONDS);
  }

  forward(): void {
    this.step(STEP_SECONDS);
  }

  private step(delta: number): void {
    if (!this.source || this.v.failed || !this.el) return;
    const target = stepTarget(this.model, this.position(), this.el.currentTime, delta);
    if (target.kind === 'end') {
      const last = this.model.heard[this.model.heard.length - 1];
      this.standAtEnd(last ? last.to : this.model.total);
      return;
    }
    if (target.kind === 'file') {
      this.stopClock();
      this.standsAtEnd = false;
      this.el.currentTime = target.file;
      const at = meetingOfFile(this.model, target.file);
      this.lastMeeting = at;
      this.patch({ meeting: at, file: target.file });
      return;
    }
    this.goTo(target.at, this.isPlaying(), false);
  }

  setRate(rate: number): void {
    if (this.clock) {
      this.clock.base = this.clockValue(this.clock);
      this.clock.startedAt = this.host.now();
    }
    if (this.el) {
      this.el.playbackRate = rate;
      this.el.defaultPlaybackRate = rate;
    }
    this.patch({ rate });
  }

  // ---- time updates while the media plays --------------------------------------------------

  private onTimeUpdate(endedEvent = false): void {
    const el = this.el;
    if (!el || this.clock || this.pendingSeek) return;
    const now = meetingOfFile(this.model, el.currentTime);
    if (el.paused && !endedEvent) {
      if (!this.standsAtEnd) this.report(now);
      return;
    }
    const prev = this.lastMeeting;
    const ended = endedEvent || el.ended || atEnd(this.model, el.currentTime);
    const t = tick(this.model, prev, now, ended);
    switch (t.kind) {
      case 'end': {
        el.pause();
        this.standsAtEnd = true;
        this.reportEnd(now);
        return;
      }
      case 'words':
        this.skipped(t.skipped);
        this.enterWords(t.part, t.part.from, true);
        return;
      case 'jump':
        this.skipped(t.skipped);
        el.currentTime = fileOfMeeting(this.model, t.to);
        this.report(t.to);
        return;
      case 'stop':
        el.pause();
        for (const g of t.at) this.notice(gapNotice(g));
        this.standsAtEnd = true;
        this.reportEnd(now);
        return;
      case 'skipped':
        this.skipped(t.skipped);
        break;
      case 'none':
        break;
    }
    this.report(now);
  }

  private startFrames(): void {
    if (this.frame !== null) return;
    this.lastFrame = null;
    const loop = (ts: number) => {
      this.frame = null;
      const el = this.el;
      if (!el || el.paused || this.clock) return;
      const frameTime = this.lastFrame === null ? 1 / 60 : Math.max(0, (ts - this.lastFrame) / 1000);
      this.lastFrame = ts;
      const now = meetingOfFile(this.model, el.currentTime);
      const ahead = Math.max(0.02, 1.5 * frameTime * this.v.rate);
      const words = this.model.heard.find((p) => p.wordsOnly && p.from >= now && p.from - now <= ahead);
      if (words) {
        this.skipped(gapsBetween(this.model, now, words.from));
        this.enterWords(words, words.from, true);
        return;
      }
      this.frame = this.host.requestFrame(loop);
    };
    this.frame = this.host.requestFrame(loop);
  }

  private stopFrames(): void {
    if (this.frame !== null) this.host.cancelFrame(this.frame);
    this.frame = null;
  }

  // ---- the words clock ---------------------------------------------------------------------

  private enterWords(part: Play, at: number, play: boolean): void {
    const el = this.el;
    this.stopFrames();
    el?.pause();
    if (el) {
      const file = fileOfMeeting(this.model, part.from);
      el.currentTime = this.model.duration !== null ? Math.min(file, this.model.duration) : file;
    }
    this.stopClockTimers();
    this.clock = { part, base: at, startedAt: this.host.now(), running: play };
    this.notice(wordsOnlyNotice(part.from, part.to));
    this.patch({ words: true, playing: play });
    if (play) {
      this.callbacks.onStart?.();
      this.startClockTimers();
    }
    this.report(at);
  }

  private startClockTimers(): void {
    this.stopClockTimers();
    const step = () => this.clockTick();
    this.interval = this.host.setInterval(step, CLOCK_TICK_MS);
    const loop = () => {
      this.frame = null;
      if (!this.clock?.running) return;
      this.clockTick();
      if (this.clock?.running) this.frame = this.host.requestFrame(loop);
    };
    this.frame = this.host.requestFrame(loop);
  }

  private stopClockTimers(): void {
    if (this.interval !== null) this.host.clearInterval(this.interval);
    this.interval = null;
    this.stopFrames();
  }

  private stopClock(): void {
    this.stopClockTimers();
    if (this.clock) {
      this.clock = null;
      this.patch({ words: false });
    }
  }

  /** Advances the words clock; leaves the part at its end. */
  clockTick(): void {
    const c = this.clock;
    if (!c || !c.running) return;
    const v = this.clockValue(c);
    if (v < c.part.to) {
      this.report(v);
      return;
    }
    const next = nextHeard(this.model, c.part.to);
    const after = next && next.part !== c.part && next.part.from >= c.part.to - 1e-9 ? next : null;
    if (!after) {
      c.base = c.part.to;
      c.running = false;
      this.stopClockTimers();
      this.standsAtEnd = true;
      this.reportEnd(c.part.to);
      return;
    }
    this.skipped(gapsBetween(this.model, c.part.to, after.at));
    if (after.part.wordsOnly) {
      this.enterWords(after.part, after.at, true);
      return;
    }
    this.stopClock();
    if (this.el) this.el.currentTime = fileOfMeeting(this.model, after.at);
    this.report(after.at);
    this.startPlay();
  }

  /** The text of the failure. */
  static failedText(): string {
    return translate('shell.player.failed');
  }
}
