// Where a person stands when they walk into a placed sub-room of the meeting's space.
//
// Positions are fractions (x of the width, y of the height). Distances are measured in
// widths, so a height fraction counts 1/aspect. A person is `size` widths across; they
// keep a minimum gap of 1.39 sizes to others where room allows, and stay inside margins
// of 0.8 sizes (across) and 1 size (down), each at most 0.45.

import type { Spot } from './types';

export interface PlacedRoom {
  x: number;
  y: number;
  /** Radius of the room's circle, in widths. */
  r: number;
  /** Width over height, 3:2 by default. */
  aspect?: number;
  /** A person's size in widths, 0.05 by default. */
  size?: number;
}

export const DEFAULT_ASPECT = 3 / 2;
export const DEFAULT_SIZE = 0.05;
export const WALK_GAP = 1.1;
export const MIN_GAP = 1.39;
export const LEAVE_DISTANCE = 0.7;
const RING_FACTORS = [0.5, 0.75, 1];
const RING_GAPS = [0.25, 0.5, 1];
const ANGLES = 36;

/** Distance in widths between two spots of a space with the given aspect ratio. */
export function distance(a: Spot, b: Spot, aspect = DEFAULT_ASPECT): number {
  return Math.hypot(a.x - b.x, (a.y - b.y) / aspect);
}

function clampToMargins(p: Spot, aspect: number, size: number): Spot {
  const mx = Math.min(0.45, 0.8 * size);
  const my = Math.min(0.45, 1 * size * aspect);
  return { x: Math.min(1 - mx, Math.max(mx, p.x)), y: Math.min(1 - my, Math.max(my, p.y)) };
}

/**
 * The spot for a person entering a placed room: their own when it lies inside the room's
 * circle; else the best candidate on rings around the room's place.
 */
export function placeInRoom(room: PlacedRoom, current: Spot | undefined, others: readonly Spot[]): Spot {
  const aspect = room.aspect ?? DEFAULT_ASPECT;
  const size = room.size ?? DEFAULT_SIZE;
  const centre = { x: room.x, y: room.y };
  if (current && distance(current, centre, aspect) <= room.r) return current;
  const minGap = MIN_GAP * size;
  const radii = [...RING_FACTORS.map((f) => f * room.r), ...RING_GAPS.map((g) => room.r + g * minGap)];
  const from = current ?? centre;
  let best: { spot: Spot; score: number[] } | null = null;
  for (const radius of radii) {
    for (let k = 0; k < ANGLES; k++) {
      const a = (2 * Math.PI * k) / ANGLES;
      const spot = clampToMargins({ x: centre.x + radius * Math.cos(a), y: centre.y + radius * Math.sin(a) * aspect }, aspect, size);
      const nearest = others.reduce((m, o) => Math.min(m, distance(spot, o, aspect)), Infinity);
      const keepsGap = nearest >= minGap ? 0 : 1;
      const inside = distance(spot, centre, aspect) <= room.r ? 0 : 1;
      const pushes = others.some((o) => distance(spot, o, aspect) < LEAVE_DISTANCE * size) ? 1 : 0;
      const score = [keepsGap, inside, pushes, distance(spot, from, aspect)];
      if (!best || lexLess(score, best.score)) best = { spot, score };
    }
  }
  return best!.spot;
}

function lexLess(a: number[], b: number[]): boolean {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return a[i] < b[i];
  return false;
}
