// Decodes a stored recording with the web audio decoder at 16 kHz.

import { SAMPLE_RATE } from './pcm';

/**
 * The recording's channels (at most two) at 16 kHz. The decoder converts to its context's
 * rate, so it runs in a context at 16 kHz: a recording stored at 16 kHz comes back as stored,
 * any other rate is converted once by the decoder's own converter. Decoded at the device's
 * rate (44.1 kHz) and played into a 16 kHz context instead, the samples went through two
 * conversions, the second a linear read with no filter: a stored WAV came back only 25 dB
 * (WebKitGTK) and an AAC recording 34 dB (Chromium) from what ffmpeg reads, and the engine
 * missed more words on it.
 */
export async function decodeRecording(bytes: Uint8Array): Promise<Float32Array[]> {
  const decoded = await new OfflineAudioContext(1, 1, SAMPLE_RATE).decodeAudioData(bytes.slice().buffer);
  const channels = Math.min(2, decoded.numberOfChannels);
  return Array.from({ length: channels }, (_, i) => Float32Array.from(decoded.getChannelData(i)));
}
