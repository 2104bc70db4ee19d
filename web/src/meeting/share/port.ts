// The live share as the session controller uses it: room ids, links, and a connection that
// writes the held session into the shared document and reports the participants' edits.

import type * as Y from 'yjs';
import type { SessionDoc, Summary } from '../../session/doc/types';
import type { ShareConnection, ShareEdit, ShareMeta, SharePort, ShareSummaryEdit } from '../../session/controller/ports';
import { accepted, ShareNotStarted } from './accept';
import { connect, type SyncConnection, type SyncDeps } from './connect';
import { edits } from './edits';
import { entriesOf, givenCopy, mapsOf, MODERATOR, sameSummary, sectionsOf, type GivenSummaries, type HostSession, type ShareFlags, type SharedSession, type ShareSummary, type YMap } from './layout';
import { hostPush, keepGivenSummary, restoreSummary, setMeta } from './push';
import { newRoomId, shareLink, syncHost } from './room';
import { watch, type SummariesBefore } from './watch';

export interface SharePortDeps extends SyncDeps {
  /** The share base (no trailing "/"). */
  base(): string;
  newRoomId?: () => string;
  /** The longest wait for the sync server to take a share (ACCEPT_WAIT_MS by default). */
  acceptWaitMs?: number;
}

/** A host edit of a summary, mirrored to the share. */
export type SummaryEdit = ShareSummaryEdit;

export interface LiveShareConnection extends ShareConnection {
  /** Mirrors a host edit of a summary; `before` is the host's summary before the edit. */
  mirrorSummary(sectionId: string, before: Summary | undefined, edit: SummaryEdit): void;
  /** The sync server refused the share three times in a row; the connection has stopped. */
  onRejected(listener: () => void): () => void;
  /** The connection to the sync server was lost (false) or is back (true). */
  onConnection(listener: (connected: boolean) => void): () => void;
}

const shareSummary = (s: Summary): ShareSummary & { edited?: boolean } => ({
  text: s.text,
  actions: s.actions.map((a) => (a.mark !== undefined ? { text: a.text, done: a.done, mark: a.mark } : { text: a.text, done: a.done })),
  ...(s.engine !== undefined ? { engine: s.engine } : {}),
  ...(s.edited ? { edited: true } : {}),
});

/** The held session in the form the host pushes. */
export function hostSessionOf(doc: SessionDoc): HostSession {
  return {
    title: doc.title,
    elapsed: Math.max(0, Math.floor(doc.elapsed)),
    speakers: doc.speakers.map((sp) => ({ ...sp })),
    sections: doc.sections.map((s) => ({
      id: s.id,
      title: s.title,
      ...(s.kind !== undefined ? { kind: s.kind } : {}),
      ...(s.prompt !== undefined ? { prompt: s.prompt } : {}),
      entries: s.entries.map((e) => ({ id: e.id, speakerId: e.speakerId, at: e.at, text: e.text, ...(e.src !== undefined ? { src: e.src } : {}) })),
      ...(s.summary ? { summary: shareSummary(s.summary) } : {}),
    })),
  };
}

/** What changed on the participants' side between two readings of the document. */
export function editsBetween(now: SharedSession, before: SummariesBefore, previous: SharedSession): ShareEdit[] {
  const out: ShareEdit[] = [];
  const prevTexts = new Map<string, Map<number, string>>();
  for (const s of previous.sections) prevTexts.set(s.id, new Map(s.entries.map((e) => [e.id, e.text])));
  for (const s of now.sections) {
    const texts = prevTexts.get(s.id);
    for (const e of s.entries) if (texts?.get(e.id) !== e.text) out.push({ kind: 'entry', sectionId: s.id, entryId: e.id, text: e.text });
    if (s.summary && !sameSummary(s.summary, before.get(s.id))) out.push({ kind: 'summary', sectionId: s.id, text: s.summary.text, actions: s.summary.actions });
  }
  return out;
}

class Connection implements LiveShareConnection {
  private readonly given: GivenSummaries = new Map();
  /** The line ids the host wrote, by section: the only ones the watch reads back. */
  private readonly hostLines = new Map<string, Set<number>>();
  private flags: ShareFlags = { live: true, ended: false, allowEdits: false };
  private readonly editListeners = new Set<(edits: ShareEdit[]) => void>();
  private readonly rejectedListeners = new Set<() => void>();
  private readonly stopWatch: () => void;
  private conn: SyncConnection | null = null;

