import { describe, expect, it } from 'vitest';
import { formatClock, formatDuration, modelName, namesList, parseClock } from './clock';

describe('clock text', () => {
  it.each([
    [0, '0:00'], [5.99, '0:05'], [59, '0:59'], [60, '1:00'], [754, '12:34'],
    [3599, '59:59'], [3600, '1:00:00'], [3661.5, '1:01:01'], [36000, '10:00:00'],
    [-3, '0:00'], [Number.NaN, '0:00'],
  ])('%s s reads %s', (s, want) => {
    expect(formatClock(s)).toBe(want);
  });

  it.each([
    ['1:05', 65], [' 12:34 ', 754], ['1:00:00', 3600], ['0:99', 99], ['2:75:80', 2 * 3600 + 75 * 60 + 80],
    ['1:5', null], ['1:005', null], ['a:00', null], ['1:00:0', null], [':30', null], ['', null], ['-1:00', null],
  ])('parses %j as %s', (t, want) => {
    expect(parseClock(t)).toBe(want);
  });

  it('reads back what it writes', () => {
    for (const s of [0, 59, 60, 3599, 3600, 7322]) expect(parseClock(formatClock(s))).toBe(s);
  });
});

describe('durations, names and model names', () => {
  it.each([
    [null, 'No time limit'], [0, 'No time limit'], [1, '1 minute'], [45, '45 minutes'],
    [60, '1 hour'], [120, '2 hours'], [90, '1 h 30 min'],
  ])('%s minutes', (m, want) => {
    expect(formatDuration(m)).toBe(want);
  });

  it.each([
    [[], ''], [['Ada'], 'Ada'], [['Ada', 'Bo', 'Cy'], 'Ada, Bo, Cy'], [['Ada', 'Bo', 'Cy', 'Di'], 'Ada, Bo and 2 more'],
  ])('names %j', (names, want) => {
    expect(namesList(names)).toBe(want);
  });

  it.each([
    ['/m/parakeet-tdt.gguf', 'parakeet-tdt'], ['C:\\m\\ggml-base.BIN', 'ggml-base'], ['model.onnx', 'model.onnx'], ['', 'no model'], [null, 'no model'],
  ])('model %j', (p, want) => {
    expect(modelName(p)).toBe(want);
  });
});
