// Deleting sessions and their recordings: what blocks it, the vault call (the back end moves
// the files to the Trash), and what the views show afterwards.

import { formattersFor } from '../../i18n/formatters';
import type { Locale } from '../../i18n/locales';
import { failureSentence } from '../save/errors';
import { translate } from '../texts';
import type { Core, SliceWriter } from './core';
import type { DeletionResult, DeletionSlice } from './types';

export type DeleteWhat = 'session' | 'recording';

export interface DeleteItem {
  id: string;
  title: string;
}

export interface DeleteOutcome {
  deleted: string[];
  failures: string[];
}

/** How long the notice after a deletion offers to take it back. */
export const UNDO_MS = 10_000;

export interface DeletionHooks {
  openSession(id: string): Promise<boolean>;
  /** Marks the held session as being deleted (null clears the mark). */
  setDeleting(id: string | null): void;
  /** A deleted session is never written again, even while its page still shows it. */
  markDeleted(id: string): void;
  /** The deletion was taken back: the session may be written again. */
  unmarkDeleted(id: string): void;
  /** Whether the held session's own page is on screen. */
  pageShown(): boolean;
  /** Back to the home page (the held session could not be opened again). */
  closeHome(): void;
}

/** What the delete menu of a session offers. */
export type DeleteMenu = { block: string } | { options: { what: DeleteWhat; label: string }[] };

const titled = (title: string) => title.trim() || translate('ossler.nav.untitled');

export class Deletion {
  constructor(
    private readonly core: Core,
    private readonly hooks: DeletionHooks,
    private readonly view: SliceWriter<DeletionSlice>,
  ) {}

  /**
   * Why a session cannot be deleted now, or null. `fromHeldPage` says the request comes from
   * the held session's own page.
   */
  blockFor(id: string, fromHeldPage = false): string | null {
    const core = this.core;
    const s = core.st();
    if (id === core.heldId()) {
      if (s.active) return translate('ossler.nav.endFirst', { title: titled(s.title), before: translate('ossler.nav.beforeDelete') });
      if (!fromHeldPage) return translate('ossler.delete.closeFirst');
    }
    if (core.jobs.runsOn(id) || core.pipeline().worksOn(id) || core.queue.snapshot(id) !== null || core.queue.failed(id)) {
      return translate('ossler.delete.busy');
    }
    return null;
  }

  /** Deletes each item in order; a failure never stops the others. */
  async deleteSessions(items: readonly DeleteItem[], what: DeleteWhat, fromHeldPage = false): Promise<DeleteOutcome> {
    const core = this.core;
    const out: DeleteOutcome = { deleted: [], failures: [] };
    for (const item of items) {
      const title = titled(item.title);
      const block = this.blockFor(item.id, fromHeldPage);
      if (block) {
        out.failures.push(translate('ossler.delete.failed', { title, reason: block }));
        continue;
      }
      if (!(await this.remove(item, what, out))) continue;
    }
    this.show(what, out);
    core.raiseList();
    return out;
  }

  private async remove(item: DeleteItem, what: DeleteWhat, out: DeleteOutcome): Promise<boolean> {
    const core = this.core;
    try {
      await core.bridge.vault.delete(item.id, what);
    } catch (error) {
      out.failures.push(translate('ossler.delete.failed', { title: titled(item.title), reason: failureSentence(error) }));
      return false;
    }
    if (what === 'session') this.hooks.markDeleted(item.id);
    core.queue.forget(item.id);
    core.pipeline().forget(item.id);
    out.deleted.push(item.id);
    return true;
  }

  /** Deletes the held finished session, or its recording (the session then opens again). */
  async deleteHeld(what: DeleteWhat): Promise<DeleteOutcome> {
    const core = this.core;
    const s = core.st();
    const id = core.heldId();
    const out: DeleteOutcome = { deleted: [], failures: [] };
    if (!id || s.phase !== 'done') return out;
    const title = titled(s.title);
    const block = this.blockFor(id, true);
    if (block) {
      out.failures.push(translate('ossler.delete.failed', { title, reason: block }));
      this.show(what, out);
      return out;
    }
    await core.saveHeld();
    if (core.queue.failed(id)) {
      const failure = core.queue.failures().find((f) => f.id === id);
      out.failures.push(translate('ossler.delete.failed', { title, reason: failure?.error ?? translate('ossler.save.cannotWrite') }));
      this.show(what, out);
      return out;
    }
    if (core.heldId() !== id) {
      out.failures.push(translate('ossler.delete.failed', { title, reason: translate('ossler.delete.busy') }));
      this.show(what, out);
      return out;
    }
    this.hooks.setDeleting(id);
    try {
      await this.remove({ id, title: s.title }, what, out);
      if (what === 'recording' || out.deleted.length === 0) {
        const reopened = await this.hooks.openSession(id);
        if (!reopened && core.st().sessionId === id) this.hooks.closeHome();
      }
    } finally {
      this.hooks.setDeleting(null);
    }
    this.show(what, out);
    core.raiseList();
    return out;
  }

