// The media interface the attach hears the meeting through. The listen-only media
// module implements it over the service's media rooms; tests use a fake room.

import type { MediaCredential } from '../gateway/frames';

export type MediaEvent =
  | { kind: 'connection'; state: 'reconnecting'; detail: string }
  | { kind: 'connection'; state: 'connected' }
  | { kind: 'connection'; state: 'lost'; rejoin: boolean; detail: string }
  | { kind: 'voice-ended'; identity: string; why: 'dropped' | 'unsubscribed' | 'unpublished' | 'muted' | 'left' | 'replaced' };

export interface ListenMedia {
  /** Dials the room; a refusal that must not be retried carries `terminal` true. */
  connect(credential: MediaCredential): Promise<void>;
  disconnect(): Promise<void> | void;
  onAudio(cb: (identity: string, samples: Float32Array | Int16Array, rate: number) => void): () => void;
  onMediaEvent(cb: (e: MediaEvent) => void): () => void;
}

/** An error that tells the attach to stop connecting again. */
export const isTerminal = (err: unknown) => !!err && typeof err === 'object' && (err as { terminal?: unknown }).terminal === true;
