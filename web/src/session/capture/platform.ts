// The web platform's capture facilities behind a small interface, so tests can hand in
// streams and feed processing blocks of their own.

import { logFailure, logged } from '../../platform/log';
import type { PermissionStateOrUnknown } from './permission';
import { CaptureTimeline } from './timeline';

export interface TrackLike {
  readonly kind: string;
  enabled: boolean;
  readonly readyState: string;
  stop(): void;
  getSettings(): { echoCancellation?: unknown; noiseSuppression?: unknown };
}

export interface StreamLike {
  getTracks(): TrackLike[];
  getAudioTracks(): TrackLike[];
  getVideoTracks(): TrackLike[];
}

export interface BlockSource {
  /**
   * Stops taking audio. Resolves once every block taken before the call was handed out, or
   * after DRAIN_MS when the capture's threads do not answer.
   */
  close(): Promise<void>;
}

/**
 * How long a closing capture waits for the blocks it still holds, from the close or from the
 * last of those blocks that arrived.
 */
export const DRAIN_MS = 3000;

interface Drain {
  done: Promise<void>;
  /** A block taken before the close arrived: the capture still answers, and is waited for anew. */
  held(): void;
}

/**
 * Calls `ask` and resolves when `answered` is called, or once DRAIN_MS passed without `held`
 * being called; `finish` runs once either way.
 */
function drained(ask: (answered: () => void) => void, finish: () => void): Drain {
  let finished = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let end: () => void = () => undefined;
  const done = new Promise<void>((resolve) => {
    end = () => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      finish();
      resolve();
    };
    timer = setTimeout(end, DRAIN_MS);
    ask(end);
  });
  return {
    done,
    held: () => {
      if (finished) return;
      clearTimeout(timer);
      timer = setTimeout(end, DRAIN_MS);
    },
  };
}

/** Processing blocks of the mixed streams: mono float samples, the context's rate and time. */
export type BlockHandler = (samples: Float32Array, rate: number, time: number) => void;

export interface CapturePlatform {
  queryMicPermission(): Promise<PermissionStateOrUnknown>;
  getUserMedia(constraints: MediaStreamConstraints): Promise<StreamLike>;
  getDisplayMedia(constraints: DisplayMediaStreamOptions): Promise<StreamLike>;
  openBlocks(streams: StreamLike[], onBlock: BlockHandler): Promise<BlockSource>;
}

export const BLOCK_FRAMES = 4096;

/**
 * The audio thread's tap: gathers the mono input into blocks and posts each with the context
 * time at its start. Blocks queue for the page however long it is busy; a script processor
 * instead loses the audio of every block the page does not take in time. Asked to, it posts
 * the block it is filling and a mark after it: every block before the mark has been posted.
 */
const TAP = 'ossler-capture-tap';
const TAP_SOURCE = `
class CaptureTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Float32Array(${BLOCK_FRAMES});
    this.fill = 0;
    this.start = 0;
    this.port.onmessage = () => {
      if (this.fill > 0) this.port.postMessage({ samples: this.block.slice(0, this.fill), time: this.start });
      this.fill = 0;
      this.port.postMessage({ done: true });
    };
  }
  process(inputs) {
    const samples = inputs[0] && inputs[0][0];
    if (!samples) return true;
    for (let i = 0; i < samples.length; i++) {
      if (this.fill === 0) this.start = currentTime + i / sampleRate;
      this.block[this.fill++] = samples[i];
      if (this.fill === this.block.length) {
        this.port.postMessage({ samples: this.block, time: this.start }, [this.block.buffer]);
        this.block = new Float32Array(${BLOCK_FRAMES});
        this.fill = 0;
      }
    }
    return true;
  }
}
registerProcessor('${TAP}', CaptureTap);
`;

interface Tap {
  node: AudioNode;
  /** Asks the tap for what it holds; `answered` runs once every block before it was handed out. */
  drain(answered: () => void): void;
}

/** The node that hands out blocks on the audio thread, or null where the browser has no audio worklets. */
async function tapNode(context: AudioContext, onBlock: BlockHandler): Promise<Tap | null> {
  if (!context.audioWorklet || typeof AudioWorkletNode === 'undefined') return null;
  const url = URL.createObjectURL(new Blob([TAP_SOURCE], { type: 'text/javascript' }));
  try {
    await context.audioWorklet.addModule(url);
  } catch (error) {
    logFailure('loading the capture worklet; taking blocks on the page instead', error);
    return null;
  } finally {
    URL.revokeObjectURL(url);
  }
  const node = new AudioWorkletNode(context, TAP, { channelCount: 1, channelCountMode: 'explicit', channelInterpretation: 'speakers', outputChannelCount: [1] });
  let answered: (() => void) | null = null;
  node.port.onmessage = (e: MessageEvent<{ samples?: Float32Array; time?: number; done?: true }>) => {
    if (e.data.done) answered?.();
    else if (e.data.samples && e.data.time !== undefined) onBlock(e.data.samples, context.sampleRate, e.data.time);
  };
  return {
    node,
    drain: (then) => {
      answered = then;
      node.port.postMessage('drain');
    },
  };
}

