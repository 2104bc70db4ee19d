// The interface's one writer of session notes and section recordings. Every write carries
// a generation that only rises, so the vault can refuse what is older than what it holds.

import { storedFingerprintOf } from '../doc/outside';
import { fingerprint } from '../doc/sidecar';
import type { AudioFormat, Range, Segment, SessionDoc } from '../doc/types';
import { DiscardedWrite, StalledWrite, asWriteError, failureSentence } from './errors';
import { own } from '../keyed';

/** A section recording ready to store: 16-bit WAV bytes and the session ranges they hold. */
export interface Cut {
  sectionId: string;
  wav: Uint8Array;
  ranges: Range[];
}

export interface FinishPatch {
  phase?: SessionDoc['phase'];
  segments?: Segment[];
  elapsed?: number;
}

export interface SaveQueueOptions {
  /** Stores note and sidecar (`vault_save`); the answer is not examined. */
  saveDoc: (doc: SessionDoc, generation: number) => Promise<unknown>;
  /** Stores a recording (`vault_save_audio`); the stored format, or null when a newer one is kept. */
  saveAudio: (id: string, section: string, wav: Uint8Array, generation: number) => Promise<string | null>;
  now?: () => number;
  docMs?: number;
  audioMs?: number;
}

export interface SaveFailure {
  id: string;
  title: string;
  error: string;
}

export interface AudioState {
  audio: string[];
  audioFormat?: AudioFormat;
  audioFormats?: Record<string, AudioFormat>;
  audioRanges?: Record<string, Range[]>;
}

interface Write {
  generation: number;
  promise: Promise<void>;
  resolve: () => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout> | null;
  abandoned: boolean;
}

interface Slot {
  id: string;
  section: string | null;
  /** The generation of the latest append to the section's growing recording. */
  growing: number;
  /** The newest whole recording of the section stored: its generation and the session second it holds audio up to. */
  whole: { generation: number; until: number } | null;
  running: Write | null;
  waiting: Write | null;
  abandoned: number;
  failure: { error: Error; generation: number } | null;
  landed: number;
}

interface SessionRecord {
  copy: SessionDoc | null;
  stored: { content: string; generation: number } | null;
  held: Map<string, Cut>;
  slots: Map<string | null, Slot>;
  /** By section: the generation of the newest recording this queue put on disk (an append or a whole one). */
  onDisk: Record<string, number>;
}

const NO_REVISIONS: Record<string, number> = Object.freeze({}) as Record<string, number>;

const MAX_ABANDONED = 2;

export class SaveQueue {
  private readonly opts: Required<Omit<SaveQueueOptions, 'saveDoc' | 'saveAudio'>> & SaveQueueOptions;
  private readonly sessions = new Map<string, SessionRecord>();
  private readonly storedCuts = new Map<string, { wav: WeakRef<Uint8Array>; generation: number }>();
  private readonly reopened = new Set<string>();
  private readonly listeners = new Set<() => void>();
  private observedId: string | null = null;
  private lastGeneration = 0;
  private floor = 0;
  private discards = 0;
  private holds = 0;
  private changes = 0;

  constructor(options: SaveQueueOptions) {
    this.opts = { now: () => Date.now(), docMs: 30_000, audioMs: 300_000, ...options };
  }

  // ---- documents ----------------------------------------------------------------------

  observe(doc: SessionDoc): void {
    const previous = this.observedId;
    this.merge(doc);
    this.observedId = doc.id;
    if (previous !== null && previous !== doc.id) this.cleanup(previous);
  }

  commit(doc: SessionDoc): Promise<void> {
    this.merge(doc);
    return this.queue(doc.id, null);
  }

  save(id: string): Promise<void> {
    return this.queue(id, null);
  }

  opened(doc: SessionDoc): void {
    const rec = this.sessions.get(doc.id);
    // The copy of a session whose write failed is what the vault still lacks, not what it holds.
    if (rec && (this.pending(rec) || this.failing(rec))) return;
    // A session loaded with a change of its note taken in differs from what the vault holds.
    this.record(doc.id).stored = { content: storedFingerprintOf(doc.id) ?? fingerprint(doc), generation: 0 };
  }

  reopen(id: string): void {
    this.reopened.add(id);
    const rec = this.sessions.get(id);
    if (rec?.copy && rec.copy.phase !== 'live') {
      rec.copy = { ...rec.copy, phase: 'live' };
      this.notify();
    }
  }

