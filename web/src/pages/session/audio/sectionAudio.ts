// A section's stored recording: its address and duration, and the ranges of the session
// clock it covers, fitted to the file when the stored ranges do not match it.

import { logFailure } from '../../../platform/log';
import type { VaultClient } from '../../../platform/vault';
import type { Range, SessionDoc } from '../../../session/doc/types';
import { sectionRanges as segmentRanges, totalDuration } from '../../../session/recorder/ranges';

export const RANGE_SLACK = 0.5;
export const SHORTEST_RANGE = 0.2;
export const NEIGHBOUR_SLACK = 0.2;
export const PROBE_MS = 4000;

export type RangesDoc = Pick<SessionDoc, 'sections' | 'segments' | 'elapsed' | 'audioRanges' | 'audio'>;

/**
 * The ranges stored for a section, when any. Section ids of an online meeting come from its
 * service, so one such as "constructor" must not read what every plain object carries.
 */
function storedRanges(doc: RangesDoc, sectionId: string): Range[] | undefined {
  const all = doc.audioRanges;
  return all && Object.hasOwn(all, sectionId) ? all[sectionId] : undefined;
}

function segmentsOf(doc: RangesDoc, sectionId: string): Range[] {
  return segmentRanges(doc.segments, sectionId, doc.elapsed).filter((r) => r.to - r.from >= SHORTEST_RANGE);
}

function rangesOf(doc: RangesDoc, sectionId: string): Range[] {
  return storedRanges(doc, sectionId) ?? segmentsOf(doc, sectionId);
}

/** Takes `amount` seconds of covered time off the front of the ranges. */
export function cutFront(ranges: readonly Range[], amount: number): Range[] {
  let left = amount;
  const out: Range[] = [];
  for (const r of ranges) {
    const len = r.to - r.from;
    if (left >= len) {
      left -= len;
      continue;
    }
    out.push({ from: r.from + left, to: r.to });
    left = 0;
  }
  return out;
}

/** Takes `amount` seconds of covered time off the back of the ranges. */
export function cutBack(ranges: readonly Range[], amount: number): Range[] {
  return cutFront(
    ranges.map((r) => ({ from: -r.to, to: -r.from })).reverse(),
    amount,
  )
    .map((r) => ({ from: -r.to, to: -r.from }))
    .reverse();
}

/** Covered time of the ranges before a session second. */
function coveredBefore(ranges: readonly Range[], t: number): number {
  return ranges.reduce((s, r) => s + Math.max(0, Math.min(r.to, t) - r.from), 0);
}

/**
 * The ranges that map a section's recording onto the session clock: the stored ones when they
 * match the file (or its length is unknown), else the section's segment ranges fitted to it.
 */
export function sectionRanges(doc: RangesDoc, sectionId: string, seconds: number | null): Range[] {
  const stored = storedRanges(doc, sectionId);
  if (stored && stored.length > 0 && (seconds === null || Math.abs(totalDuration(stored) - seconds) <= RANGE_SLACK)) return stored.map((r) => ({ ...r }));
  const ranges = segmentsOf(doc, sectionId);
  if (seconds === null) return ranges;
  const excess = Math.max(0, totalDuration(ranges) - seconds);
  if (excess === 0 || ranges.length === 0) return ranges;

  const first = ranges[0].from;
  const last = ranges[ranges.length - 1].to;
  const others = doc.audio.filter((id) => id !== sectionId).map((id) => rangesOf(doc, id)).filter((r) => r.length > 0);
  const endsJustBefore = others.some((r) => {
    const end = r[r.length - 1].to;
    return end <= first + NEIGHBOUR_SLACK && first - end <= NEIGHBOUR_SLACK;
  });
  const startsAfter = others.some((r) => r[0].from >= last);
  if (endsJustBefore && !startsAfter) return cutBack(ranges, excess);

  const section = doc.sections.find((s) => s.id === sectionId);
  const person = section?.entries.find((e) => e.speakerId !== '' && e.id >= 0);
  const frontRoom = person ? coveredBefore(ranges, person.at) : 0;
  const front = Math.min(excess, frontRoom);
  return cutBack(cutFront(ranges, front), excess - front);
}

export interface LoadedAudio {
  source: string;
  seconds: number | null;
  /** Releases an object address. */
  release(): void;
}

export type DurationProbe = (source: string) => Promise<number | null>;

/** The duration of a recording from a metadata-only media element, within 4 s. */
export function probeDuration(source: string, doc: Document = document, limitMs = PROBE_MS): Promise<number | null> {
  return new Promise((resolve) => {
    const el = doc.createElement('audio');
    let done = false;
    const finish = (v: number | null) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      el.removeAttribute('src');
      try {
        el.load();
      } catch {
        // nothing to stop
      }
      resolve(v);
    };
    const timer = setTimeout(() => finish(null), limitMs);
    el.preload = 'metadata';
    el.addEventListener('loadedmetadata', () => finish(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null));
    el.addEventListener('error', () => finish(null));
    el.src = source;
  });
}

/** Whether the vault has the recording at an address: false only when it says there is none. */
export type PresenceCheck = (address: string) => Promise<boolean>;

/**
 * Asks the browser view for a recording and reads no more than its answer's head (the first
 * byte is asked for, the rest is not waited for); an object address is in hand.
 */
export async function askPresence(address: string): Promise<boolean> {
  if (address.startsWith('blob:')) return true;
  const stop = new AbortController();
  try {
    const res = await fetch(address, { credentials: 'same-origin', headers: { range: 'bytes=0-0' }, signal: stop.signal });
    return res.status !== 404;
  } catch {
    // No answer says nothing about the file: the player tries and says what it found.
    return true;
  } finally {
    stop.abort();
  }
}

/**
 * The recording's address and duration; "missing" when the vault gives none (the file was
 * removed or cannot be read), null when it cannot be had for another reason. `revision`:
 * which recording of the section.
 */
export async function loadSectionAudio(
  vault: Pick<VaultClient, 'audioUrl'>,
  sessionId: string,
  sectionId: string,
  probe: DurationProbe = (s) => probeDuration(s),
  revision?: number,
  present: PresenceCheck = askPresence,
): Promise<LoadedAudio | 'missing' | null> {
  let source: string | null;
  try {
    source = await vault.audioUrl(sessionId, sectionId, revision);
  } catch (err) {
    logFailure("reading a section's recording", err);
    return null;
  }
  // In the window the recording is read whole: no address means the vault gave none.
  if (!source || !(await present(source))) return 'missing';
  const address = source;
  const release = () => {
    if (address.startsWith('blob:')) URL.revokeObjectURL(address);
  };
  // Length unknown for now: the player learns it once the recording plays.
  const seconds = await probe(address).catch(() => null);
  return { source: address, seconds, release };
}