/** The same on the page's own thread, for a browser without audio worklets: it holds nothing back. */
function scriptProcessorNode(context: AudioContext, onBlock: BlockHandler): Tap {
  const processor = context.createScriptProcessor(BLOCK_FRAMES, 1, 1);
  processor.onaudioprocess = (e) => {
    onBlock(Float32Array.from(e.inputBuffer.getChannelData(0)), context.sampleRate, context.currentTime);
  };
  return { node: processor, drain: (then) => then() };
}

/** Frames the track reader's queue holds while the worker is late (10 ms each: a minute). */
const READER_QUEUE = 6000;

/**
 * Reads a track's captured frames in a worker, as the capture hands them out (with the capture
 * time of each), and posts them to the page in blocks of about 4096 frames. The audio never
 * passes through an audio context, whose input queue drops whole 10 ms buffers when its
 * rendering falls behind on a busy machine; the worker's own queue holds a minute.
 */
const READER_SOURCE = `
let reader = null;
let finished = false;
let parts = [];
let size = 0;
let rate = 0;
// While closing, the close on this worker's clock (microseconds). The reader hands out each
// frame with its capture time on the clock of the thread that reads it, this worker's
// performance clock; frames taken before the close that a busy machine gets to the worker late
// are still read, and the first frame taken after it ends the reading. No more than the
// reader's queue held at the close can have been taken before it.
let closedAt = null;
let readAfterClose = 0;
const post = () => {
  if (size === 0) return;
  const samples = new Float32Array(size);
  const stamps = [];
  let at = 0;
  for (const p of parts) {
    samples.set(p.samples, at);
    stamps.push(p.timestamp, p.samples.length);
    at += p.samples.length;
  }
  parts = [];
  size = 0;
  postMessage({ samples, stamps, rate }, [samples.buffer]);
};
// What was read goes out, then the mark: every frame read before it has been posted.
const finish = () => {
  finished = true;
  post();
  postMessage({ done: true });
  if (reader) reader.cancel().catch(() => {});
};
onmessage = async (event) => {
  if (event.data.finish) {
    // The page's time of the close, as time since the epoch, placed on this worker's clock.
    closedAt = (event.data.at - performance.timeOrigin) * 1000;
    if (!reader || !Number.isFinite(closedAt)) finish();
    else post();
    return;
  }
  reader = event.data.readable.getReader();
  for (;;) {
    let item;
    try {
      item = await reader.read();
    } catch (error) {
      if (finished) return;
      post();
      postMessage({ failed: String(error) });
      if (closedAt !== null) finish();
      return;
    }
    if (finished) {
      if (!item.done) item.value.close();
      return;
    }
    if (item.done) break;
    const data = item.value;
    if (closedAt !== null && (data.timestamp >= closedAt || ++readAfterClose > ${READER_QUEUE})) {
      data.close();
      finish();
      return;
    }
    try {
      if (data.sampleRate !== rate) {
        post();
        rate = data.sampleRate;
      }
      const n = data.numberOfFrames;
      const channels = data.numberOfChannels;
      const mono = new Float32Array(n);
      const plane = channels > 1 ? new Float32Array(n) : mono;
      for (let c = 0; c < channels; c++) {
        data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
        if (channels > 1) for (let i = 0; i < n; i++) mono[i] += plane[i] / channels;
      }
      parts.push({ timestamp: data.timestamp, samples: mono });
      size += n;
    } finally {
      data.close();
    }
    // While closing, each frame goes out as read: the page waits on as long as they come.
    if (size >= ${BLOCK_FRAMES} || closedAt !== null) post();
  }
  post();
  postMessage({ done: true });
};
`;

interface TrackProcessorLike {
  readonly readable: ReadableStream;
}
type TrackProcessorClass = new (init: { track: unknown; maxBufferSize?: number }) => TrackProcessorLike;

/** The web platform's track reader, where the browser has one (not every web view does). */
function trackProcessorClass(): TrackProcessorClass | null {
  const c = (globalThis as { MediaStreamTrackProcessor?: TrackProcessorClass }).MediaStreamTrackProcessor;
  return typeof c === 'function' && typeof Worker !== 'undefined' ? c : null;
}

