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

// The track reader as the page sees it: the worker that reads the track posts blocks of frames
// with their capture times (microseconds, on the worker's clock), and they reach the page when
// the test hands them over, as on a busy machine where the page is seconds behind the worker.

type ReaderMessage = { samples: Float32Array; stamps: number[]; rate: number } | { done: true };

let workers: FakeWorker[] = [];

class FakeWorker {
  onmessage: ((e: MessageEvent<ReaderMessage>) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  /** What the page asked the worker for, past the readable it was handed. */
  asked: unknown[] = [];
  terminated = false;
  constructor() {
    workers.push(this);
  }
  postMessage(message: unknown) {
    if (!(message as { readable?: unknown }).readable) this.asked.push(message);
  }
  terminate() {
    this.terminated = true;
  }
  /** A message of the worker arrives at the page. */
  arrive(data: ReaderMessage) {
    this.onmessage?.({ data } as MessageEvent<ReaderMessage>);
  }
}

class FakeTrackProcessor {
  readonly readable = {};
}

const microphone: StreamLike = {
  getTracks: () => [],
  getAudioTracks: () => [{ kind: 'audio', enabled: true, readyState: 'live', stop() {}, getSettings: () => ({}) }],
  getVideoTracks: () => [],
};

const READER_RATE = 48000;
/** The block the worker posted `seconds` into the capture, each sample `n + 1`. */
const frames = (n: number, seconds: number): ReaderMessage => ({
  samples: new Float32Array(BLOCK_FRAMES).fill(n + 1),
  stamps: [seconds * 1e6, BLOCK_FRAMES],
  rate: READER_RATE,
});

describe('closing the track reader', () => {
  beforeEach(() => {
    workers = [];
    vi.stubGlobal('MediaStreamTrackProcessor', FakeTrackProcessor);
    vi.stubGlobal('Worker', FakeWorker);
  });

  /**
   * A capture a minute long whose first block reached the page, then the close. `got` takes
   * the blocks the page was handed, past the silence that stands for the stretches between them.
   */
  async function closedAfterAMinute(got: number[]) {
    const source = await browserCapturePlatform().openBlocks([microphone], (samples) => {
      if (samples[0] !== 0) got.push(samples[0]);
    });
    const [worker] = workers;
    expect(worker).toBeDefined();
    worker.arrive(frames(0, 0));
    await vi.advanceTimersByTimeAsync(60_000);
    const state = { closed: false };
    void source.close().then(() => {
      state.closed = true;
    });
    expect(worker.asked).toEqual([expect.objectContaining({ finish: true })]);
    return { worker, state };
  }

  // `backlog`: blocks the worker posted before the close that have not reached the page yet
  // (taken in the last seconds before it); they arrive one every `every` ms, then the worker's
  // mark. `answers`: whether the mark comes at all.
  const cases = [
    { name: 'hands out the backlog of a page a second behind', backlog: 3, every: 300, answers: true, handed: 4 },
    { name: 'hands out the backlog of a page many seconds behind', backlog: 8, every: 1000, answers: true, handed: 9 },
    { name: 'gives up on a worker that answers nothing', backlog: 0, every: 0, answers: false, handed: 1 },
  ];

  it.each(cases)('$name', async ({ backlog, every, answers, handed }) => {
    const got: number[] = [];
    const { worker, state } = await closedAfterAMinute(got);
    for (let n = 1; n <= backlog; n++) {
      await vi.advanceTimersByTimeAsync(every);
      worker.arrive(frames(n, 60 - backlog + n - 1));
    }
    if (answers) {
      await vi.advanceTimersByTimeAsync(every);
      worker.arrive({ done: true });
    } else await vi.advanceTimersByTimeAsync(DRAIN_MS);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.closed).toBe(true);
    expect(worker.terminated).toBe(true);
    // Every block taken before the close, in order; nothing after the mark.
    worker.arrive(frames(backlog + 1, 59.99));
    expect(got).toEqual(Array.from({ length: handed }, (_, n) => n + 1));
  });

  it('waits no longer than DRAIN_MS after the last block that arrived', async () => {
    const got: number[] = [];
    const { worker, state } = await closedAfterAMinute(got);
    await vi.advanceTimersByTimeAsync(DRAIN_MS - 1);
    worker.arrive(frames(1, 59));
    await vi.advanceTimersByTimeAsync(DRAIN_MS - 1);
    expect(state.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(state.closed).toBe(true);
    expect(got).toEqual([1, 2]);
  });
});

// The reading worker itself, run on the test's thread with a clock of its own: it started
// seconds after the page, and the reader stamps each frame with its capture time on the
// worker's clock, in microseconds (as Chromium's track reader does). Its messages and the
// page's travel as tasks, and the track's frames come when the test hands them over, as from a
// reader that a busy machine serves late.

/** How long after the page the worker started: its clock is behind the page's by this much. */
const WORKER_STARTED_MS = 7000;
const workerClock = {
  get timeOrigin() {
    return performance.timeOrigin + WORKER_STARTED_MS;
  },
  now: () => performance.now() - WORKER_STARTED_MS,
};

interface FakeFrame {
  timestamp: number;
  sampleRate: number;
  numberOfFrames: number;
  numberOfChannels: number;
  copyTo(plane: Float32Array): void;
  close(): void;
}

class FramesReader {
  private waiting: ((item: { done: boolean; value?: FakeFrame }) => void) | null = null;
  private queued: FakeFrame[] = [];
  cancelled = false;
  read() {
    const next = this.queued.shift();
    if (next) return Promise.resolve({ done: false, value: next });
    return new Promise<{ done: boolean; value?: FakeFrame }>((resolve) => {
      this.waiting = resolve;
    });
  }
  async cancel() {
    this.cancelled = true;
  }
  /** The reader hands out a frame taken at `epochMs` (the page's time since the epoch), each sample `n + 1`. */
  give(n: number, epochMs: number) {
    const frame: FakeFrame = {
      timestamp: (epochMs - workerClock.timeOrigin) * 1000,
      sampleRate: READER_RATE,
      numberOfFrames: 480,
      numberOfChannels: 1,
      copyTo: (plane) => plane.fill(n + 1),
      close: () => undefined,
    };
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting) waiting({ done: false, value: frame });
    else this.queued.push(frame);
  }
}