  /** Whether a request about `id` comes from the held session's own page, on screen now. */
  onHeldPage(id: string): boolean {
    return id === this.core.heldId() && this.hooks.pageShown();
  }

  /** The delete menu of a session row or page. */
  menu(id: string, hasRecording: boolean, fromHeldPage = false): DeleteMenu {
    const block = this.blockFor(id, fromHeldPage);
    if (block) return { block };
    const session = { what: 'session' as const, label: translate('ossler.delete.sessions', { n: 1 }) };
    if (!hasRecording) return { options: [session] };
    return { options: [{ what: 'recording', label: translate('ossler.delete.recordings', { n: 1 }) }, session] };
  }

  /** Asks first (danger), then deletes; the held session through `deleteHeld`. */
  async askAndDelete(items: readonly DeleteItem[], what: DeleteWhat, fromHeldPage = false): Promise<DeleteOutcome | null> {
    if (items.length === 0) return null;
    const n = items.length;
    const title = titled(items[0].title);
    const yes = await this.core.dialogs.confirm(
      what === 'session'
        ? { title: translate('ossler.delete.sessionsTitle', { n, title }), lede: translate('ossler.delete.sessionsLede'), label: translate('ossler.delete.sessions', { n }), tone: 'danger' }
        : { title: translate('ossler.delete.recordingsTitle', { n, title }), lede: translate('ossler.delete.recordingsLede'), label: translate('ossler.delete.recordings', { n }), tone: 'danger' },
    );
    if (!yes) return null;
    if (n === 1 && items[0].id === this.core.heldId() && fromHeldPage) return this.deleteHeld(what);
    return this.deleteSessions(items, what, fromHeldPage);
  }

  private show(what: DeleteWhat, out: DeleteOutcome): void {
    const result: DeletionResult = { what, deleted: out.deleted, failures: out.failures };
    if (out.deleted.length > 0) result.undoUntil = this.core.wall() + UNDO_MS;
    this.view.set({ deletion: result });
  }

  /** Whether the notice still offers to take the last deletion back. */
  canUndo(): boolean {
    const last = this.core.st().deletion;
    return !!last?.undoUntil && last.deleted.length > 0 && this.core.wall() < last.undoUntil;
  }

  /**
   * Takes the last deletion back out of the Trash, while the notice offers it. A held session
   * whose recording came back is opened again, so that the recording shows.
   */
  async undo(): Promise<void> {
    const core = this.core;
    const last = core.st().deletion;
    if (!last || !this.canUndo()) return;
    this.view.set({ deletion: { ...last, undoUntil: undefined } });
    const undone: string[] = [];
    const failures: string[] = [];
    for (const id of last.deleted) {
      try {
        await core.bridge.vault.undelete(id);
      } catch (error) {
        failures.push(translate('ossler.delete.undoFailed', { reason: failureSentence(error) }));
        continue;
      }
      this.hooks.unmarkDeleted(id);
      undone.push(id);
    }
    this.view.set({ deletion: { what: last.what, deleted: [], failures, undone } });
    core.raiseList();
    const held = core.heldId();
    if (held && undone.includes(held) && core.st().phase === 'done') await this.hooks.openSession(held);
  }

  dismiss(): void {
    this.view.set({ deletion: null });
  }
}

/** The lines of the notice after a deletion: how many moved, then each failure. */
export function deletionNotice(result: DeletionResult): string[] {
  const lines: string[] = [];
  if (result.undone?.length) lines.push(translate(result.what === 'session' ? 'ossler.delete.undoneSessions' : 'ossler.delete.undoneRecordings', { n: result.undone.length }));
  const n = result.deleted.length;
  if (n > 0) lines.push(translate(result.what === 'session' ? 'ossler.delete.movedSessions' : 'ossler.delete.movedRecordings', { n }));
  return [...lines, ...result.failures];
}

/** "The recording was deleted on {date}": the stored time as a date, or the stored text as it is. */
export function recordingGoneText(stored: string, locale: Locale): string {
  const t = Date.parse(stored);
  const date = Number.isNaN(t) ? stored : formattersFor(locale).date(t, { year: 'numeric', month: 'short', day: 'numeric' });
  return translate('ossler.delete.recordingGone', { date });
}
