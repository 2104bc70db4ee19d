// How the last status of a refine job changes the session's refine record.

import { translate } from '../texts';
import type { JobStatus, StepState } from './job';
import type { Plugin, WordsSection } from './plan';
import { type RefineRecord, sessionAudioKey, type StepStatus, type StepStatusName } from './record';
import { keyed } from '../keyed';

export interface Ids {
  /** A new identifier of a result set or of turns. */
  next(): string;
}

/** A step state of the back end as the record keeps it: nothing stays "running" or "cancelled". */
export function recordStep(step: StepState | null, fallback: StepStatusName, plugin: Plugin | null): StepStatus {
  const name = step?.status ?? fallback;
  const status: StepStatusName = name === 'running' || name === 'cancelled' ? 'pending' : name;
  const out: StepStatus = { status };
  if (step?.error !== undefined) out.error = step.error;
  if (step?.detail !== undefined) out.detail = step.detail;
  const pluginId = step?.pluginId ?? plugin?.id;
  const pluginVersion = step?.pluginVersion ?? plugin?.version;
  if (pluginId) out.pluginId = pluginId;
  if (pluginVersion) out.pluginVersion = pluginVersion;
  return out;
}

function copy(record: RefineRecord): RefineRecord {
  return {
    ...record,
    sectionWords: keyed(record.sectionWords),
    sectionAudioKey: keyed(record.sectionAudioKey),
    sectionErrors: keyed(record.sectionErrors),
    ...(record.sectionLayout ? { sectionLayout: keyed(record.sectionLayout) } : {}),
  };
}

function takeLayout(record: RefineRecord, status: JobStatus): void {
  if (Object.keys(status.sectionLayout).length > 0) record.sectionLayout = keyed({ ...record.sectionLayout, ...status.sectionLayout });
}

/**
 * The record after a words job that ended (done or failed): each planned section gets its
 * words and audio key, or its error. A failed job that names no error for a section leaves
 * the job's error there, so a continued run does that section again.
 */
export function applyWordsResult(record: RefineRecord, sections: readonly WordsSection[], status: JobStatus, plugin: Plugin | null, ids: Ids): RefineRecord {
  const out = copy(record);
  const jobError = status.words?.error ?? status.error ?? translate('ossler.refine.failed');
  let renewed = false;
  for (const s of sections) {
    const error = status.sectionErrors[s.sectionId];
    const words = status.sectionWords[s.sectionId];
    if (error !== undefined) out.sectionErrors[s.sectionId] = error;
    else if (words || status.state === 'done') {
      out.sectionWords[s.sectionId] = words ?? [];
      out.sectionAudioKey[s.sectionId] = s.audioKey;
      delete out.sectionErrors[s.sectionId];
      renewed = true;
    } else out.sectionErrors[s.sectionId] = jobError;
  }
  if (renewed) out.results = ids.next();
  takeLayout(out, status);
  out.words = recordStep(status.words, status.state === 'done' ? 'done' : 'failed', plugin);
  if (out.words.status === 'failed' && out.words.error === undefined && status.error) out.words.error = status.error;
  return out;
}

export type SpeakersOutcome = { record: RefineRecord; error: string | null };

/** The record after a speaker job that ended done or failed; `error` is set when it failed. */
export function applySpeakersResult(
  record: RefineRecord,
  status: JobStatus,
  doc: Parameters<typeof sessionAudioKey>[0],
  plugin: Plugin | null,
  ids: Ids,
): SpeakersOutcome {
  const out = copy(record);
  if (status.state === 'failed' || status.speakers?.status === 'failed') {
    const error = status.speakers?.error ?? status.error ?? translate('ossler.refine.separatorFailed');
    out.speakers = { ...recordStep(status.speakers, 'failed', plugin), status: 'failed', error };
    return { record: out, error };
  }
  out.turns = status.turns;
  out.turnsId = ids.next();
  out.turnsAudioKey = sessionAudioKey(doc);
  out.voices = status.voices ?? new Set(status.turns.map((t) => t.voice)).size;
  out.results = ids.next();
  takeLayout(out, status);
  out.speakers = recordStep(status.speakers, 'done', plugin);
  return { record: out, error: null };
}

/** The record after a words job of a meeting still going, or null when it brought no words. */
export function applyMidMeetingWords(record: RefineRecord, section: WordsSection, status: JobStatus, plugin: Plugin, ids: Ids): RefineRecord | null {
  const words = status.sectionWords[section.sectionId];
  if (status.state !== 'done' || !words || words.length === 0) return null;
  const out = copy(record);
  out.sectionWords[section.sectionId] = words;
  out.sectionAudioKey[section.sectionId] = section.audioKey;
  delete out.sectionErrors[section.sectionId];
  out.results = ids.next();
  takeLayout(out, status);
  out.words = { status: 'done', pluginId: plugin.id, pluginVersion: plugin.version };
  return out;
}

