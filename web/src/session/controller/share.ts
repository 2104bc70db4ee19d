// The live share of the held session: at most one connection, the document and its meta
// written after a quiet moment, and the participants' edits merged back.

import { logFailure } from '../../platform/log';
import type { SessionDoc, Summary } from '../doc/types';
import { canonicalJson } from '../doc/sidecar';
import { withSummariesOutdated } from '../summary/request';
import type { Core, SliceWriter } from './core';
import { Moment } from './moment';
import type { ShareConnection, ShareEdit, ShareFailure, SharePort, ShareSummaryEdit } from './ports';
import type { ShareRecord, ShareSlice } from './types';

const QUIET_MS = 800;
/** The longest a change of the shared session waits for its quiet moment. */
const MOST_WAIT_MS = 3000;
const ELAPSED_MS = 5000;
const COPIED_MS = 1800;

/**
 * The most a participant's edit may hold, in UTF-8 bytes: the summary and action limits are
 * the ones the program's own summaries are held to; a line is at most what a transcript line
 * can be with a wide margin. An edit past one of them is not taken.
 */
export const SHARE_EDIT_LIMITS = {
  lineBytes: 16 << 10,
  summaryBytes: 256 << 10,
  actionBytes: 4 << 10,
  actions: 100,
} as const;

const utf8 = new TextEncoder();

/** Whether the UTF-8 form of `text` is longer than `max` bytes. */
function overBytes(text: string, max: number): boolean {
  // A UTF-16 unit takes one to three bytes (a pair of them four).
  if (text.length > max) return true;
  if (text.length * 3 <= max) return false;
  return utf8.encode(text).length > max;
}

/** What of a participant's edit is past a limit, or null when it is within all of them. */
function overLimit(edit: ShareEdit): string | null {
  const l = SHARE_EDIT_LIMITS;
  if (edit.kind === 'entry') return overBytes(edit.text, l.lineBytes) ? `a line over ${l.lineBytes >> 10} KiB` : null;
  if (overBytes(edit.text, l.summaryBytes)) return `a summary over ${l.summaryBytes >> 10} KiB`;
  if (edit.actions.length > l.actions) return `a summary with more than ${l.actions} actions`;
  if (edit.actions.some((a) => overBytes(a.text, l.actionBytes))) return `an action over ${l.actionBytes >> 10} KiB`;
  return null;
}

interface Slot {
  conn: ShareConnection;
  session: string;
  part: number;
  /** The summary texts last written to the share, by section. */
  given: Map<string, string>;
  /** The limits a participant's edit went past, each logged once. */
  refused: Set<string>;
  offs: (() => void)[];
}

/** The text and actions of a summary, the same for the same content whatever order the keys of its actions came in. */
const summaryKey = (s: Pick<Summary, 'text' | 'actions'> | undefined) => canonicalJson(s ? [s.text, s.actions] : null);

export class ShareSlot {
  private slot: Slot | null = null;
  private ticket = 0;
  private session: string | null = null;
  private quiet: ReturnType<typeof setTimeout> | null = null;
  private elapsed: ReturnType<typeof setInterval> | null = null;
  private readonly copied = new Moment<boolean>((on) => this.view.set({ shareCopied: on }), false, COPIED_MS);
  private lastDoc: SessionDoc | null = null;
  /** The shared part last seen unwritten, and since when something waits to be written. */
  private waiting: SessionDoc | null = null;
  private waitingSince = 0;

  constructor(
    private readonly core: Core,
    private readonly port: SharePort | null,
    private readonly view: SliceWriter<ShareSlice>,
  ) {}

  get available(): boolean {
    return this.port !== null;
  }

  async start(): Promise<void> {
    const core = this.core;
    const session = core.heldId();
    if (!this.port || !session) return;
    this.close();
    const ticket = ++this.ticket;
    const room = this.port.newRoomId();
    this.session = session;
    // Nothing is shared until the sync server took the share: no "live", no link yet.
    this.setRecord({ room, live: false, connecting: true, allowEdits: false, peers: 0 });
    let conn: ShareConnection;
    try {
      conn = await this.port.connect(room, { name: 'Host', role: 'host' });
    } catch (error) {
      core.log(`[ossler] live share of ${session}: ${error instanceof Error ? error.message : String(error)}`);
      if (ticket === this.ticket && this.session === session) this.setRecord({ room, live: false, allowEdits: false, peers: 0, failure: failureOf(error) });
      return;
    }
    // A newer start (or a stop) came first: this connection is not wanted any more.
    if (ticket !== this.ticket || core.heldId() !== session) {
      conn.destroy();
      return;
    }
    const slot: Slot = { conn, session, part: core.access.part(session), given: new Map(), refused: new Set(), offs: [] };
    this.slot = slot;
    this.setRecord({ room, live: true, allowEdits: false, peers: 0 });
    void this.copyLink(room);
    slot.offs.push(conn.onPeers(() => this.patchRecord({ peers: Math.max(0, conn.peers() - 1) })));
    slot.offs.push(conn.onEdits((edits) => void this.merge(slot, edits)));
    if (conn.onRejected) slot.offs.push(conn.onRejected(() => this.rejected(slot)));
    if (conn.onConnection)
      slot.offs.push(
        conn.onConnection((connected) => {
          if (this.slot === slot && this.core.st().share?.live) this.patchRecord({ lost: !connected });
        }),
      );
    conn.writeMeta({ live: true, ended: false, allowEdits: false });
    this.writeDoc(slot);
    this.elapsed = setInterval(() => {
      const record = this.core.st().share;
      if (record?.live && this.slot === slot) slot.conn.writeMeta({ live: true, ended: false, allowEdits: record.allowEdits, elapsed: Math.floor(this.core.clock.now()) });
    }, ELAPSED_MS);
  }

