import { describe, expect, it, vi } from 'vitest';
import { PlayerEngine, STALL_MS, type EngineHost, type MediaEngine, type MediaLike } from './engine';
import { PlayerRegistry } from '../../../session/player/registry';
import { captionsOf, captionUnits } from './captions';
import { announceSoundStart, onOtherSound, pageKeyAction } from './arbiter';

/** A media element that only keeps its numbers and plays when told. */
class FakeMedia implements MediaLike {
  currentTime = 0;
  duration = NaN;
  paused = true;
  ended = false;
  readyState = 0;
  networkState = 2;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  private readonly on = new Map<string, Set<() => void>>();
  addEventListener(t: string, f: () => void) {
    if (!this.on.has(t)) this.on.set(t, new Set());
    this.on.get(t)!.add(f);
  }
  removeEventListener(t: string, f: () => void) {
    this.on.get(t)?.delete(f);
  }
  emit(t: string) {
    for (const f of [...(this.on.get(t) ?? [])]) f();
  }
  play() {
    this.paused = false;
    this.emit('play');
    return Promise.resolve();
  }
  pause() {
    if (this.paused) return;
    this.paused = true;
    this.emit('pause');
  }
  /** The metadata arrive. */
  load(duration: number) {
    this.duration = duration;
    this.readyState = 1;
    this.emit('loadedmetadata');
  }
  /** Playback reaches a file second. */
  at(t: number) {
    this.currentTime = t;
    this.emit('timeupdate');
  }
}

function host(): EngineHost & { run(ms: number): void; t: number } {
  const timers: { at: number; fn: () => void; every?: number }[] = [];
  const h = {
    t: 0,
    setTimeout: (fn: () => void, ms: number) => {
      const x = { at: h.t + ms, fn };
      timers.push(x);
      return x;
    },
    clearTimeout: (x: unknown) => {
      const i = timers.indexOf(x as (typeof timers)[number]);
      if (i >= 0) timers.splice(i, 1);
    },
    setInterval: (fn: () => void, ms: number) => {
      const x = { at: h.t + ms, fn, every: ms };
      timers.push(x);
      return x;
    },
    clearInterval: (x: unknown) => h.clearTimeout(x),
    requestFrame: () => 0,
    cancelFrame: () => {},
    now: () => h.t,
    run(ms: number) {
      const end = h.t + ms;
      for (;;) {
        const next = timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!next) break;
        h.t = next.at;
        if (next.every) next.at += next.every;
        else timers.splice(timers.indexOf(next), 1);
        next.fn();
      }
      h.t = end;
    },
  };
  return h;
}

const attachNothing: MediaEngine = { attach: () => {}, detach: () => {} };

function setup(ranges = [{ from: 0, to: 30 }, { from: 60, to: 90 }], duration = 60) {
  const h = host();
  const times: (number | null)[] = [];
  const onFailed = vi.fn();
  const engine = new PlayerEngine(h, { onTime: (s) => times.push(s), onFailed }, attachNothing);
  const media = new FakeMedia();
  engine.setInputs({ ranges, axis: 'recording' });
  engine.attachElement(media);
  engine.setSource('blob:rec', 1);
  return { h, engine, media, times, onFailed, ready: () => media.load(duration) };
}

describe('recording player engine', () => {
  it('reports the meeting second of the file position across a skipped stretch', () => {
    const { engine, media, times, ready } = setup();
    ready();
    engine.play();
    media.at(10);
    media.at(30);
    media.at(45);
    expect(times.slice(-3)).toEqual([10, 60, 75]);
  });

  it('keeps a seek asked before the metadata and applies it, playing, when they arrive', () => {
    const { engine, media, ready } = setup();
    engine.playFrom(70);
    expect(media.currentTime).toBe(0);
    ready();
    expect(media.currentTime).toBe(40);
    expect(media.paused).toBe(false);
  });

  it('stands at the end and reports null when +10 passes the heard material', () => {
    const { engine, media, times, ready } = setup();
    ready();
    engine.cue(85);
    expect(media.currentTime).toBe(55);
    engine.forward();
    expect(times[times.length - 1]).toBeNull();
    expect(media.paused).toBe(true);
  });

  it('fails a source whose load stalls for 20 s, and recovers with a new source', () => {
    const { h, engine, onFailed } = setup();
    h.run(STALL_MS - 1);
    expect(engine.view.get().failed).toBe(false);
    h.run(1);
    expect(engine.view.get().failed).toBe(true);
    expect(onFailed).toHaveBeenCalledTimes(1);
    engine.setSource('blob:rec', 2);
    expect(engine.view.get().failed).toBe(false);
  });

  it('runs the words clock through a words-only part and goes on at the next heard second', () => {
    const h = host();
    const times: (number | null)[] = [];
    const engine = new PlayerEngine(h, { onTime: (s) => times.push(s) }, attachNothing);
    const media = new FakeMedia();
    engine.setInputs({ ranges: [{ from: 0, to: 10 }, { from: 20, to: 30 }], wordsOnly: [{ from: 10, to: 14 }], totalSeconds: 30 });
    engine.attachElement(media);
    engine.setSource('blob:x');
    media.load(20);
    engine.playFrom(12);
    expect(engine.view.get().words).toBe(true);
    expect(media.paused).toBe(true);
    h.run(1000);
    expect(times[times.length - 1]).toBeCloseTo(13, 5);
    h.run(1500);
    expect(engine.view.get().words).toBe(false);
    expect(media.currentTime).toBe(10);
    expect(media.paused).toBe(false);
  });
});

