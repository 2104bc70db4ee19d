// Turning a committed transcript edit back into entries: unchanged lines keep their
// entries, edited lines are edits of the entries they came from, new lines are new entries.

import type { Entry, Section, Speaker } from '../../../session/doc/types';
import { alignedText } from '../../../session/note/align';
import { editRange, trackStart, trackUpdate } from './track';
import { translate } from '../../../i18n/translate';
import type { FlowEdit, FlowItem } from '../../../session/controller/edits';

export type { FlowItem };
import { flowPrefixLength, flowSnapshot, readFlowLine, type FlowSnapshot, type LabelOf } from './flow';

/** What a transcript editor hands to its owner on commit. */
export interface FlowEditRecord {
  snapshot: FlowSnapshot;
  text: string;
  origins: (number | null)[];
}

export interface FlowEntries {
  entries: FlowItem[];
  /** Names of people not known yet; items refer to the k-th as "sp-new-" + k. */
  newSpeakers: string[];
}

export const NEW_SPEAKER_REF = 'sp-new-';
const NBSP = /\u00a0/g;
const HAS_WORD = /[\p{L}\p{N}]/u;

const fold = (s: string) => s.trim().toLowerCase();

interface Working extends FlowItem {
  lines: number[];
  /** A long-label entry kept as it is: its continuation lines are not added. */
  sealed?: boolean;
}

/**
 * Reads a committed flow edit. `roomLabel` is the room's label in the active locale; it and
 * the word "room" name the room.
 */
export function flowToEntries(edit: FlowEditRecord, speakers: readonly Speaker[], roomLabel: string): FlowEntries {
  const snapLines = edit.snapshot.text.split('\n');
  const lines = edit.text.split('\n');
  const byName = new Map<string, string>();
  for (const s of speakers) if (!byName.has(fold(s.name))) byName.set(fold(s.name), s.id);
  const newNames: string[] = [];
  const newRefs = new Map<string, string>();
  const roomNames = new Set([fold(roomLabel), 'room']);
  const known = (label: string): string | undefined => {
    const f = fold(label);
    if (byName.has(f)) return byName.get(f);
    if (roomNames.has(f)) return '';
    return undefined;
  };
  const resolve = (label: string): string => {
    const hit = known(label);
    if (hit !== undefined) return hit;
    const f = fold(label);
    let ref = newRefs.get(f);
    if (!ref) {
      ref = `${NEW_SPEAKER_REF}${newNames.length}`;
      newRefs.set(f, ref);
      newNames.push(label.trim());
    }
    return ref;
  };
  const firstSpeaker = speakers[0]?.id ?? '';

  const items: Working[] = [];
  const claimed = new Set<number>();
  lines.forEach((raw, n) => {
    const o = edit.origins[n] ?? null;
    const L = o !== null ? (snapLines[o] ?? null) : null;
    const line = L !== null && L.includes('\u00a0') ? raw : raw.replace(NBSP, ' ');
    const id = o !== null ? (edit.snapshot.ids[o] ?? null) : null;
    const claims = id !== null && !claimed.has(id);
    if (claims) claimed.add(id);
    const speech = readFlowLine(line);
    const was = L !== null ? readFlowLine(L) : null;

    if (claims && !speech) {
      if (was) {
        const text = alignedText(L!.slice(0, was.prefix), was.text, line) || was.text;
        items.push({ id, speakerId: known(was.label) ?? '', at: was.at, text, same: { speaker: true, at: true, text: false }, lines: [n] });
      } else {
        items.push({ id, speakerId: '', at: 0, text: L ?? '', same: { speaker: true, at: true, text: true }, lines: [n], sealed: true });
      }
      return;
    }
    if (speech) {
      const sameSpeaker = claims && !!was && was.label === speech.label;
      const sameAt = !!was && was.at === speech.at;
      items.push({
        ...(claims ? { id: id as number } : {}),
        speakerId: sameSpeaker ? (known(speech.label) ?? '') : resolve(speech.label),
        at: speech.at,
        text: speech.text.trim(),
        same: { speaker: sameSpeaker, at: sameAt, text: false },
        lines: [n],
      });
      return;
    }
    if (line.trim() === '') return;
    const prev = items[items.length - 1];
    if (prev?.sealed) {
      // The continuation lines of a kept entry stay with it; other typed lines are kept apart.
      if (o !== null && edit.snapshot.more[o] === prev.id) return;
      items.push({ speakerId: firstSpeaker, at: prev.at, text: line.trim(), same: { speaker: false, at: false, text: false }, lines: [n] });
      return;
    }
    if (prev) {
      prev.text = prev.text === '' ? line.trim() : `${prev.text} ${line.trim()}`;
      prev.lines.push(n);
      return;
    }
    items.push({ speakerId: firstSpeaker, at: 0, text: line.trim(), same: { speaker: false, at: false, text: false }, lines: [n] });
  });

  // Items whose lines all came unchanged from their entry, as many as it had, keep its text.
  for (const item of items) {
    if (item.id === undefined || item.sealed) continue;
    const first = edit.origins[item.lines[0]] ?? null;
    if (first === null || edit.snapshot.ids[first] !== item.id) continue;
    let count = 1;
    while (first + count < snapLines.length && edit.snapshot.more[first + count] === item.id) count++;
    if (item.lines.length !== count) continue;
    const whole = item.lines.every((n, k) => n === item.lines[0] + k && edit.origins[n] === first + k && lines[n] === snapLines[first + k]);
    if (whole) item.same = { ...item.same, text: true };
  }

  const entries = items
    .filter((i) => i.same.text || HAS_WORD.test(i.text))
    .map(({ lines: _lines, sealed: _sealed, ...item }): FlowItem => item);
  return { entries, newSpeakers: newNames };
}