  /** The session as last pushed, and the elapsed time last written. */
  private pushed: HostSession | null = null;
  private elapsed = 0;
  /** Whose line and when, as the session last gave each of the host's lines, by section and line id. */
  private readonly lineFields = new Map<string, Map<number, { speakerId: string; at: number }>>();

  constructor(private readonly doc: Y.Doc) {
    this.stopWatch = watch(
      doc,
      (now, before, previous) => {
        this.keepHostWrites();
        const list = editsBetween(now, before, previous);
        if (list.length > 0) for (const l of [...this.editListeners]) l(list);
      },
      { hostLines: this.hostLines },
    );
  }

  attach(conn: SyncConnection): void {
    this.conn = conn;
  }

  rejected(): void {
    for (const l of [...this.rejectedListeners]) l();
  }

  writeMeta(meta: ShareMeta): void {
    this.flags = { live: meta.live, ended: meta.ended, allowEdits: meta.allowEdits };
    if (meta.elapsed !== undefined) this.elapsed = meta.elapsed;
    setMeta(this.doc, meta);
  }

  writeDoc(doc: SessionDoc): void {
    const session = hostSessionOf(doc);
    this.doc.transact(() => {
      // The lines written before this push tell the host's own copies from planted ones.
      hostPush(this.doc, session, this.flags, this.given, this.hostLines);
      this.followSession(session, this.pushed);
      this.pushed = session;
      this.elapsed = session.elapsed;
      for (const s of session.sections) {
        let ids = this.hostLines.get(s.id);
        if (!ids) this.hostLines.set(s.id, (ids = new Set()));
        let fields = this.lineFields.get(s.id);
        if (!fields) this.lineFields.set(s.id, (fields = new Map()));
        for (const e of s.entries) {
          fields.set(e.id, { speakerId: e.speakerId, at: e.at });
          ids.add(e.id);
        }
      }
      // A line the session gives another speaker or time (a voice split off) shows so.
      this.keepLineFields();
    }, MODERATOR);
  }

  /**
   * After a participant's change: what only the host writes (the title, the speakers, the
   * sections, which lines there are) is pushed again as the host last pushed it, and every
   * copy of a host line gets the speaker and time the session gives it. The words of lines
   * and the summaries are the session controller's to take or write back.
   */
  private keepHostWrites(): void {
    const pushed = this.pushed;
    if (!pushed) return;
    this.doc.transact(() => {
      hostPush(this.doc, { ...pushed, elapsed: this.elapsed }, this.flags, this.given, this.hostLines);
      this.keepLineFields();
    }, MODERATOR);
  }

  /**
   * A line of the host's that the session no longer holds in a section (deleted, moved to
   * another section, heard again under new ids) goes from that section of the share; a line
   * whose words the session changed since the last push (divided between two speakers)
   * shows its new words. Lines the host never wrote are left as they are.
   */
  private followSession(session: HostSession, before: HostSession | null): void {
    const now = new Map(session.sections.map((s) => [s.id, new Map(s.entries.map((e) => [e.id, e.text]))]));
    for (const [sectionId, written] of this.hostLines) {
      const lines = now.get(sectionId);
      for (const m of mapsOf(this.doc, sectionId)) {
        const entries = entriesOf(m);
        const list = entries?.toArray() ?? [];
        for (let i = list.length - 1; i >= 0; i--) {
          const id = list[i]?.get?.('id');
          if (typeof id === 'number' && written.has(id) && !lines?.has(id)) entries?.delete(i, 1);
        }
      }
    }
    // A section the session no longer holds goes from the share with its heading, unless a
    // participant's own line is left in it.
    const sections = sectionsOf(this.doc);
    const maps = sections.toArray();
    for (let i = maps.length - 1; i >= 0; i--) {
      const id = maps[i]?.get?.('id');
      if (typeof id !== 'string' || now.has(id) || !this.hostLines.has(id)) continue;
      if ((entriesOf(maps[i])?.length ?? 0) === 0) sections.delete(i, 1);
    }
    if (!before) return;
    const was = new Map(before.sections.map((s) => [s.id, new Map(s.entries.map((e) => [e.id, e.text]))]));
    const e = edits(this.doc, MODERATOR);
    for (const s of session.sections)
      for (const line of s.entries) {
        const old = was.get(s.id)?.get(line.id);
        if (old !== undefined && old !== line.text) e.setEntryText(s.id, line.id, line.text);
      }
  }

