// The web platform's capture facilities behind a small interface, so tests can hand in
// streams and feed processing blocks of their own.

import { logged } from '../../kit/log';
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

/** One audio context; every stream feeds one gain node, which feeds a 4096-frame processor. */
async function scriptProcessorBlocks(streams: StreamLike[], onBlock: BlockHandler): Promise<BlockSource> {
  const context = new AudioContext();
  const nodes: AudioNode[] = [];
  try {
    const gain = context.createGain();
    nodes.push(gain);
    for (const s of streams) {
      const source = context.createMediaStreamSource(s as unknown as MediaStream);
      source.connect(gain);
      nodes.push(source);
    }
    const processor = context.createScriptProcessor(BLOCK_FRAMES, 1, 1);
    nodes.push(processor);
    processor.onaudioprocess = (e) => {
      onBlock(Float32Array.from(e.inputBuffer.getChannelData(0)), context.sampleRate, context.currentTime);
    };
    gain.connect(processor);
    processor.connect(context.destination);
    if (context.state === 'suspended') await context.resume().catch(logged('resuming the audio context'));
  } catch (error) {
    for (const n of nodes) n.disconnect();
    // Cleanup only: the error that stopped the start goes to the caller.
    void context.close().catch(() => undefined);
    throw error;
  }
  return {
    close: () => {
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
    openBlocks: scriptProcessorBlocks,
  };
}