  async finish(id: string, cuts: Cut[], patch?: FinishPatch): Promise<void> {
    if (patch?.phase === 'done') this.reopened.delete(id);
    const rec = this.record(id);
    if (patch && rec.copy) {
      const next = { ...rec.copy };
      if (patch.phase !== undefined) next.phase = patch.phase;
      if (patch.segments !== undefined) next.segments = patch.segments;
      if (patch.elapsed !== undefined) next.elapsed = patch.elapsed;
      rec.copy = next;
    }
    for (const cut of cuts) rec.held.set(cut.sectionId, cut);
    const discards = this.discards;
    const outcomes = await Promise.allSettled(cuts.map((c) => this.queue(id, c.sectionId)));
    if (this.discards !== discards) throw new DiscardedWrite();
    await this.queue(id, null);
    const failed = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected');
    if (failed) throw failed.reason;
  }

  async storeCut(id: string, cut: Cut): Promise<boolean> {
    await this.finish(id, [cut]);
    return this.cutGeneration(id, cut) !== null;
  }

  /** A generation for an append to a section's growing recording, above every write issued so far. */
  growGeneration(id: string, section: string): number {
    const slot = this.slotOf(id, section);
    slot.growing = this.issue();
    return slot.growing;
  }

  /**
   * The session second up to which a whole recording of the section holds audio, when this
   * queue stored it after the section's latest append; else null.
   */
  storedUntil(id: string, section: string): number | null {
    const slot = this.sessions.get(id)?.slots.get(section);
    return slot?.whole && slot.whole.generation > slot.growing ? slot.whole.until : null;
  }

  /** A whole recording of the section queued after its latest append is still being written. */
  storingWhole(id: string, section: string): boolean {
    const slot = this.sessions.get(id)?.slots.get(section);
    if (!slot) return false;
    return [slot.running, slot.waiting].some((w) => w !== null && w.generation > slot.growing);
  }

  /** A whole recording of the section was queued after its latest append (and may have landed first). */
  overtook(id: string, section: string): boolean {
    const slot = this.sessions.get(id)?.slots.get(section);
    if (!slot) return false;
    const later = (w: Write | null) => w !== null && w.generation > slot.growing;
    return slot.landed > slot.growing || later(slot.running) || later(slot.waiting);
  }

  /**
   * The vault holds the section's growing recording over these ranges: the copy records it
   * (unless a whole recording of the section landed after that append) and the note follows.
   */
  grown(id: string, section: string, ranges: Range[], format: AudioFormat): Promise<void> {
    const rec = this.sessions.get(id);
    const slot = rec?.slots.get(section);
    if (!rec?.copy || !slot || slot.landed > slot.growing) return Promise.resolve();
    const copy = rec.copy;
    rec.copy = {
      ...copy,
      audio: copy.audio.includes(section) ? copy.audio : [...copy.audio, section],
      audioFormat: copy.audioFormat ?? format,
      audioFormats: { ...copy.audioFormats, [section]: format },
      audioRanges: { ...copy.audioRanges, [section]: ranges },
    };
    markOnDisk(rec, section, slot.growing);
    this.notify();
    return this.queue(id, null);
  }

  cutGeneration(id: string, cut: Cut): number | null {
    const stored = this.storedCuts.get(cutKey(id, cut.sectionId));
    return stored && stored.wav.deref() === cut.wav ? stored.generation : null;
  }

  audioGenerations(id: string): Record<string, number> {
    const out: Record<string, number> = {};
    const prefix = cutKey(id, '');
    for (const [key, value] of this.storedCuts) {
      if (key.startsWith(prefix)) out[key.slice(prefix.length)] = value.generation;
    }
    return out;
  }

  /**
   * By section, a number that changes whenever this queue put a new recording of it on disk
   * (a grown piece or a whole recording): what was read of the file before is out of date.
   */
  audioRevisions(id: string): Record<string, number> {
    return this.sessions.get(id)?.onDisk ?? NO_REVISIONS;
  }

  audioOf(id: string): AudioState {
    const copy = this.sessions.get(id)?.copy;
    if (!copy) return { audio: [] };
    const out: AudioState = { audio: copy.audio ?? [] };
    if (copy.audioFormat) out.audioFormat = copy.audioFormat;
    if (copy.audioFormats) out.audioFormats = copy.audioFormats;
    if (copy.audioRanges) out.audioRanges = copy.audioRanges;
    return out;
  }

