// Edits of the shared document: a participant's (origin "editor") or the host's own edits
// mirrored into it (origin "moderator"). An edit of a section or line that does not exist
// does nothing.

import * as Y from 'yjs';
import { actionMap, EDITOR, entriesOf, mapsOf, summaryHolder, summaryMapOf, type ShareAction, type YMap } from './layout';

export type ActionPatch = Partial<ShareAction>;

/** A new line id: a random negative whole number from -1 to -(2^53 - 1). */
export function newNoteId(random: () => number = Math.random): number {
  return -(1 + Math.floor(random() * Number.MAX_SAFE_INTEGER));
}

/** The entry map a reader takes for an id: the first map where it occurs. */
function chosenEntry(maps: YMap[], entryId: number): YMap | null {
  for (const m of maps) {
    const hit = entriesOf(m)
      ?.toArray()
      .find((e) => e?.get?.('id') === entryId);
    if (hit) return hit;
  }
  return null;
}

function actionsOf(maps: YMap[]): Y.Array<YMap> | null {
  const holder = summaryHolder(maps);
  const a = holder ? summaryMapOf(holder)?.get('actions') : null;
  return a instanceof Y.Array ? (a as Y.Array<YMap>) : null;
}

export interface ShareEdits {
  setEntryText(sectionId: string, entryId: number, text: string): void;
  setSummaryText(sectionId: string, text: string): void;
  /** `null` removes the action. */
  patchAction(sectionId: string, index: number, patch: ActionPatch | null): void;
  addAction(sectionId: string, text: string): void;
  /** The new line's id, or null when the section does not exist. */
  addNote(sectionId: string, note: { speakerId: string; at: number; text: string }): number | null;
}

export function edits(doc: Y.Doc, origin: string = EDITOR, random: () => number = Math.random): ShareEdits {
  const run = (f: () => void) => doc.transact(f, origin);
  return {
    setEntryText(sectionId, entryId, text) {
      const maps = mapsOf(doc, sectionId);
      const chosen = chosenEntry(maps, entryId);
      if (!chosen) return;
      // A seed line may stand in several maps: every copy takes the text.
      const targets =
        chosen.get('src') === 'seed'
          ? maps.flatMap((m) => (entriesOf(m)?.toArray() ?? []).filter((e) => e?.get?.('id') === entryId))
          : [chosen];
      const changed = targets.filter((e) => e.get('text') !== text);
      if (changed.length > 0) run(() => changed.forEach((e) => e.set('text', text)));
    },
    setSummaryText(sectionId, text) {
      const holder = summaryHolder(mapsOf(doc, sectionId));
      const summary = holder ? summaryMapOf(holder) : null;
      if (summary && summary.get('text') !== text) run(() => summary.set('text', text));
    },
    patchAction(sectionId, index, patch) {
      const actions = actionsOf(mapsOf(doc, sectionId));
      if (!actions || !Number.isInteger(index) || index < 0 || index >= actions.length) return;
      if (patch === null) {
        run(() => actions.delete(index, 1));
        return;
      }
      const action = actions.get(index);
      const sets = (['text', 'done'] as const).filter((k) => patch[k] !== undefined && action.get(k) !== patch[k]);
      if (sets.length > 0) run(() => sets.forEach((k) => action.set(k, patch[k])));
    },
    addAction(sectionId, text) {
      const actions = actionsOf(mapsOf(doc, sectionId));
      if (actions) run(() => actions.push([actionMap({ text, done: false })]));
    },
    addNote(sectionId, note) {
      const first = mapsOf(doc, sectionId)[0];
      const entries = first ? entriesOf(first) : null;
      if (!entries) return null;
      const id = newNoteId(random);
      const m = new Y.Map<unknown>();
      run(() => {
        m.set('id', id);
        m.set('speakerId', note.speakerId);
        m.set('at', note.at);
        m.set('text', note.text);
        entries.push([m]);
      });
      return id;
    },
  };
}
