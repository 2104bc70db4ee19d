// Voice and speaker operations and the document edits of the session views, applied to the
// held session through its commit.

import type { Action, SessionDoc, Turn, Word } from '../doc/types';
import { applySplit, type SplitDraft } from '../split/split';
import { mergeNoteEdit } from '../note/mergeEdit';
import type { EditRecord } from '../note/references';
import { removeAutomaticVoices, nameSpeaker, type Assignment } from '../voices/edits';
import { buildVoicesChange, type PanelOptions } from '../voices/panel';
import { isVoiceId, voicesFromEntries, type VoiceDraft } from '../voices/speakers';
import { withSummariesOutdated } from '../summary/request';
import { translate } from '../texts';
import type { Transform } from './access';
import type { Core, SliceWriter } from './core';
import * as edits from './edits';
import type { ShareSummaryEdit } from './ports';
import type { SomeoneElse, VoiceSlice } from './types';

/** An edit of the lines, with the summaries it made out of date listed as such (null: no edit). */
const outdated = (before: SessionDoc, after: SessionDoc | null): SessionDoc | null => (after ? withSummariesOutdated(after, before) : null);

export type PanelOutcome = 'saved' | 'locked' | 'nothing' | 'notSaved';

export interface VoicePanelPlan {
  /** Voices split by a voice job: the voice and the turns the job found in it. */
  splits?: { voiceId: string; turns: Turn[] }[];
  assignments: Assignment[];
}

/** Phrases the "someone else" dialog moves; the change comes from the voice tools. */
export interface SomeoneElsePlan {
  apply(doc: SessionDoc): SessionDoc | null;
  moved: number;
}

export class VoiceEdits {
  constructor(
    private readonly core: Core,
    private readonly view: SliceWriter<VoiceSlice>,
  ) {}

  private locked(): boolean {
    const id = this.core.heldId();
    return id !== null && this.core.pipeline().isRunning(id);
  }

  private draftOf(doc: SessionDoc): VoiceDraft {
    return { sections: doc.sections, segments: doc.segments, speakers: doc.speakers, voices: doc.refinement?.voices ?? voicesFromEntries(doc.sections) };
  }

  // ---- voices and speakers ---------------------------------------------------------------

  async resetVoices(): Promise<void> {
    const core = this.core;
    if (!core.heldId() || this.locked()) return;
    const s = core.st();
    const fallback = s.mode === 'room' ? '' : (s.speakers.find((x) => !x.auto)?.id ?? 'you');
    let removedSuggestions = 0;
    const stored = await core.commitHeld((doc) => {
      const removal = removeAutomaticVoices(this.draftOf(doc), doc.refinement, fallback);
      if (!removal) return null;
      removedSuggestions = Object.keys(doc.refinement?.suggestions ?? {}).length - Object.keys(removal.refinement?.suggestions ?? {}).length;
      const next: SessionDoc = { ...doc, sections: removal.draft.sections, segments: removal.draft.segments, speakers: removal.draft.speakers };
      if (removal.refinement) next.refinement = removal.refinement;
      return next;
    });
    if (stored) {
      core.log(`[ossler] reset voices of ${stored.id}: ${removedSuggestions} suggestions removed`);
      this.core.followSpeakers();
    }
    this.closePanels();
  }

  async renameSpeaker(id: string, name: string): Promise<void> {
    const core = this.core;
    const s = core.st();
    const speaker = s.speakers.find((x) => x.id === id);
    if (!speaker || !core.heldId()) {
      this.view.set({ renaming: null });
      return;
    }
    let mergedInto: string | null = null;
    const locked = this.locked();
    await core.commitHeld((doc) => {
      const result = nameSpeaker(this.draftOf(doc), id, name, doc.voicesNamed === true);
      if (!result) return null;
      const isVoice = speaker.auto === true || isVoiceId(id);
      if (locked && (isVoice || result.id !== id)) return null;
      if (result.id !== id && !result.draft.speakers.some((x) => x.id === id)) mergedInto = result.id;
      const next: SessionDoc = { ...doc, sections: result.draft.sections, segments: result.draft.segments, speakers: result.draft.speakers };
      if (result.voicesNamed) next.voicesNamed = true;
      if (doc.refinement) next.refinement = { ...doc.refinement, voices: result.draft.voices };
      return next;
    });
    const moved = new Map<string, string>();
    if (mergedInto) moved.set(id, mergedInto);
    else {
      const renamed = core.st().speakers.find((x) => x.name === name.trim() && !s.speakers.some((o) => o.id === x.id));
      if (renamed) moved.set(id, renamed.id);
    }
    this.core.followSpeakers(moved);
    this.view.set({ renaming: null });
  }

