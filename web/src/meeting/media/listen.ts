// The listen-only media of this build, loaded as its own module when an attach starts.

import type { MediaCredential } from '../gateway/frames';
import type { ListenMedia } from './types';

class Unavailable extends Error {
  readonly terminal = true;
}

/** Hearing meeting rooms needs the media-room client, which this build does not carry yet. */
export function createListenMedia(): ListenMedia {
  return {
    connect: (_c: MediaCredential) => Promise.reject(new Unavailable('This Ossler cannot hear meeting rooms yet.')),
    disconnect: () => undefined,
    onAudio: () => () => undefined,
    onMediaEvent: () => () => undefined,
  };
}