describe('player registry', () => {
  it('keeps a cue for a section whose player is not mounted and applies it when it registers', () => {
    const reg = new PlayerRegistry();
    reg.cue('s1', 42);
    const player = { seek: vi.fn(), cue: vi.fn(), reaches: () => true };
    expect(reg.seekable('s1')).toBe(false);
    const off = reg.register('s1', player);
    expect(player.cue).toHaveBeenCalledWith(42);
    expect(reg.seekable('s1', 10)).toBe(true);
    off();
    expect(reg.seekable('s1')).toBe(false);
  });

  it('updates a pending "next" cue on seek instead of dropping it', () => {
    const reg = new PlayerRegistry();
    reg.cueNext('s2', 5);
    reg.seek('s2', 9);
    const player = { seek: vi.fn(), cue: vi.fn(), reaches: () => true };
    reg.register('s2', player);
    expect(player.cue).toHaveBeenCalledWith(9);
  });
});

describe('one sound at a time', () => {
  it('stops every other player when one starts', () => {
    const a = {};
    const b = {};
    const stopA = vi.fn();
    const stopB = vi.fn();
    const offA = onOtherSound(() => a, stopA);
    const offB = onOtherSound(() => b, stopB);
    announceSoundStart(b);
    expect(stopA).toHaveBeenCalledTimes(1);
    expect(stopB).not.toHaveBeenCalled();
    offA();
    offB();
  });

  it.each([
    ['Space on the page', { key: ' ' }, 'body', 'toggle'],
    ['Space in a button', { key: ' ' }, 'button', null],
    ['Arrow in a text field', { key: 'ArrowLeft' }, 'input', null],
    ['Arrow on a slider', { key: 'ArrowRight' }, 'slider', null],
    ['Arrow with a modifier', { key: 'ArrowRight', shiftKey: true }, 'body', null],
    ['Arrow in a button', { key: 'ArrowRight' }, 'button', 'forward'],
  ] as const)('%s', (_n, init, where, want) => {
    const target =
      where === 'body'
        ? document.body
        : where === 'slider'
          ? Object.assign(document.createElement('div'), { role: 'slider' })
          : document.createElement(where);
    if (where === 'slider') target.setAttribute('role', 'slider');
    if (target !== document.body) document.body.appendChild(target);
    const e = new KeyboardEvent('keydown', { ...init, bubbles: true });
    Object.defineProperty(e, 'target', { value: target });
    expect(pageKeyAction(e)).toBe(want);
    if (target !== document.body) target.remove();
  });
});

describe('captions', () => {
  it('cuts a 100-unit Latin line into two captions of about 50 units', () => {
    const text = Array.from({ length: 20 }, (_, i) => `word${i % 10}`).join(' ').slice(0, 100);
    const caps = captionsOf({ text, start: 0, end: 10 });
    expect(caps).toHaveLength(2);
    for (const c of caps) expect(Math.abs(captionUnits(c.text) - 50)).toBeLessThanOrEqual(6);
    expect(caps[1].start).toBeGreaterThan(caps[0].start);
  });

  it('cuts a line of 40 CJK characters (80 units) into two captions', () => {
    const text = '今日は会議の議題について話し合いましょう。まず最初に前回の決定事項を確認してから次に進みます。';
    const line = text.slice(0, 40);
    expect(captionUnits(line)).toBe(80);
    const caps = captionsOf({ text: line, start: 0, end: 8 }, 64, 'ja');
    expect(caps).toHaveLength(2);
    expect(caps.every((c) => captionUnits(c.text) <= 64)).toBe(true);
  });
});
