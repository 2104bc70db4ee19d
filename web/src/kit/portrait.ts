/** The 34 botanical tiles behind default portraits, in their fixed order. */
export const TILES = [
  'seaholly', 'blackberries2', 'jade', 'eucalyptus2', 'mossstones', 'grasses', 'birchleaves', 'reeds', 'camellia',
  'iris', 'nightmeadow', 'pinecone2', 'tulip2', 'olive2', 'bluefeather', 'river', 'fern2', 'coralrose', 'pines',
  'acorns', 'cornflower', 'claypot', 'lake', 'heather', 'apricot', 'wheat', 'rosehips', 'lavender2', 'autumnoak',
  'sunrise', 'plum', 'canyon', 'clover', 'hydrangea2',
] as const;

/** 32-bit FNV-1a over the UTF-8 bytes of a text. */
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

/** The tile of a portrait: an integer paint 0 to 35 picks paint mod 34; otherwise the id's hash mod 36, then mod 34. */
export function tileIndex(id: string, paint?: number | null): number {
  if (typeof paint === 'number' && Number.isInteger(paint) && paint >= 0 && paint <= 35) return paint % TILES.length;
  return (fnv1a(id) % 36) % TILES.length;
}

export function pebbleShape(seed: number): number {
  return ((Math.trunc(seed) % 7) + 7) % 7;
}

export function pebbleTone(seed: number): number {
  return ((Math.trunc(seed) % 5) + 5) % 5;
}

/** Up to two initials of a name. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '';
  const first = [...words[0]][0] ?? '';
  const last = words.length > 1 ? [...words[words.length - 1]][0] ?? '' : '';
  return (first + last).toUpperCase();
}