let readers: FramesReader[] = [];

/** A message goes out as a task; the messages of one direction arrive in the order sent. */
function travel(queue: unknown[], message: unknown, arrive: (message: unknown) => void) {
  queue.push(message);
  setTimeout(() => arrive(queue.shift()), 0);
}

class ReadingWorker {
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  private handle: ((e: { data: unknown }) => void) | null = null;
  private toPage: unknown[] = [];
  private toWorker: unknown[] = [];
  constructor(url: string) {
    const source = sources.get(url);
    if (source === undefined) throw new Error(`no source behind ${url}`);
    const post = (data: unknown) => travel(this.toPage, data, (d) => this.onmessage?.({ data: d } as MessageEvent));
    this.handle = new Function('postMessage', 'performance', `let onmessage;\n${source}\nreturn onmessage;`)(post, workerClock) as (e: { data: unknown }) => void;
  }
  postMessage(message: unknown) {
    travel(this.toWorker, message, (d) => this.handle?.({ data: d }));
  }
  terminate() {}
}

/** The scripts behind the object URLs the page made. */
const sources = new Map<string, string>();

/** A blob of text that keeps its text at hand for the fake worker. */
class TextBlob {
  constructor(readonly parts: string[]) {}
}

describe('the track reading worker at the close', () => {
  beforeEach(() => {
    readers = [];
    sources.clear();
    let made = 0;
    vi.stubGlobal('Blob', TextBlob);
    vi.mocked(URL.createObjectURL).mockImplementation((blob) => {
      const url = `blob:reader-${made++}`;
      sources.set(url, (blob as unknown as TextBlob).parts.join(''));
      return url;
    });
    vi.stubGlobal(
      'MediaStreamTrackProcessor',
      class {
        readonly readable = {
          getReader: () => {
            const r = new FramesReader();
            readers.push(r);
            return r;
          },
        };
      },
    );
    vi.stubGlobal('Worker', ReadingWorker);
  });

  // `late`: frames taken in the last seconds before the close that the reader hands out only
  // after it, one every `every` ms; then frames taken after the close, if `after` (a live
  // microphone keeps giving them), or none at all (a reader that stopped answering).
  it.each([
    { name: 'reads the frames taken before the close that the reader gives seconds late', late: 6, every: 1000, after: 3 },
    { name: 'reads them when no frame after the close comes', late: 3, every: 500, after: 0 },
    { name: 'ends at the first frame after the close', late: 0, every: 0, after: 3 },
    { name: 'ends after DRAIN_MS when the reader gives nothing', late: 0, every: 0, after: 0 },
  ])('$name', async ({ late, every, after }) => {
    const got: number[] = [];
    const source = await browserCapturePlatform().openBlocks([microphone], (samples) => {
      if (samples[0] !== 0) got.push(samples[0]);
    });
    await vi.advanceTimersByTimeAsync(0);
    const [reader] = readers;
    expect(reader).toBeDefined();
    const opened = performance.timeOrigin + performance.now();
    reader.give(0, opened);
    await vi.advanceTimersByTimeAsync(60_000);
    const closedAt = performance.timeOrigin + performance.now();
    let closed = false;
    void source.close().then(() => {
      closed = true;
    });
    await vi.advanceTimersByTimeAsync(0);
    for (let n = 1; n <= late; n++) {
      await vi.advanceTimersByTimeAsync(every);
      reader.give(n, closedAt - (late - n + 1) * 10);
    }
    for (let n = 0; n < after; n++) reader.give(late + 1 + n, closedAt + n * 10);
    // Ended by the worker's mark when a frame after the close came, else DRAIN_MS after the
    // last frames reached the page (the message's way there takes a few fake ms).
    await vi.advanceTimersByTimeAsync(after ? 10 : DRAIN_MS + 10);
    expect(closed).toBe(true);
    expect(got).toEqual(Array.from({ length: late + 1 }, (_, n) => n + 1));
    // The first frame after the close ends the reading; without one the page ends the worker.
    expect(reader.cancelled).toBe(after > 0);
  });

  it('stops reading past the close once the reader gave as many frames as its queue held', async () => {
    const got: number[] = [];
    const source = await browserCapturePlatform().openBlocks([microphone], (samples) => {
      for (const v of samples) if (v !== 0) got.push(v);
    });
    await vi.advanceTimersByTimeAsync(0);
    const [reader] = readers;
    await vi.advanceTimersByTimeAsync(60_000);
    let closed = false;
    void source.close().then(() => {
      closed = true;
    });
    await vi.advanceTimersByTimeAsync(0);
    // A reader whose stamps stand still: every frame seems taken before the close.
    const stuck = performance.timeOrigin + performance.now() - 1000;
    for (let n = 0; n < 6001 && !reader.cancelled; n++) {
      reader.give(0, stuck);
      await vi.advanceTimersByTimeAsync(0);
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(closed).toBe(true);
    expect(reader.cancelled).toBe(true);
    expect(got.length).toBe(6000 * 480);
  });
});