/**
 * The section's entries after a flow edit. `shown` are the entries the edit started from;
 * entries that arrived since stay. New entries take their ids from `nextId`.
 */
export function mergeFlowEntries(section: Pick<Section, 'entries'>, items: readonly FlowItem[], shown: readonly number[], nextId: () => number): Entry[] {
  const byId = new Map(section.entries.map((e) => [e.id, e]));
  const fresh = (i: FlowItem): Entry => ({ id: nextId(), speakerId: i.speakerId, text: i.text, at: i.at, edited: true });
  const kept = new Map<number, Entry>();
  const added: Entry[] = [];
  for (const item of items) {
    const entry = item.id !== undefined ? byId.get(item.id) : undefined;
    if (item.id === undefined || (!entry && !(item.same.speaker && item.same.text))) {
      added.push(fresh(item));
      continue;
    }
    if (!entry || kept.has(entry.id)) continue;
    const speakerId = item.same.speaker ? entry.speakerId : item.speakerId;
    const text = item.same.text ? entry.text : item.text;
    const at = item.same.at || Math.floor(entry.at) === item.at ? entry.at : item.at;
    const changed = speakerId !== entry.speakerId || text !== entry.text;
    if (!changed && at === entry.at) kept.set(entry.id, entry);
    else {
      const next: Entry = { ...entry, speakerId, text, at };
      if (entry.edited || changed) next.edited = true;
      kept.set(entry.id, next);
    }
  }
  const shownSet = new Set(shown);
  const out: Entry[] = [];
  for (const e of section.entries) {
    const k = kept.get(e.id);
    if (k) out.push(k);
    else if (!shownSet.has(e.id)) out.push(e);
  }
  out.push(...added);
  return out
    .map((e, i) => ({ e, i }))
    .sort((x, y) => x.e.at - y.e.at || x.i - y.i)
    .map((x) => x.e);
}

/** Speakers for the new names of a flow edit: "sp-" ids from the counter, seeds by position. */
export function withNewSpeakers(speakers: readonly Speaker[], names: readonly string[], nextId: () => number): { speakers: Speaker[]; ids: Map<string, string> } {
  const out = [...speakers];
  const ids = new Map<string, string>();
  names.forEach((name, k) => {
    const s: Speaker = { id: `sp-${nextId()}`, name, seed: 31 + 3 * out.length };
    out.push(s);
    ids.set(`${NEW_SPEAKER_REF}${k}`, s.id);
  });
  return { speakers: out, ids };
}

/** The edit record of typing a new name over the label of one entry's line, or null. */
export function renameLineSpeaker(entries: readonly Entry[], label: LabelOf, entryId: number, name: string): FlowEditRecord | null {
  const trimmed = name.trim();
  if (trimmed === '') return null;
  const snapshot = flowSnapshot(entries, label);
  const lineIndex = snapshot.ids.indexOf(entryId);
  const entry = entries.find((e) => e.id === entryId);
  if (lineIndex < 0 || !entry) return null;
  const lines = snapshot.text.split('\n');
  const start = lines.slice(0, lineIndex).reduce((n, l) => n + l.length + 1, 0);
  const oldLabel = label(entry.speakerId);
  const next = snapshot.text.slice(0, start) + trimmed + snapshot.text.slice(start + oldLabel.length);
  const selection = { from: start, to: start + oldLabel.length };
  const range = editRange(snapshot.text, next, start + trimmed.length, selection);
  const track = trackUpdate(trackStart(snapshot.text), next, flowPrefixLength, range);
  return { snapshot, text: next, origins: track.origins };
}

/** The edit of a committed flow text as the controller's `applyFlow` takes it. */
export function flowEditOf(record: FlowEditRecord, speakers: readonly Speaker[]): FlowEdit {
  const read = flowToEntries(record, speakers, translate('ossler.session.room'));
  return {
    items: read.entries,
    shown: record.snapshot.ids.filter((x): x is number => x !== null),
    newSpeakers: read.newSpeakers.map((name, k) => ({ ref: `sp-new-${k}`, name })),
  };
}