  async commitVoicePanel(plan: VoicePanelPlan): Promise<PanelOutcome> {
    const core = this.core;
    const id = core.heldId();
    if (!id) return 'nothing';
    if (this.locked()) return 'locked';
    const words = core.pipeline().recordOf(id)?.sectionWords ?? {};
    const splits = plan.splits ?? [];
    const applySplits: PanelOptions['splits'] = (draft, turns) => {
      let out: SplitDraft = { ...draft, turns };
      for (const split of splits) out = applySplit(out, split.voiceId, split.turns, { words, nextId: () => core.nextId() }) ?? out;
      return { draft: { sections: out.sections, segments: out.segments, speakers: out.speakers, voices: out.voices }, turns: out.turns, suggestions: out.suggestions };
    };
    const stored = await core.commitHeld((doc) => {
      const change = buildVoicesChange(doc, plan.assignments, { splits: splits.length > 0 ? applySplits : undefined });
      if (!change) return null;
      return { ...doc, sections: change.sections, segments: change.segments, speakers: change.speakers, voicesNamed: true, refinement: change.refinement };
    });
    if (!stored) return 'nothing';
    if (!(await this.savedNow(id))) return 'notSaved';
    core.log(`[ossler] voices of ${id}: ${splits.length} splits, ${plan.assignments.length} assignments`);
    this.core.followSpeakers();
    return 'saved';
  }

  async commitSomeoneElse(plan: SomeoneElsePlan): Promise<PanelOutcome> {
    const core = this.core;
    const id = core.heldId();
    if (!id) return 'nothing';
    if (this.locked()) return 'locked';
    const stored = await core.commitHeld((doc) => plan.apply(doc));
    if (!stored) return 'nothing';
    if (!(await this.savedNow(id))) return 'notSaved';
    core.log(`[ossler] voices of ${id}: ${plan.moved} phrases moved`);
    this.core.followSpeakers();
    return 'saved';
  }

  /** Waits for the held session's write; false when it failed. */
  private async savedNow(id: string): Promise<boolean> {
    try {
      await this.core.queue.save(id);
      return !this.core.queue.failed(id);
    } catch {
      // The panel shows the change as not saved; the queue keeps the failure.
      return false;
    }
  }

  setVoicePanel(open: boolean, split: string | null = null): void {
    if (!open) {
      this.view.set({ voicePanel: false, voicePanelSplit: null });
      return;
    }
    if (!this.core.heldId() || this.locked()) return;
    this.view.set({ voicePanel: true, voicePanelSplit: split, someoneElse: null });
  }

  clearVoicePanelSplit(): void {
    this.view.set({ voicePanelSplit: null });
  }

  openSomeoneElse(marked: SomeoneElse['marked'], target: SomeoneElse['target'] = null): void {
    if (!this.core.heldId() || this.locked()) return;
    this.view.set({ someoneElse: { marked, target }, voicePanel: false, voicePanelSplit: null });
  }

  closeSomeoneElse(): void {
    this.view.set({ someoneElse: null });
  }

  /** The speaker whose name is being edited; null for none. */
  setRenaming(id: string | null): void {
    this.view.set({ renaming: id });
  }

  closePanels(): void {
    this.view.set({ voicePanel: false, voicePanelSplit: null, someoneElse: null });
  }

  // ---- document edits ---------------------------------------------------------------------

  async editEntryText(sectionId: string, entryId: number, text: string): Promise<void> {
    const entry = this.core.st().sections.find((s) => s.id === sectionId)?.entries.find((e) => e.id === entryId);
    if (!entry || (entry.src !== undefined && this.locked())) return;
    const stored = await this.core.commitHeld((doc) => outdated(doc, edits.editEntryText(doc, sectionId, entryId, text)));
    if (stored) this.core.sharing.mirrorEntryText(sectionId, entryId, text);
  }

  /** A live line heard again by the speech engine; a line the user edited meanwhile stays. */
  /** Answers whether the line took the new text (it did not when it changed since it was heard). */
  async reviseHeardLine(sectionId: string, entryId: number, was: string, text: string, words?: Word[]): Promise<boolean> {
    const stored = await this.core.commitHeld((doc) => edits.reviseHeardLine(doc, sectionId, entryId, was, text, words));
    if (stored) this.core.sharing.mirrorEntryText(sectionId, entryId, text);
    return !!stored;
  }

  editSummaryText(sectionId: string, text: string): Promise<SessionDoc | null> {
    return this.summaryEdit(sectionId, { kind: 'text', text }, (doc) => edits.editSummaryText(doc, sectionId, text));
  }

