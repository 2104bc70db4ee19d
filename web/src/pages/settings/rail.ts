// Keyboard moves of the vertical tab rail.

/** The tab index a key moves to, or null for other keys. Down/Right next, Up/Left previous (both wrap), Home first, End last. */
export function railMove(key: string, index: number, count: number): number | null {
  switch (key) {
    case 'ArrowDown':
    case 'ArrowRight':
      return (index + 1) % count;
    case 'ArrowUp':
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
