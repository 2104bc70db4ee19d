import { describe, expect, it } from 'vitest';
import { fitTopbar } from './topbar-fit';

describe('top-bar fitting', () => {
  it.each([
    [1000, 700, 200, 'one-line'],
    [1000, 700, 300, 'one-line'],
    [1000, 700, 301, 'name-below'],
    [1000, 1000, 0, 'one-line'],
    [1000, 1001, 0, 'wrap'],
    [400, 900, 100, 'wrap'],
  ])('%d px available, %d needed, %d for the open picker: %s', (avail, needed, picker, want) => {
    expect(fitTopbar(avail, needed, picker)).toBe(want);
  });
});
