import { describe, expect, it } from 'vitest';
import { rms } from './pcm';
import { component, joined } from '../testing/pcm';
import { StreamResampler } from './resampler';

const sine = (hz: number, rate: number, seconds: number, amp = 0.5) =>
  Float32Array.from({ length: Math.round(rate * seconds) }, (_, i) => amp * Math.sin((2 * Math.PI * hz * i) / rate));

/** Feeds `input` in blocks of `block` samples (the capture's 4096 by default) and joins the output. */
function run(r: StreamResampler, input: Float32Array, block = 4096): Float32Array {
  const parts: Float32Array[] = [];
  for (let at = 0; at < input.length; at += block) parts.push(r.push(input.subarray(at, at + block)));
  return joined(...parts);
}

describe('StreamResampler', () => {
  it.each([44100, 48000])('from %i Hz keeps speech-band tones in level and frequency and removes what would fold back', (rate) => {
    const settle = (a: Float32Array) => a.subarray(1600, a.length - 1600);
    for (const hz of [300, 1000, 3000, 6000]) {
      const out = settle(run(new StreamResampler(rate), sine(hz, rate, 1)));
      expect(component(out, hz)).toBeCloseTo(0.5, 2);
      expect(rms(out)).toBeCloseTo(0.5 / Math.SQRT2, 2);
    }
    // 11 kHz would fold to 5 kHz (at 16 kHz), 13 kHz to 3 kHz; a box average keeps much of both.
    for (const hz of [11000, 13000]) expect(rms(settle(run(new StreamResampler(rate), sine(hz, rate, 1))))).toBeLessThan(0.005);
  });

  it('gives the same samples whatever the block size, without drifting from the input clock', () => {
    const input = sine(440, 44100, 30, 0.3);
    const whole = run(new StreamResampler(44100), input, input.length);
    const blocks = run(new StreamResampler(44100), input);
    const odd = run(new StreamResampler(44100), input, 1001);
    // Only the last few input samples wait for more.
    expect(Math.abs(whole.length - 30 * 16000)).toBeLessThan(30);
    for (const other of [blocks, odd]) {
      expect(other.length).toBe(whole.length);
      let worst = 0;
      for (let i = 0; i < whole.length; i++) worst = Math.max(worst, Math.abs(other[i] - whole[i]));
      expect(worst).toBeLessThan(1e-5);
    }
    // The 440 Hz tone is still in phase with the input's clock at the end.
    const end = whole.subarray(whole.length - 16000);
    const expected = Float32Array.from(end, (_, i) => 0.3 * Math.sin((2 * Math.PI * 440 * (whole.length - 16000 + i)) / 16000));
    let err = 0;
    for (let i = 0; i < end.length; i++) err = Math.max(err, Math.abs(end[i] - expected[i]));
    expect(err).toBeLessThan(0.01);
  });

  it('passes 16 kHz through and refuses a rate that is no rate', () => {
    const input = sine(500, 16000, 0.1);
    expect(new StreamResampler(16000).push(input)).toEqual(input);
    expect(() => new StreamResampler(0)).toThrow(RangeError);
  });
});
