// The change the voices panel commits: splits first, then the assignments.

import { canonicalJson } from '../doc/sidecar';
import type { Refinement, SessionDoc, Suggestion, Turn } from '../doc/types';
import { applyVoicesPanel, type Assignment } from './edits';
import { voicesFromEntries, type VoiceDraft } from './speakers';

export type PanelDoc = Pick<SessionDoc, 'sections' | 'segments' | 'speakers' | 'refinement'>;

export interface VoicesChange {
  sections: SessionDoc['sections'];
  segments: SessionDoc['segments'];
  speakers: SessionDoc['speakers'];
  voicesNamed: true;
  refinement: Refinement;
}

export interface PanelOptions {
  /** Applies requested voice splits to the draft and its turns. */
  splits?: (draft: VoiceDraft, turns: Turn[]) => { draft: VoiceDraft; turns: Turn[]; suggestions?: Record<string, Suggestion> };
}

/** The document change for the panel's choices, or null when nothing changes. */
export function buildVoicesChange(doc: PanelDoc, assignments: readonly Assignment[], options: PanelOptions = {}): VoicesChange | null {
  let turns = doc.refinement?.turns ?? [];
  let draft: VoiceDraft = {
    sections: doc.sections,
    segments: doc.segments,
    speakers: doc.speakers,
    voices: doc.refinement?.voices ?? voicesFromEntries(doc.sections),
  };
  // A named voice that was split is suggested for one of its children.
  let suggested: Record<string, Suggestion> = { ...(doc.refinement?.suggestions ?? {}) };
  if (options.splits) {
    const split = options.splits(draft, turns);
    ({ draft, turns } = split);
    suggested = { ...suggested, ...(split.suggestions ?? {}) };
  }
  draft = applyVoicesPanel(draft, assignments);

  const present = new Set(draft.speakers.map((s) => s.id));
  const suggestions: Record<string, Suggestion> = {};
  for (const [id, s] of Object.entries(suggested)) if (present.has(id) && present.has(s.speakerId)) suggestions[id] = s;

  const refinement: Refinement = { results: '', turnsFrom: '', ...doc.refinement, turns, voices: draft.voices };
  if (Object.keys(suggestions).length > 0) refinement.suggestions = suggestions;
  else delete refinement.suggestions;

  const same =
    canonicalJson([draft.sections, draft.segments, draft.speakers]) === canonicalJson([doc.sections, doc.segments, doc.speakers]) &&
    (!doc.refinement || canonicalJson(refinement) === canonicalJson(doc.refinement));
  if (same) return null;
  return { sections: draft.sections, segments: draft.segments, speakers: draft.speakers, voicesNamed: true, refinement };
}