  stop(): void {
    const record = this.core.st().share;
    if (!record) return;
    // A share that never ran has nothing to end: the card goes back to its start.
    if (!record.live && !record.ended) {
      this.drop();
      return;
    }
    this.ticket += 1;
    const slot = this.slot;
    if (slot) {
      slot.conn.writeMeta({ live: false, ended: true, allowEdits: false });
      this.detach(slot);
    }
    this.setRecord({ ...record, live: false, ended: true, allowEdits: false, lost: false });
  }

  toggleEdits(on: boolean): void {
    const record = this.core.st().share;
    if (!record) return;
    this.setRecord({ ...record, allowEdits: on });
    this.slot?.conn.writeMeta({ live: record.live, ended: record.ended === true, allowEdits: on });
  }

  async copyLink(room?: string): Promise<void> {
    const record = this.core.st().share;
    const r = room ?? record?.room;
    // Only the link of a share that runs: any other would open a page that shows nothing.
    if (!this.port || !r || !record?.live || record.room !== r) return;
    try {
      await navigator.clipboard.writeText(this.port.link(r));
    } catch (err) {
      logFailure('copying the share link', err);
      return;
    }
    this.copied.flash(true);
  }

  link(room: string): string {
    return this.port ? this.port.link(room) : '';
  }

  /** The host part of the sync server ('' without a share port). */
  server(): string {
    return this.port?.server?.() ?? '';
  }

  /** The meeting ended: the share is no longer live and marked ended. */
  meetingEnded(): void {
    const record = this.core.st().share;
    // A share still connecting when the meeting ends is abandoned; the card offers it again.
    if (record?.connecting) {
      this.drop();
      return;
    }
    if (!record?.live) return;
    this.slot?.conn.writeMeta({ live: false, ended: true, allowEdits: record.allowEdits });
    this.setRecord({ ...record, live: false, ended: true });
  }

  /** Another session became held, or the shared one was reopened: the share goes. */
  heldChanged(): void {
    const held = this.core.heldId();
    if (this.session === null) return;
    if (held !== null && (held !== this.session || (this.slot && this.slot.part !== this.core.access.part(held)))) this.drop();
  }

  /**
   * The document changed: written after 800 ms without a change of what is shared, and at
   * the latest 3 s after the first change. A live meeting changes the state several times a
   * second (its clock, the levels) without touching what is shared: that does not put the
   * write off.
   */
  changed(): void {
    const slot = this.slot;
    if (!slot || this.core.heldId() !== slot.session) return;
    const doc = this.core.buildDoc();
    if (!doc || (this.lastDoc && sameShared(doc, this.lastDoc))) return;
    if (this.quiet && this.waiting && sameShared(doc, this.waiting)) return;
    const now = Date.now();
    if (!this.quiet) this.waitingSince = now;
    this.waiting = doc;
    if (this.quiet) clearTimeout(this.quiet);
    this.quiet = setTimeout(
      () => {
        this.quiet = null;
        if (this.slot === slot) this.writeDoc(slot);
      },
      Math.max(0, Math.min(QUIET_MS, this.waitingSince + MOST_WAIT_MS - now)),
    );
  }

  mirrorEntryText(sectionId: string, entryId: number, text: string): void {
    if (this.slot && this.core.heldId() === this.slot.session) this.slot.conn.writeEntryText(sectionId, entryId, text);
  }

  mirrorSummary(sectionId: string, before: Summary | undefined, edit: ShareSummaryEdit): void {
    if (this.slot && this.core.heldId() === this.slot.session) this.slot.conn.mirrorSummary?.(sectionId, before, edit);
  }

  /** The sync server refused the share for good: it is no longer live, and the card says so. */
  private rejected(slot: Slot): void {
    if (this.slot !== slot) return;
    this.core.log(`[ossler] live share of ${slot.session}: the sync server refused the connection`);
    this.ticket += 1;
    this.detach(slot);
    const record = this.core.st().share;
    if (record) this.setRecord({ ...record, live: false, allowEdits: false, peers: 0, lost: false, failure: { reason: 'refused', withoutToken: false } });
  }

