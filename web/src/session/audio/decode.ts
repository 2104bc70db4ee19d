// Decodes a stored recording with the web audio decoder and renders it at 16 kHz.

import { SAMPLE_RATE } from './pcm';

export async function decodeRecording(bytes: Uint8Array): Promise<Float32Array[]> {
  const context = new AudioContext();
  let decoded: AudioBuffer;
  try {
    decoded = await context.decodeAudioData(bytes.slice().buffer);
  } finally {
    // Cleanup only: the decoded audio is already taken.
    void context.close().catch(() => undefined);
  }
  const channels = Math.min(2, decoded.numberOfChannels);
  const frames = Math.max(1, Math.ceil(decoded.duration * SAMPLE_RATE));
  const offline = new OfflineAudioContext(channels, frames, SAMPLE_RATE);
  const source = offline.createBufferSource();
  source.buffer = decoded;
  source.connect(offline.destination);
  source.start();
  const rendered = await offline.startRendering();
  return Array.from({ length: channels }, (_, i) => Float32Array.from(rendered.getChannelData(i)));
}
