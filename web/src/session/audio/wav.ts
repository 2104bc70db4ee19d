// Reads the samples of a 16-bit PCM WAV file as the vault stores recordings, without the web
// audio decoder (which may lack the container of another format).

import { SAMPLE_RATE } from './pcm';

const text = (b: Uint8Array, at: number) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);

/**
 * The channels of a 16 kHz 16-bit PCM WAV (one or two), as floats; null for anything else.
 * The data chunk is read as far as the bytes reach.
 */
export function storedChannels(bytes: Uint8Array): Float32Array[] | null {
  if (bytes.length < 12 || text(bytes, 0) !== 'RIFF' || text(bytes, 8) !== 'WAVE') return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let channels = 0;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = text(bytes, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ') {
      if (body + 16 > bytes.length) return null;
      const pcm = view.getUint16(body, true) === 1;
      channels = view.getUint16(body + 2, true);
      if (!pcm || (channels !== 1 && channels !== 2) || view.getUint32(body + 4, true) !== SAMPLE_RATE || view.getUint16(body + 14, true) !== 16) return null;
    } else if (id === 'data') {
      if (channels === 0) return null;
      const end = Math.min(bytes.length, body + size);
      const frames = Math.floor((end - body) / (2 * channels));
      const out = Array.from({ length: channels }, () => new Float32Array(frames));
      for (let i = 0; i < frames; i++) {
        for (let c = 0; c < channels; c++) out[c][i] = view.getInt16(body + 2 * (i * channels + c), true) / 32768;
      }
      return out;
    }
    at = body + size + (size % 2);
  }
  return null;
}