  /** A summary committed while no session is held goes to its session's share, not live. */
  push(session: string, doc: SessionDoc): void {
    const slot = this.slot;
    if (!slot || slot.session !== session) return;
    // The meta first, so the document is never written as live again.
    slot.conn.writeMeta({ live: false, ended: true, allowEdits: this.core.st().share?.allowEdits ?? false });
    slot.conn.writeDoc(doc);
    for (const s of doc.sections) slot.given.set(s.id, summaryKey(s.summary));
  }

  drop(): void {
    this.ticket += 1;
    if (this.slot) this.detach(this.slot);
    this.session = null;
    if (this.core.st().share) this.setRecord(null);
  }

  private close(): void {
    if (this.slot) this.detach(this.slot);
  }

  private detach(slot: Slot): void {
    for (const off of slot.offs.splice(0)) off();
    slot.conn.destroy();
    if (this.slot === slot) this.slot = null;
    if (this.quiet) clearTimeout(this.quiet);
    if (this.elapsed) clearInterval(this.elapsed);
    this.quiet = null;
    this.waiting = null;
    this.elapsed = null;
  }

  private writeDoc(slot: Slot): void {
    const doc = this.core.buildDoc();
    if (!doc) return;
    this.lastDoc = doc;
    this.waiting = null;
    slot.conn.writeDoc(doc);
    for (const s of doc.sections) slot.given.set(s.id, summaryKey(s.summary));
  }

  private async merge(slot: Slot, all: ShareEdit[]): Promise<void> {
    const core = this.core;
    // Anyone with the link can write into the shared document; the session takes what they
    // wrote only while the host allows edits, and no more than the limits. What it does not
    // allow is written back over, so that no participant reads it as the session's.
    if (this.slot !== slot) return;
    if (core.st().share?.allowEdits !== true) {
      this.restore(slot, all);
      return;
    }
    const tooLarge: ShareEdit[] = [];
    const edits = all.filter((e) => {
      const over = overLimit(e);
      if (over && !slot.refused.has(over)) {
        slot.refused.add(over);
        core.log(`[ossler] live share of ${slot.session}: a participant's edit was not taken: ${over}`);
      }
      if (over) tooLarge.push(e);
      return over === null;
    });
    if (tooLarge.length > 0) this.restore(slot, tooLarge);
    if (edits.length === 0) return;
    const locked = core.pipeline().isRunning(slot.session);
    // Machine lines held while the transcript is improved: written back like a refused edit.
    const held: ShareEdit[] = [];
    await core.access.commit(
      slot.session,
      (doc) => {
        let changed = false;
        const sections = doc.sections.map((section) => {
          let next = section;
          for (const e of edits) {
            if (e.sectionId !== section.id) continue;
            if (e.kind === 'entry') {
              const entry = next.entries.find((x) => x.id === e.entryId);
              if (!entry || entry.text === e.text) continue;
              if (entry.src !== undefined && locked) {
                held.push(e);
                continue;
              }
              next = { ...next, entries: next.entries.map((x) => (x.id === e.entryId ? { ...x, text: e.text, edited: true as const } : x)) };
              changed = true;
            } else {
              const theirs = summaryKey(e);
              if (theirs === summaryKey(next.summary) || theirs === slot.given.get(section.id)) continue;
              const summary: Summary = { ...(next.summary ?? { actions: [] }), text: e.text, actions: e.actions, edited: true };
              next = { ...next, summary };
              changed = true;
            }
          }
          return next;
        });
        // A participant's line edit outdates the summary over it, as the host's own edit does.
        return changed ? withSummariesOutdated({ ...doc, sections }, doc) : null;
      },
      slot.part,
    );
    if (held.length > 0 && this.slot === slot) this.restore(slot, held);
  }

  /** Writes the held session's own lines and summaries over the participants' edits. */
  private restore(slot: Slot, refused: ShareEdit[]): void {
    const doc = this.core.heldId() === slot.session ? this.core.buildDoc() : null;
    if (!doc) return;
    for (const e of refused) {
      const section = doc.sections.find((s) => s.id === e.sectionId);
      if (!section) continue;
      if (e.kind === 'summary') {
        slot.conn.restoreSummary?.(e.sectionId, section.summary);
        continue;
      }
      const entry = section.entries.find((x) => x.id === e.entryId);
      if (entry && entry.text !== e.text) slot.conn.writeEntryText(e.sectionId, e.entryId, entry.text);
    }
  }

  private setRecord(record: ShareRecord | null): void {
    this.view.set({ share: record });
  }

  private patchRecord(patch: Partial<ShareRecord>): void {
    const record = this.core.st().share;
    if (record) this.setRecord({ ...record, ...patch });
  }
}

/** The reason a failed connect carries, "unreachable" when it names none. */
function failureOf(error: unknown): ShareFailure {
  const e = (error ?? {}) as Partial<ShareFailure>;
  const reason = e.reason === 'refused' || e.reason === 'noAnswer' || e.reason === 'unreachable' ? e.reason : 'unreachable';
  return { reason, withoutToken: e.withoutToken === true };
}

function sameShared(a: SessionDoc, b: SessionDoc): boolean {
  return a.title === b.title && a.sections === b.sections && a.speakers === b.speakers && a.phase === b.phase;
}