  snapshot(id: string): SessionDoc | null {
    const rec = this.sessions.get(id);
    return rec && (this.pending(rec) || this.failing(rec)) ? rec.copy : null;
  }

  heldCut(id: string, section: string): Cut | null {
    return this.sessions.get(id)?.held.get(section) ?? null;
  }

  // ---- waiting and recovery -----------------------------------------------------------

  async retry(): Promise<void> {
    const waits: Promise<void>[] = [];
    for (const [id, rec] of [...this.sessions]) {
      if (!this.failing(rec) && rec.held.size === 0) continue;
      for (const section of [...rec.held.keys()]) waits.push(this.queue(id, section));
      waits.push(this.queue(id, null));
    }
    await Promise.allSettled(waits);
  }

  async settled(): Promise<void> {
    for (;;) {
      const waits = this.pendingWrites(null);
      if (waits.length === 0) break;
      await Promise.allSettled(waits);
    }
    for (const rec of this.sessions.values()) {
      for (const slot of rec.slots.values()) if (slot.failure) throw slot.failure.error;
    }
  }

  async idle(id: string): Promise<void> {
    for (;;) {
      const waits = this.pendingWrites(id);
      if (waits.length === 0) return;
      await Promise.allSettled(waits);
    }
  }

  async hold<T>(fn: () => Promise<T> | T): Promise<T> {
    this.holds += 1;
    try {
      return await fn();
    } finally {
      this.holds -= 1;
      if (this.holds === 0) for (const rec of [...this.sessions.values()]) for (const slot of rec.slots.values()) this.start(slot);
    }
  }

  discard(): void {
    this.floor = this.lastGeneration;
    this.discards += 1;
    for (const [id, rec] of [...this.sessions]) {
      for (const slot of rec.slots.values()) {
        for (const w of [slot.running, slot.waiting]) {
          if (!w) continue;
          stopTimer(w);
          w.reject(new DiscardedWrite());
        }
      }
      rec.slots.clear();
      rec.held.clear();
      if (id !== this.observedId) this.sessions.delete(id);
    }
    this.notify();
  }

  forget(id: string): boolean {
    const rec = this.sessions.get(id);
    if (rec && (this.pending(rec) || this.failing(rec))) return false;
    this.sessions.delete(id);
    this.reopened.delete(id);
    for (const key of [...this.storedCuts.keys()]) if (key.startsWith(cutKey(id, ''))) this.storedCuts.delete(key);
    if (this.observedId === id) this.observedId = null;
    this.notify();
    return true;
  }

  // ---- state for views ----------------------------------------------------------------

  unsaved(): boolean {
    for (const rec of this.sessions.values()) if (this.pending(rec) || this.failing(rec)) return true;
    return false;
  }

  /** The latest copy of the session differs from what this queue last stored of it. */
  changed(id: string): boolean {
    const rec = this.sessions.get(id);
    if (!rec?.copy) return false;
    return !rec.stored || rec.stored.content !== fingerprint(rec.copy);
  }

  failed(id: string): boolean {
    const rec = this.sessions.get(id);
    return rec ? this.failing(rec) : false;
  }

