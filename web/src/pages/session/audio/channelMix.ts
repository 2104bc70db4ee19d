// Playback channels of stereo section recordings (microphone left, computer sound right):
// one shared audio graph for the page, one splitter and two gains per media element.

import { logFailure } from '../../../platform/log';

export type ChannelChoice = 'both' | 'mic' | 'sys';

export const MIXES: Record<ChannelChoice, [number, number]> = {
  both: [0.85, 0.85],
  mic: [1, 0],
  sys: [0, 1],
};

interface Graph {
  left: GainNode;
  right: GainNode;
}

type ContextCtor = new () => AudioContext;

let context: AudioContext | null | undefined;
const graphs = new WeakMap<HTMLMediaElement, Graph>();
const wanted = new WeakMap<HTMLMediaElement, ChannelChoice>();
let unlockInstalled = false;

function ctor(win: Window): ContextCtor | null {
  const w = win as Window & { AudioContext?: ContextCtor; webkitAudioContext?: ContextCtor };
  return w.AudioContext ?? w.webkitAudioContext ?? null;
}

/** The page's audio context, made on first use; null when the platform cannot make one. */
export function sharedContext(win: Window = window): AudioContext | null {
  if (context !== undefined) return context;
  const C = ctor(win);
  try {
    context = C ? new C() : null;
  } catch {
    // No Web Audio here: the element plays as it is.
    context = null;
  }
  if (context) installUnlock(win, context);
  return context;
}

/** The first press, touch or key resumes the context and plays one silent sample. */
function installUnlock(win: Window, ctx: AudioContext): void {
  if (unlockInstalled) return;
  unlockInstalled = true;
  const kinds = ['pointerdown', 'touchstart', 'keydown'] as const;
  const remove = () => {
    for (const k of kinds) win.document.removeEventListener(k, unlock, true);
  };
  const unlock = () => {
    void ctx.resume().then(
      () => {
        try {
          const buf = ctx.createBuffer(1, 1, 22050);
          const src = ctx.createBufferSource();
          src.buffer = buf;
          src.connect(ctx.destination);
          src.start(0);
        } catch {
          // a silent sample is only a nudge
        }
        if (ctx.state === 'running') remove();
      },
      () => {},
    );
  };
  for (const k of kinds) win.document.addEventListener(k, unlock, true);
}

function build(el: HTMLMediaElement, ctx: AudioContext): Graph | null {
  try {
    const source = ctx.createMediaElementSource(el);
    const split = ctx.createChannelSplitter(2);
    const left = ctx.createGain();
    const right = ctx.createGain();
    source.connect(split);
    split.connect(left, 0);
    split.connect(right, 1);
    left.connect(ctx.destination);
    right.connect(ctx.destination);
    const g = { left, right };
    graphs.set(el, g);
    return g;
  } catch (err) {
    logFailure('building the channel mix of a recording; it plays unmixed', err);
    return null;
  }
}

function apply(g: Graph, choice: ChannelChoice): void {
  const [l, r] = MIXES[choice];
  g.left.gain.value = l;
  g.right.gain.value = r;
}

/** Sets the mix of an element; the graph is built when the element first plays. */
export function setMix(el: HTMLMediaElement, choice: ChannelChoice): void {
  wanted.set(el, choice);
  const g = graphs.get(el);
  if (g) apply(g, choice);
  else if (!el.paused) void prepareToPlay(el);
}

/** Called when an element starts to play: resumes the context and builds its graph once. */
export async function prepareToPlay(el: HTMLMediaElement, win: Window = window): Promise<void> {
  const ctx = sharedContext(win);
  if (!ctx) return;
  if (ctx.state === 'suspended') {
    try {
      await ctx.resume();
    } catch {
      // a suspended context plays nothing through the graph; leave the element alone
      return;
    }
  }
  const g = graphs.get(el) ?? build(el, ctx);
  if (g) apply(g, wanted.get(el) ?? 'both');
}

/** For tests: forget the page's context. */
export function resetMixForTests(): void {
  context = undefined;
  unlockInstalled = false;
}