/** One stream's first audio track read frame by frame in a worker; lost stretches come back as silence. */
function readTrack(processor: TrackProcessorClass, stream: StreamLike, onBlock: BlockHandler): BlockSource {
  const track = stream.getAudioTracks()[0];
  if (!track) throw new Error('the stream has no audio track');
  const reader = new processor({ track, maxBufferSize: READER_QUEUE });
  const url = URL.createObjectURL(new Blob([READER_SOURCE], { type: 'text/javascript' }));
  const worker = new Worker(url);
  URL.revokeObjectURL(url);
  const timeline = new CaptureTimeline();
  let open = true;
  let answered: (() => void) | null = null;
  // While closing, the wait for the worker's mark: the blocks still arriving were taken before
  // the close (the worker posts none after it), and keep the wait going.
  let drain: Drain | null = null;
  worker.onmessage = (e: MessageEvent<{ samples?: Float32Array; stamps?: number[]; rate?: number; failed?: string; done?: true }>) => {
    if (!open) return;
    const { samples, stamps, rate, failed, done } = e.data;
    if (done) {
      answered?.();
      return;
    }
    if (failed !== undefined) {
      logFailure('reading the microphone', failed);
      return;
    }
    if (!samples || !stamps || !rate) return;
    drain?.held();
    let at = 0;
    for (let i = 0; i < stamps.length; i += 2) {
      const n = stamps[i + 1];
      const { pieces, gap } = timeline.push(stamps[i], samples.subarray(at, at + n), rate);
      if (gap) logFailure('capturing the microphone', `${Math.round((gap.frames / gap.rate) * 1000)} ms of audio never arrived at ${gap.at.toFixed(2)} s; kept as silence`);
      let time = (stamps[i] - ((pieces.length > 1 ? pieces[0].length : 0) * 1e6) / rate) / 1e6;
      for (const piece of pieces) {
        onBlock(piece, rate, time);
        time += piece.length / rate;
      }
      at += n;
    }
  };
  worker.onerror = (e) => logFailure('reading the microphone', e.message);
  worker.postMessage({ readable: reader.readable }, [reader.readable as unknown as Transferable]);
  let closing: Promise<void> | null = null;
  return {
    // The frames taken before the close are handed out before the worker goes: on a busy
    // machine the worker may be seconds behind the capture, and the page behind the worker.
    close: () => {
      if (closing) return closing;
      drain = drained(
        (then) => {
          answered = then;
          worker.postMessage({ finish: true, at: performance.timeOrigin + performance.now() });
        },
        () => {
          open = false;
          worker.terminate();
          const c = timeline.counts;
          // Lost audio is a failure worth a line; a capture clock that stepped while the audio ran on is not.
          if (c.gaps > 0) {
            logFailure('capturing the microphone', `${c.received} frames received, ${c.written} handed on, ${c.gaps} gaps (${c.gapFrames} frames of silence), ${c.clockSteps} clock steps`);
          }
        },
      );
      closing = drain.done;
      return closing;
    },
  };
}

/** One audio context; every stream feeds one gain node, which feeds the tap of 4096-frame blocks. */
async function captureBlocks(streams: StreamLike[], onBlock: BlockHandler): Promise<BlockSource> {
  // A single microphone is read off its track where the browser can; a mix needs the audio context.
  const processor = trackProcessorClass();
  if (processor && streams.length === 1) {
    try {
      return readTrack(processor, streams[0], onBlock);
    } catch (error) {
      logFailure('reading the microphone track; taking it through the audio context instead', error);
    }
  }
  const context = new AudioContext();
  const nodes: AudioNode[] = [];
  let tap: Tap | null = null;
  // Blocks the tap posts after its drain mark are not handed out.
  let open = true;
  // While closing, the context time of the close and the wait for the tap's mark. On a busy
  // machine the page is seconds behind the audio thread: the blocks taken before the close
  // still arriving keep the wait going, so the end of the meeting reaches the recording.
  let closedAt = Infinity;
  let drain: Drain | null = null;
  const deliver: BlockHandler = (samples, rate, time) => {
    if (!open) return;
    if (time < closedAt) drain?.held();
    onBlock(samples, rate, time);
  };
  try {
    const gain = context.createGain();
    nodes.push(gain);
    for (const s of streams) {
      const source = context.createMediaStreamSource(s as unknown as MediaStream);
      source.connect(gain);
      nodes.push(source);
    }
    tap = (await tapNode(context, deliver)) ?? scriptProcessorNode(context, deliver);
    nodes.push(tap.node);
    gain.connect(tap.node);
    tap.node.connect(context.destination);
    if (context.state === 'suspended') await context.resume().catch(logged('resuming the audio context'));
  } catch (error) {
    open = false;
    for (const n of nodes) n.disconnect();
    // Cleanup only: the error that stopped the start goes to the caller.
    void context.close().catch(() => undefined);
    throw error;
  }
  const held = tap;
  let closing: Promise<void> | null = null;
  return {
    close: () => {
      if (closing) return closing;
      closedAt = context.currentTime;
      drain = drained(
        (then) => held.drain(then),
        () => {
          open = false;
          for (const n of nodes) {
            try {
              n.disconnect();
            } catch {
              /* already disconnected */
            }
          }
          // Cleanup only: the capture has ended.
          void context.close().catch(() => undefined);
        },
      );
      closing = drain.done;
      return closing;
    },
  };
}

export function browserCapturePlatform(): CapturePlatform {
  return {
    async queryMicPermission() {
      const status = await navigator.permissions.query({ name: 'microphone' as PermissionName });
      return status.state;
    },
    getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c) as Promise<StreamLike>,
    getDisplayMedia: (c) => navigator.mediaDevices.getDisplayMedia(c) as Promise<StreamLike>,
    openBlocks: captureBlocks,
  };
}