  failures(): SaveFailure[] {
    const out: SaveFailure[] = [];
    for (const [id, rec] of this.sessions) {
      const slot = [...rec.slots.values()].find((s) => s.failure);
      if (!slot?.failure) continue;
      out.push({ id, title: rec.copy?.title || id, error: failureSentence(slot.failure.error) });
    }
    return out;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  // ---- internals ----------------------------------------------------------------------

  /** Rises whenever what `unsaved`, `failures` or `audioOf` report may have changed. */
  get version(): number {
    return this.changes;
  }

  private notify(): void {
    this.changes += 1;
    for (const fn of [...this.listeners]) fn();
  }

  private record(id: string): SessionRecord {
    let rec = this.sessions.get(id);
    if (!rec) {
      rec = { copy: null, stored: null, held: new Map(), slots: new Map(), onDisk: NO_REVISIONS };
      this.sessions.set(id, rec);
    }
    return rec;
  }

  private pending(rec: SessionRecord): boolean {
    if (rec.held.size > 0) return true;
    for (const slot of rec.slots.values()) if (slot.running || slot.waiting) return true;
    return false;
  }

  private failing(rec: SessionRecord): boolean {
    for (const slot of rec.slots.values()) if (slot.failure) return true;
    return false;
  }

  private abandonedIn(rec: SessionRecord): boolean {
    for (const slot of rec.slots.values()) if (slot.abandoned > 0) return true;
    return false;
  }

  private pendingWrites(id: string | null): Promise<void>[] {
    const out: Promise<void>[] = [];
    for (const [sid, rec] of this.sessions) {
      if (id !== null && sid !== id) continue;
      for (const slot of rec.slots.values()) {
        if (slot.running) out.push(slot.running.promise);
        if (slot.waiting) out.push(slot.waiting.promise);
      }
    }
    return out;
  }

  private merge(doc: SessionDoc): void {
    const reopened = this.reopened.has(doc.id);
    const incoming: SessionDoc = reopened && doc.phase === 'done' ? { ...doc, phase: 'live' } : doc;
    const rec = this.record(doc.id);
    const copy = rec.copy;
    if (!copy) {
      rec.copy = { ...incoming, audio: [...(incoming.audio ?? [])] };
      return;
    }
    const mine = copy.audio ?? [];
    const next: SessionDoc = {
      ...incoming,
      audio: [...mine, ...(incoming.audio ?? []).filter((s) => !mine.includes(s))],
      phase: copy.phase === 'done' && !reopened ? 'done' : incoming.phase,
    };
    const format = copy.audioFormat ?? incoming.audioFormat;
    if (format) next.audioFormat = format;
    else delete next.audioFormat;
    if (copy.audioFormats || incoming.audioFormats) next.audioFormats = { ...incoming.audioFormats, ...copy.audioFormats };
    const theirs = incoming.audioRanges;
    const ours = copy.audioRanges;
    if (ours && (!theirs || Object.keys(theirs).every((k) => k in ours))) next.audioRanges = ours;
    else if (theirs || ours) next.audioRanges = { ...theirs, ...ours };
    else delete next.audioRanges;
    rec.copy = next;
  }

  private issue(): number {
    const generation = Math.max(this.lastGeneration + 1, Math.floor(this.opts.now()));
    this.lastGeneration = generation;
    return generation;
  }

  private slotOf(id: string, section: string | null): Slot {
    const rec = this.record(id);
    let slot = rec.slots.get(section);
    if (!slot) {
      slot = { id, section, growing: 0, whole: null, running: null, waiting: null, abandoned: 0, failure: null, landed: 0 };
      rec.slots.set(section, slot);
    }
    return slot;
  }

  private queue(id: string, section: string | null): Promise<void> {
    const slot = this.slotOf(id, section);
    if (slot.waiting) return slot.waiting.promise;
    const wasIdle = !slot.running && !slot.failure;
    const write = newWrite(this.issue());
    this.time(slot, write);
    slot.waiting = write;
    this.start(slot);
    if (wasIdle) this.notify();
    return write.promise;
  }

  private start(slot: Slot): void {
    if (this.holds > 0 || slot.running || !slot.waiting || slot.abandoned >= MAX_ABANDONED) return;
    const write = slot.waiting;
    slot.waiting = null;
    slot.running = write;
    // The time a write waited behind a slow one (which has its own limit) does not count
    // against it: it gets its whole time from when it is sent.
    this.time(slot, write);
    const perform = slot.section === null ? this.writeDoc(slot, write) : this.writeAudio(slot, write);
    perform.then(
      () => this.settle(slot, write, null),
      (error: unknown) => this.settle(slot, write, asWriteError(error)),
    );
  }

  private async writeDoc(slot: Slot, write: Write): Promise<void> {
    const rec = this.sessions.get(slot.id);
    const copy = rec?.copy;
    if (!rec || !copy) return;
    const content = fingerprint(copy);
    // An abandoned write may still land with other content: only a newer write fences it off.
    if (rec.stored && rec.stored.content === content && slot.abandoned === 0) return;
    const updatedAt = new Date(this.opts.now()).toISOString();
    await this.opts.saveDoc({ ...copy, updatedAt }, write.generation);
    if (write.generation <= this.floor) return;
    const current = this.sessions.get(slot.id);
    if (current && (!current.stored || write.generation > current.stored.generation)) {
      current.stored = { content, generation: write.generation };
    }
  }

  private async writeAudio(slot: Slot, write: Write): Promise<void> {
    const section = slot.section as string;
    const cut = this.sessions.get(slot.id)?.held.get(section);
    if (!cut) return;
    const answer = await this.opts.saveAudio(slot.id, section, cut.wav, write.generation);
    const format: AudioFormat | null = answer === null ? null : answer === 'm4a' ? 'm4a' : 'wav';
    if (write.generation <= this.floor) return;
    const key = cutKey(slot.id, section);
    const rec = this.sessions.get(slot.id);
    if (format !== null) {
      const known = this.storedCuts.get(key);
      if (!known || known.generation < write.generation) {
        this.storedCuts.set(key, { wav: new WeakRef(cut.wav), generation: write.generation });
      }
      if (rec) markOnDisk(rec, section, write.generation);
      const until = cut.ranges.length > 0 ? cut.ranges[cut.ranges.length - 1].to : null;
      if (until !== null && (!slot.whole || slot.whole.generation < write.generation)) slot.whole = { generation: write.generation, until };
    }
    if (rec && rec.held.get(section) === cut) rec.held.delete(section);
    if (format === null || write.generation < slot.landed || !rec?.copy) return;
    const copy = rec.copy;
    const audio = copy.audio.includes(section) ? copy.audio : [...copy.audio, section];
    rec.copy = {
      ...copy,
      audio,
      audioFormat: copy.audioFormat ?? format,
      audioFormats: { ...copy.audioFormats, [section]: format },
      audioRanges: { ...copy.audioRanges, [section]: cut.ranges },
    };
    // The queue keeps and shows a failed write.
    this.queue(slot.id, null).catch(() => undefined);
  }

  private settle(slot: Slot, write: Write, error: Error | null): void {
    if (write.generation <= this.floor) return;
    stopTimer(write);
    if (slot.running === write) slot.running = null;
    else if (write.abandoned) {
      write.abandoned = false;
      slot.abandoned -= 1;
    }
    if (!error) {
      slot.landed = Math.max(slot.landed, write.generation);
      if (slot.failure && slot.failure.generation <= write.generation) slot.failure = null;
      write.resolve();
    } else {
      this.fail(slot, error, write.generation);
      write.reject(error);
    }
    this.start(slot);
    this.cleanup(slot.id);
    this.notify();
  }

  /** (Re)starts the write's stall timer with the slot's whole time. */
  private time(slot: Slot, write: Write): void {
    stopTimer(write);
    write.timer = setTimeout(() => this.stall(slot, write), slot.section === null ? this.opts.docMs : this.opts.audioMs);
  }

  private stall(slot: Slot, write: Write): void {
    write.timer = null;
    if (write.generation <= this.floor) return;
    if (slot.running === write) {
      slot.running = null;
      slot.abandoned += 1;
      write.abandoned = true;
    } else if (slot.waiting === write) {
      slot.waiting = null;
    } else return;
    const error = new StalledWrite(slot.section === null ? this.opts.docMs : this.opts.audioMs);
    this.fail(slot, error, write.generation);
    write.reject(error);
    this.start(slot);
    this.notify();
  }

  private fail(slot: Slot, error: Error, generation: number): void {
    if (slot.landed >= generation) return;
    if (slot.failure && slot.failure.generation > generation) return;
    slot.failure = { error, generation };
  }

  private cleanup(id: string): void {
    if (id === this.observedId) return;
    const rec = this.sessions.get(id);
    if (!rec || this.pending(rec) || this.failing(rec) || this.abandonedIn(rec)) return;
    this.sessions.delete(id);
  }
}

function markOnDisk(rec: SessionRecord, section: string, generation: number): void {
  if ((own(rec.onDisk, section) ?? 0) >= generation) return;
  rec.onDisk = { ...rec.onDisk, [section]: generation };
}

function cutKey(id: string, section: string): string {
  return `${id}\u0000${section}`;
}

function newWrite(generation: number): Write {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  // Callers that do not wait for a write must not see an unhandled rejection.
  promise.catch(() => undefined);
  return { generation, promise, resolve, reject, timer: null, abandoned: false };
}

function stopTimer(w: Write): void {
  if (w.timer !== null) clearTimeout(w.timer);
  w.timer = null;
}
