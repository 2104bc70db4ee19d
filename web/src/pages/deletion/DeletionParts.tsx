// Deleting from the views: the "more" menu of a session row and of the session and reading
// heads, the notice after a deletion, and the note on a session whose recording is gone.

import { useEffect, useReducer, useRef } from 'react';
import { useApp, type DeleteMenuProps } from '../../app/context';
import type { AppController } from '../../session/controller/app';
import { translate, pageLocale } from '../../i18n/translate';
import { OverflowMenu, type MenuAction } from '../../kit/Menus';
import { useStore, type Readable } from '../../kit/use-store';
import { deletionNotice, recordingGoneText, type Deletion, type DeleteWhat } from '../../session/controller/deletion';
import type { ControllerState } from '../../session/controller/types';
import './deletion.css';

/** The parts of the session controller that deleting needs. */
interface Deleting {
  readonly deletion: Deletion;
  readonly state: Readable<ControllerState>;
  heldId(): string | null;
}

/** The controller when it can delete; the root's stand-in cannot. */
function deletingOf(c: AppController): Deleting | null {
  const d = c as unknown as Partial<Deleting>;
  return d.deletion && d.state && typeof d.heldId === 'function' ? (d as Deleting) : null;
}

export function DeleteMenuPart(props: DeleteMenuProps) {
  const c = deletingOf(props.controller);
  return c ? <DeleteMenu c={c} {...props} /> : null;
}

function DeleteMenu({ c, id, title, hasRecording, onDeleted }: DeleteMenuProps & { c: Deleting }) {
  const s = useStore(c.state);
  const held = id === c.heldId();
  const recording = hasRecording ?? (held && s.audioSections.length > 0);
  const fromHeldPage = c.deletion.onHeldPage(id);
  const menu = c.deletion.menu(id, recording, fromHeldPage);
  const remove = async (what: DeleteWhat) => {
    const out = await c.deletion.askAndDelete([{ id, title }], what, fromHeldPage);
    if (out?.deleted.includes(id)) onDeleted(what);
  };
  const actions: MenuAction[] =
    'block' in menu ? [] : menu.options.map((o) => ({ id: o.what, label: o.label, tone: 'danger', onSelect: () => void remove(o.what) }));
  const label = translate('ossler.delete.more', { title: title.trim() || translate('ossler.nav.untitled') });
  return (
    <div className="app-delete-menu" data-testid="delete-menu" data-id={id}>
      <OverflowMenu label={label} actions={actions} note={'block' in menu ? menu.block : undefined} />
    </div>
  );
}

export function DeletionNoticePart({ controller }: { controller: AppController }) {
  const c = deletingOf(controller);
  return c ? <DeletionNotice c={c} /> : null;
}

function DeletionNotice({ c }: { c: Deleting }) {
  const { deletion } = useStore(c.state);
  const box = useRef<HTMLDivElement>(null);
  const [, expired] = useReducer((n: number) => n + 1, 0);
  const lines = deletion ? deletionNotice(deletion) : [];
  const shown = lines.length > 0;
  const undo = c.deletion.canUndo();
  useEffect(() => {
    if (shown) box.current?.focus();
  }, [deletion, shown]);
  // The offer to take the deletion back goes when its time is up.
  useEffect(() => {
    if (!undo || !deletion?.undoUntil) return;
    const timer = setTimeout(expired, Math.max(0, deletion.undoUntil - Date.now()) + 50);
    return () => clearTimeout(timer);
  }, [deletion, undo]);
  if (!shown) return null;
  return (
    <div ref={box} className="app-deletion" role="status" tabIndex={-1} data-testid="deletion-notice">
      <div className="app-deletion-lines">
        {lines.map((l, i) => (
          <p key={i}>{l}</p>
        ))}
      </div>
      {undo && (
        <button type="button" className="kit-button" data-testid="deletion-undo" onClick={() => void c.deletion.undo()}>
          {translate('ossler.delete.undo')}
        </button>
      )}
      <button type="button" className="kit-button quiet" onClick={() => c.deletion.dismiss()}>
        {translate('shell.dialog.close')}
      </button>
    </div>
  );
}

export function RecordingDeletedNotePart({ controller }: { controller: AppController }) {
  const c = deletingOf(controller);
  return c ? <RecordingDeletedNote c={c} /> : null;
}

function RecordingDeletedNote({ c }: { c: Deleting }) {
  const { navigation } = useApp();
  const s = useStore(c.state);
  useStore(navigation);
  const reading = navigation.page() === 'reading' ? navigation.get().reading : null;
  const when = reading ? (reading.recordingDeleted ?? null) : s.recordingDeleted;
  if (!when) return null;
  return (
    <p className="app-note app-recording-gone" data-testid="recording-deleted">
      {recordingGoneText(when, pageLocale())}
    </p>
  );
}