  patchAction(sectionId: string, index: number, patch: Partial<Action> | null): Promise<SessionDoc | null> {
    return this.summaryEdit(sectionId, { kind: 'patch', index, patch }, (doc) => edits.patchAction(doc, sectionId, index, patch));
  }

  addAction(sectionId: string, text?: string): Promise<SessionDoc | null> {
    const label = text?.trim() || translate('ossler.session.newAction');
    return this.summaryEdit(sectionId, { kind: 'add', text: label }, (doc) => edits.addAction(doc, sectionId, label));
  }

  /** Stores a summary edit and mirrors it to the live share, with the summary as it was before. */
  private async summaryEdit(sectionId: string, edit: ShareSummaryEdit, change: Transform): Promise<SessionDoc | null> {
    const before = this.core.st().sections.find((s) => s.id === sectionId)?.summary;
    const stored = await this.core.commitHeld(change);
    if (stored) this.core.sharing.mirrorSummary(sectionId, before, edit);
    this.core.sharing.changed();
    return stored;
  }

  async addNote(sectionId: string, note: { speakerId: string; text: string; at: number }, id: number): Promise<number | null> {
    const stored = await this.core.commitHeld((doc) => outdated(doc, edits.addNote(doc, sectionId, note, id)));
    return stored ? id : null;
  }

  /**
   * A document edit of `sessionId` (the held session when not given): an edit made in a
   * session that is no longer held goes to that session, not to the one held now.
   */
  private commitEdit(sessionId: string | undefined, transform: Transform): Promise<SessionDoc | null> | null {
    const core = this.core;
    const id = sessionId ?? core.heldId();
    if (id === null || core.pipeline().isRunning(id)) return null;
    return id === core.heldId() ? core.commitHeld(transform) : core.access.commit(id, transform);
  }

  async applyFlow(sectionId: string, edit: edits.FlowEdit, sessionId?: string): Promise<void> {
    const core = this.core;
    const held = sessionId === undefined || sessionId === core.heldId();
    const before = held ? core.st().sections.find((s) => s.id === sectionId) : undefined;
    if (held && !before) return;
    const stored = await this.commitEdit(sessionId, (doc) => {
      const section = doc.sections.find((s) => s.id === sectionId);
      if (!section) return null;
      const { speakers, items } = edits.flowSpeakers(doc.speakers, edit, () => core.nextId());
      const entries = edits.mergeFlowEntries(section.entries, items, edit.shown, () => core.nextId());
      return outdated(doc, { ...doc, speakers, sections: doc.sections.map((s) => (s.id === sectionId ? { ...s, entries } : s)) });
    });
    if (!stored || !before) return;
    const old = new Map(before.entries.map((e) => [e.id, e.text]));
    for (const e of stored.sections.find((s) => s.id === sectionId)?.entries ?? []) {
      if (old.has(e.id) && old.get(e.id) !== e.text) core.sharing.mirrorEntryText(sectionId, e.id, e.text);
    }
  }

  async applyMarkdown(edit: EditRecord, sessionId?: string): Promise<void> {
    const core = this.core;
    const held = sessionId === undefined || sessionId === core.heldId();
    const before = new Map(held ? core.st().sections.flatMap((s) => s.entries.map((e) => [e.id, { s: s.id, t: e.text }] as const)) : []);
    const stored = await this.commitEdit(sessionId, (doc) => {
      const result = mergeNoteEdit(doc, edit, core.ids);
      if (!result) return null;
      const next: SessionDoc = { ...doc, title: result.title, speakers: result.speakers, sections: result.sections, properties: result.properties };
      if (!next.properties) delete next.properties;
      return outdated(doc, next);
    });
    if (!stored || !held) return;
    for (const s of stored.sections) for (const e of s.entries) {
      const old = before.get(e.id);
      if (old && old.t !== e.text) core.sharing.mirrorEntryText(s.id, e.id, e.text);
    }
  }

  moveBoundary(oldT: number, newT: number, left: string, right: string): Promise<SessionDoc | null> {
    return this.core.commitHeld((doc) => outdated(doc, edits.moveBoundary(doc, oldT, newT, left, right)));
  }

  moveSpeakerBoundary(oldT: number, newT: number, left: string, right: string, spanFrom: number, spanTo: number): Promise<SessionDoc | null> {
    return this.core.commitHeld((doc) => edits.moveSpeakerBoundary(doc, oldT, newT, left, right, spanFrom, spanTo, () => this.core.nextId()));
  }
}
