import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BLOCK_FRAMES, browserCapturePlatform, DRAIN_MS, type StreamLike } from './platform';

// The audio context and its capture tap as the page sees them: the tap's messages reach the
// page when the test hands them over, as on a busy machine where the page is seconds behind
// the audio thread.

type TapMessage = { samples: Float32Array; time: number } | { done: true };

class FakeNode {
  connect() {}
  disconnect() {}
}

class FakePort {
  onmessage: ((e: MessageEvent<TapMessage>) => void) | null = null;
  /** What the page asked the tap for. */
  asked: unknown[] = [];
  postMessage(message: unknown) {
    this.asked.push(message);
  }
  /** A message of the tap arrives at the page. */
  arrive(data: TapMessage) {
    this.onmessage?.({ data } as MessageEvent<TapMessage>);
  }
}

let taps: FakeTapNode[] = [];

class FakeTapNode extends FakeNode {
  readonly port = new FakePort();
  constructor() {
    super();
    taps.push(this);
  }
}

class FakeContext {
  readonly sampleRate = 44100;
  state = 'running';
  /** A minute into the capture: every block of the tests was taken before it. */
  currentTime = 60;
  readonly destination = new FakeNode();
  readonly audioWorklet = { addModule: async () => undefined };
  createGain() {
    return new FakeNode();
  }
  createMediaStreamSource() {
    return new FakeNode();
  }
  async resume() {}
  async close() {
    this.state = 'closed';
  }
}

const stream: StreamLike = {
  getTracks: () => [],
  getAudioTracks: () => [],
  getVideoTracks: () => [],
};

/** The n-th block the tap filled, from the start of the capture. */
const block = (n: number): TapMessage => ({ samples: new Float32Array(BLOCK_FRAMES).fill(n + 1), time: (n * BLOCK_FRAMES) / 44100 });

beforeEach(() => {
  vi.useFakeTimers();
  taps = [];
  vi.stubGlobal('AudioContext', FakeContext);
  vi.stubGlobal('AudioWorkletNode', FakeTapNode);
  vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:capture-tap');
  vi.spyOn(URL, 'revokeObjectURL').mockReturnValue(undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('closing the audio-context capture', () => {
  /** A capture that is asked to close at once; `got` takes the blocks the page was handed. */
  async function closing(got: number[]) {
    const source = await browserCapturePlatform().openBlocks([stream], (samples) => got.push(samples[0]));
    const [tap] = taps;
    expect(tap).toBeDefined();
    const state = { closed: false };
    void source.close().then(() => {
      state.closed = true;
    });
    return { tap, state };
  }

  // `backlog`: blocks the tap posted before it was asked to close that have not reached the
  // page yet; they arrive one every `every` ms, then the tap's mark. `answers`: whether the
  // mark comes at all (a capture whose audio thread stopped never answers).
  const cases = [
    { name: 'hands out the backlog of a page a second behind', backlog: 3, every: 300, answers: true, handed: 3 },
    { name: 'hands out the backlog of a page many seconds behind', backlog: 8, every: 1000, answers: true, handed: 8 },
    { name: 'gives up on a capture that answers nothing', backlog: 0, every: 0, answers: false, handed: 0 },
  ];

  it.each(cases)('$name', async ({ backlog, every, answers, handed }) => {
    const got: number[] = [];
    const { tap, state } = await closing(got);
    expect(tap.port.asked).toEqual(['drain']);
    for (let n = 0; n < backlog; n++) {
      await vi.advanceTimersByTimeAsync(every);
      tap.port.arrive(block(n));
    }
    if (answers) {
      await vi.advanceTimersByTimeAsync(every);
      tap.port.arrive({ done: true });
    } else await vi.advanceTimersByTimeAsync(DRAIN_MS);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.closed).toBe(true);
    // Every block taken before the close, in order; nothing after the mark.
    tap.port.arrive(block(backlog));
    expect(got).toEqual(Array.from({ length: handed }, (_, n) => n + 1));
  });

  it('waits no longer than DRAIN_MS after the last block taken before the close', async () => {
    const got: number[] = [];
    const { tap, state } = await closing(got);
    await vi.advanceTimersByTimeAsync(DRAIN_MS - 1);
    tap.port.arrive(block(0));
    await vi.advanceTimersByTimeAsync(DRAIN_MS - 1);
    expect(state.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(state.closed).toBe(true);
    expect(got).toEqual([1]);
  });

  it('gives up on a tap that keeps posting new audio but never answers', async () => {
    const got: number[] = [];
    const { tap, state } = await closing(got);
    // Blocks the tap took after the close (their context time is past the close's).
    const after = (n: number): TapMessage => ({ samples: new Float32Array(BLOCK_FRAMES).fill(n + 1), time: 60 + (n * BLOCK_FRAMES) / 44100 });
    for (let n = 0; n * 500 < DRAIN_MS; n++) {
      tap.port.arrive(after(n));
      await vi.advanceTimersByTimeAsync(500);
    }
    expect(state.closed).toBe(true);
  });
});
