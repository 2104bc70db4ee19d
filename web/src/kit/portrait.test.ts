import { describe, expect, it } from 'vitest';
import { TILES, fnv1a, initials, pebbleShape, pebbleTone, tileIndex } from './portrait';

describe('portraits', () => {
  it('has the 34 tiles', () => {
    expect(new Set(TILES).size).toBe(34);
  });

  it.each([
    ['', 0x811c9dc5],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('FNV-1a of %j', (t, want) => {
    expect(fnv1a(t)).toBe(want);
  });

  it.each([
    ['paint 0', 'x', 0, 0],
    ['paint 33', 'x', 33, 33],
    ['paint 34 wraps', 'x', 34, 0],
    ['paint 35 wraps', 'x', 35, 1],
    ['paint 36 is no paint', 'a', 36, (0xe40c292c % 36) % 34],
    ['a fractional paint is no paint', 'a', 2.5, (0xe40c292c % 36) % 34],
    ['no paint', 'foobar', null, (0xbf9cf968 % 36) % 34],
  ])('tile with %s', (_n, id, paint, want) => {
    expect(tileIndex(id, paint)).toBe(want);
  });

  it.each([
    [31, 3, 1], [0, 0, 0], [-1, 6, 4], [37, 2, 2],
  ])('seed %d has shape %d and tone %d', (seed, shape, tone) => {
    expect(pebbleShape(seed)).toBe(shape);
    expect(pebbleTone(seed)).toBe(tone);
  });

  it.each([
    ['Ada Lovelace', 'AL'], ['  ada  ', 'A'], ['Jean-Luc de la Tour', 'JT'], ['Öz Çelik', 'ÖÇ'], ['', ''],
  ])('initials of %j', (name, want) => {
    expect(initials(name)).toBe(want);
  });
});