  private keepLineFields(): void {
    const fixes: [YMap, 'speakerId' | 'at', string | number][] = [];
    for (const [sectionId, lines] of this.lineFields)
      for (const m of mapsOf(this.doc, sectionId))
        for (const e of entriesOf(m)?.toArray() ?? []) {
          const id = e?.get?.('id');
          const want = typeof id === 'number' ? lines.get(id) : undefined;
          if (!want) continue;
          if (e.get('speakerId') !== want.speakerId) fixes.push([e, 'speakerId', want.speakerId]);
          if (e.get('at') !== want.at) fixes.push([e, 'at', want.at]);
        }
    if (fixes.length > 0) this.doc.transact(() => fixes.forEach(([e, k, v]) => e.set(k, v)), MODERATOR);
  }

  writeEntryText(sectionId: string, entryId: number, text: string): void {
    edits(this.doc, MODERATOR).setEntryText(sectionId, entryId, text);
  }

  restoreSummary(sectionId: string, summary: Summary | undefined): void {
    restoreSummary(this.doc, sectionId, summary ? shareSummary(summary) : null, this.given);
  }

  mirrorSummary(sectionId: string, before: Summary | undefined, edit: SummaryEdit): void {
    if (before) keepGivenSummary(this.doc, sectionId, givenCopy(shareSummary(before)), this.given);
    const e = edits(this.doc, MODERATOR);
    if (edit.kind === 'text') e.setSummaryText(sectionId, edit.text);
    else if (edit.kind === 'patch') e.patchAction(sectionId, edit.index, edit.patch);
    else e.addAction(sectionId, edit.text);
  }

  peers(): number {
    return this.conn ? this.conn.provider.awareness.getStates().size : 0;
  }

  onPeers(listener: () => void): () => void {
    const awareness = this.conn?.provider.awareness;
    if (!awareness) return () => undefined;
    awareness.on('change', listener);
    return () => awareness.off('change', listener);
  }

  onEdits(listener: (edits: ShareEdit[]) => void): () => void {
    this.editListeners.add(listener);
    return () => this.editListeners.delete(listener);
  }

  onRejected(listener: () => void): () => void {
    this.rejectedListeners.add(listener);
    return () => this.rejectedListeners.delete(listener);
  }

  onConnection(listener: (connected: boolean) => void): () => void {
    const provider = this.conn?.provider;
    if (!provider) return () => undefined;
    // Back counts once the server answered the sync again, not when the socket opens.
    const synced = (state: boolean) => {
      if (state) listener(true);
    };
    const lost = (e: { status: string }) => {
      if (e.status === 'disconnected') listener(false);
    };
    provider.on('status', lost);
    provider.on('sync', synced);
    return () => {
      provider.off('status', lost);
      provider.off('sync', synced);
    };
  }

  destroy(): void {
    this.stopWatch();
    this.editListeners.clear();
    this.rejectedListeners.clear();
    this.conn?.destroy();
  }
}

/** The share port over a sync server and the account server's sync tokens. */
export function sharePort(deps: SharePortDeps): SharePort & { connect(room: string, who: { name: string; role: 'host' }): Promise<LiveShareConnection> } {
  return {
    newRoomId: deps.newRoomId ?? (() => newRoomId()),
    link: (room) => shareLink(deps.base(), room),
    server: () => syncHost(deps.server),
    /** Resolves once the sync server took the share; rejects with ShareNotStarted otherwise. */
    async connect(room, who) {
      let connection: Connection | null = null;
      const refusals = new Set<() => void>();
      const refused = () => {
        for (const l of [...refusals]) l();
        connection?.rejected();
      };
      let conn: SyncConnection;
      try {
        conn = await connect(room, { ...who }, { onAuthRejected: refused, onDenied: refused }, deps);
      } catch (err) {
        console.warn(`[ossler] live share: no connection to the sync server: ${err instanceof Error ? err.message : String(err)}`);
        throw new ShareNotStarted('unreachable', false);
      }
      try {
        await accepted(conn, { refused: (l) => (refusals.add(l), () => refusals.delete(l)) }, !conn.withToken, deps.acceptWaitMs);
      } catch (err) {
        conn.destroy();
        throw err;
      }
      connection = new Connection(conn.doc);
      connection.attach(conn);
      return connection;
    },
  };
}
