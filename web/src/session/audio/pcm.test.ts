import { describe, expect, it } from 'vitest';
import { base64ToInt16, bytesToBase64 } from './base64';
import { encodeWav, floatTo16 } from './pcm';

const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');

describe('encodeWav', () => {
  it('writes the 44-byte header and little-endian samples of a mono file', () => {
    expect(hex(encodeWav(new Int16Array([1, -2, 32767]), 1))).toBe(
      '52494646' + '2a000000' + '57415645' + '666d7420' + '10000000' + '0100' + '0100' +
        '803e0000' + '007d0000' + '0200' + '1000' + '64617461' + '06000000' + '0100' + 'feff' + 'ff7f',
    );
  });

  it('writes byte rate and block align for two channels', () => {
    const wav = encodeWav(new Int16Array([-32768, 0, 5, 6]), 2);
    expect(hex(wav.subarray(22, 36))).toBe('0200' + '803e0000' + '00fa0000' + '0400' + '1000');
    expect(hex(wav.subarray(40))).toBe('08000000' + '0080' + '0000' + '0500' + '0600');
  });
});

describe('floatTo16', () => {
  it.each([
    [0, 0],
    [1, 32767],
    [2, 32767],
    [-1, -32768],
    [-5, -32768],
    [0.5, 16383],
    [-0.5, -16384],
    [-0.00001, 0],
    [Number.NaN, 0],
  ])('%f → %i', (v, want) => {
    expect(floatTo16(v)).toBe(want);
  });
});

describe('base64', () => {
  it('round-trips samples across the 32 KiB pieces', () => {
    const samples = Int16Array.from({ length: 40000 }, (_, i) => (i * 37) % 65536 - 32768);
    const b64 = bytesToBase64(new Uint8Array(samples.buffer));
    expect(b64.length % 4).toBe(0);
    expect(Array.from(base64ToInt16(b64))).toEqual(Array.from(samples));
  });
});
