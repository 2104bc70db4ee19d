// The held session's note as text: copied to the clipboard or exported to a file, with the
// short notice after each.

import { logFailure } from '../../platform/log';
import type { PlatformBridge } from '../../platform/bridge';
import type { SessionDoc } from '../doc/types';
import type { NoteSnapshot } from '../note/references';
import { noteFileName, renderNote, renderNoteSnapshot } from '../note/render';
import { translate } from '../texts';
import type { SliceWriter } from './core';
import { Moment } from './moment';
import type { ExportNotice, ExportSlice } from './types';

const COPIED_MS = 1800;
const EXPORT_NOTICE_MS = 4000;

/** What the note export reads of the controller. */
export interface NoteExportHost {
  readonly bridge: Pick<PlatformBridge, 'exportNote'>;
  buildDoc(): SessionDoc | null;
  locale(): string;
  /** The held session's title, which names the exported file. */
  title(): string;
  /** Writes the clipboard; the browser's by default. */
  clipboard?: (text: string) => Promise<void>;
}

export class NoteExport {
  private readonly copied = new Moment<boolean>((on) => this.view.set({ copied: on }), false, COPIED_MS);
  private readonly exported = new Moment<ExportNotice | null>((notice) => this.view.set({ exportNote: notice }), null, EXPORT_NOTICE_MS);

  constructor(
    private readonly host: NoteExportHost,
    private readonly view: SliceWriter<ExportSlice>,
  ) {}

  markdown(): string {
    const doc = this.host.buildDoc();
    return doc ? renderNote(doc, this.host.locale()) : '';
  }

  snapshot(): NoteSnapshot | null {
    const doc = this.host.buildDoc();
    return doc ? renderNoteSnapshot(doc, this.host.locale()) : null;
  }

  async copy(): Promise<void> {
    const text = this.markdown();
    const write = this.host.clipboard ?? ((t: string) => navigator.clipboard.writeText(t));
    try {
      await write(text);
    } catch (err) {
      logFailure('copying the note', err);
      return;
    }
    this.copied.flash(true);
  }

  async download(): Promise<void> {
    const text = this.markdown();
    // A blank title would give ".md" (or "-.md"), a name a file manager hides or nobody
    // recognises; such a note goes out under the name an untitled session shows.
    const title = this.host.title();
    const filename = noteFileName(title.trim() ? title : translate('ossler.nav.untitled'));
    let notice: ExportNotice;
    try {
      const path = await this.host.bridge.exportNote(filename, text);
      if (path === null) return;
      notice = { text: path ? translate('ossler.doc.saved', { path }) : translate('ossler.doc.downloaded'), failed: false };
    } catch (error) {
      notice = { text: translate('ossler.doc.exportFailed', { message: error instanceof Error ? error.message : String(error) }), failed: true };
    }
    this.exported.flash(notice);
  }

  dispose(): void {
    this.copied.stop();
    this.exported.stop();
  }
}
