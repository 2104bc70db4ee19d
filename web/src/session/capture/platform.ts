// The web platform's capture facilities behind a small interface, so tests can hand in
// streams and feed processing blocks of their own.

import { logFailure, logged } from '../../kit/log';
import type { PermissionStateOrUnknown } from './permission';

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
  close(): void;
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
 * instead loses the audio of every block the page does not take in time.
 */
const TAP = 'ossler-capture-tap';
const TAP_SOURCE = `
class CaptureTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.block = new Float32Array(${BLOCK_FRAMES});
    this.fill = 0;
    this.start = 0;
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

/** The node that hands out blocks on the audio thread, or null where the browser has no audio worklets. */
async function tapNode(context: AudioContext, onBlock: BlockHandler): Promise<AudioNode | null> {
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
  node.port.onmessage = (e: MessageEvent<{ samples: Float32Array; time: number }>) => onBlock(e.data.samples, context.sampleRate, e.data.time);
  return node;
}

/** The same on the page's own thread, for a browser without audio worklets. */
function scriptProcessorNode(context: AudioContext, onBlock: BlockHandler): AudioNode {
  const processor = context.createScriptProcessor(BLOCK_FRAMES, 1, 1);
  processor.onaudioprocess = (e) => {
    onBlock(Float32Array.from(e.inputBuffer.getChannelData(0)), context.sampleRate, context.currentTime);
  };
  return processor;
}

/** One audio context; every stream feeds one gain node, which feeds the tap of 4096-frame blocks. */
async function captureBlocks(streams: StreamLike[], onBlock: BlockHandler): Promise<BlockSource> {
  const context = new AudioContext();
  const nodes: AudioNode[] = [];
  // Blocks still queued for the page when the capture closes are not handed out.
  let open = true;
  const deliver: BlockHandler = (samples, rate, time) => {
    if (open) onBlock(samples, rate, time);
  };
  try {
    const gain = context.createGain();
    nodes.push(gain);
    for (const s of streams) {
      const source = context.createMediaStreamSource(s as unknown as MediaStream);
      source.connect(gain);
      nodes.push(source);
    }
    const tap = (await tapNode(context, deliver)) ?? scriptProcessorNode(context, deliver);
    nodes.push(tap);
    gain.connect(tap);
    tap.connect(context.destination);
    if (context.state === 'suspended') await context.resume().catch(logged('resuming the audio context'));
  } catch (error) {
    open = false;
    for (const n of nodes) n.disconnect();
    // Cleanup only: the error that stopped the start goes to the caller.
    void context.close().catch(() => undefined);
    throw error;
  }
  return {
    close: () => {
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
