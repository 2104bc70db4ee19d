// What an improve-transcript run does for a session: which plugins it uses, which sections
// need words, whether the speaker step runs, and the requests of both steps.

import type { SessionDoc } from '../doc/types';
import { isVoiceId } from '../voices/speakers';
import type { RefineRequest, RequestSection } from './job';
import { recordedRanges, type RefineRecord, sectionAudioKey, turnsStale, usableWords } from './record';

export interface Plugin {
  id: string;
  kind: 'words' | 'diarizer' | string;
  usable: boolean;
  state: string;
  version: string;
  unsupportedReason: string;
}

export interface PluginList {
  plugins: Plugin[];
  recommendedWordsPlugin: string | null;
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The plugin list answer read defensively; null stays null (the list could not be read). */
export function readPluginList(raw: unknown): PluginList | null {
  if (!isObj(raw)) return null;
  const plugins = Array.isArray(raw.plugins)
    ? raw.plugins.filter(isObj).map((p) => ({
        id: str(p.id),
        kind: str(p.kind),
        usable: p.usable === true,
        state: str(p.state),
        version: str(p.version),
        unsupportedReason: str(p.unsupportedReason),
      }))
    : [];
  const rec = raw.recommendedWordsPlugin;
  const recommended = typeof rec === 'string' ? rec : isObj(rec) && typeof rec.id === 'string' ? rec.id : null;
  return { plugins: plugins.filter((p) => p.id !== ''), recommendedWordsPlugin: recommended };
}

export interface PluginChoice {
  words: Plugin | null;
  separator: Plugin | null;
  unsupported: Plugin | null;
}

export function choosePlugins(list: PluginList | null): PluginChoice {
  const plugins = list?.plugins ?? [];
  const words = plugins.filter((p) => p.kind === 'words' && p.usable);
  const recommended = words.find((p) => p.id === list?.recommendedWordsPlugin);
  const diarizers = plugins.filter((p) => p.kind === 'diarizer');
  return {
    words: recommended ?? words[0] ?? null,
    separator: diarizers.find((p) => p.usable && p.state !== 'unsupported') ?? null,
    unsupported: diarizers.find((p) => p.state === 'unsupported') ?? null,
  };
}

/**
 * Whether improving a transcript can do anything here: "ready" when a words
 * model or (for a session whose speakers are not the hosted meeting's) the
 * speaker separator is usable; "install" when one of them can still be
 * installed; "none" when neither can run on this computer; "unknown" while
 * the list is not read.
 */
export type Improvable = 'ready' | 'install' | 'none' | 'unknown';

export type ImproveStep = 'words' | 'speakers';
const BOTH_STEPS: readonly ImproveStep[] = ['words', 'speakers'];

/** `steps`: only these steps count (the words model for "words", the separator for "speakers"). */
export function improvable(
  list: { plugins: readonly Pick<Plugin, 'kind' | 'usable' | 'state'>[] } | null,
  hostedSpeakers: boolean,
  steps: readonly ImproveStep[] = BOTH_STEPS,
): Improvable {
  if (!list) return 'unknown';
  const useful = list.plugins.filter((p) => (p.kind === 'words' && steps.includes('words')) || (p.kind === 'diarizer' && !hostedSpeakers && steps.includes('speakers')));
  if (useful.some((p) => p.usable && p.state !== 'unsupported')) return 'ready';
  return useful.some((p) => p.state !== 'unsupported') ? 'install' : 'none';
}

type PlanDoc = Pick<SessionDoc, 'id' | 'sections' | 'segments' | 'elapsed' | 'audio' | 'audioRanges' | 'attached' | 'lang' | 'mode' | 'speakers'>;

/** Speakers come from the hosted meeting: the session is attached or holds meeting-room lines. */
export function speakersHosted(doc: Pick<SessionDoc, 'attached' | 'sections'>): boolean {
  return doc.attached === true || doc.sections.some((s) => s.entries.some((e) => e.src === 'room'));
}

export interface WordsSection extends RequestSection {
  audioKey: string;
}

/** Sections with a recording whose usable words are missing (all of them when forced). */
export function sectionsNeedingWords(doc: PlanDoc, record: RefineRecord, force = false): WordsSection[] {
  const out: WordsSection[] = [];
  for (const s of doc.sections) {
    if (!doc.audio.includes(s.id)) continue;
    const ranges = recordedRanges(doc, s.id);
    const audioKey = sectionAudioKey(ranges);
    if (force || !usableWords(record, s.id, audioKey)) out.push({ sectionId: s.id, ranges, audioKey });
  }
  return out;
}

export interface RunOptions {
  retryStep?: 'words' | 'speakers';
  forceWords?: boolean;
  forceSpeakers?: boolean;
}

export function speakerStepDue(doc: PlanDoc, record: RefineRecord, options: RunOptions): boolean {
  const asked = options.retryStep === undefined || options.retryStep === 'speakers';
  const wanted = options.forceSpeakers === true || record.speakers.status !== 'done' || record.turns.length === 0;
  return (asked && wanted) || turnsStale(record, doc);
}

/**
 * The most voices the separator should look for: only in a room with named participants,
 * never below the voice labels already known, and left out when a participant is itself a
 * voice or the number is out of range.
 */
export function maxVoicesFor(doc: PlanDoc, record: RefineRecord): number | undefined {
  if (doc.mode !== 'room') return undefined;
  const named = doc.speakers.filter((s) => !s.auto && s.id !== 'you');
  if (named.length === 0) return undefined;
  if (named.some((s) => isVoiceId(s.id))) return undefined;
  const labels = new Set(record.turns.map((t) => t.voice));
  for (const sec of doc.sections) for (const e of sec.entries) if (e.diar) labels.add(e.diar);
  const n = Math.max(named.length + 1, labels.size);
  return n > 64 ? undefined : n;
}

export function wordsRequest(doc: PlanDoc, sections: readonly RequestSection[], pluginId: string): RefineRequest {
  return {
    sessionId: doc.id,
    steps: ['words'],
    sections: sections.map((s) => ({ sectionId: s.sectionId, ranges: s.ranges })),
    channel: 'stereo',
    lang: doc.lang || 'auto',
    wordsPluginId: pluginId,
  };
}

export function speakersRequest(doc: PlanDoc, record: RefineRecord): RefineRequest {
  const req: RefineRequest = {
    sessionId: doc.id,
    steps: ['diarize'],
    sections: doc.sections.filter((s) => doc.audio.includes(s.id)).map((s) => ({ sectionId: s.id, ranges: recordedRanges(doc, s.id) })),
    channel: 'stereo',
  };
  const max = maxVoicesFor(doc, record);
  if (max !== undefined) req.maxVoices = max;
  return req;
}

export function midMeetingRequest(
  sessionId: string,
  section: RequestSection,
  lang: string,
  pluginId: string,
  generation: number | undefined,
): RefineRequest {
  const req: RefineRequest = {
    sessionId,
    steps: ['words'],
    sections: [{ sectionId: section.sectionId, ranges: section.ranges }],
    channel: 'stereo',
    lang: lang || 'auto',
    wordsPluginId: pluginId,
    live: true,
  };
  if (generation !== undefined) req.audioGenerations = { [section.sectionId]: generation };
  return req;
}
