// Refine jobs of the back end as the interface sees them: the requests it sends, the
// status it polls, and one job run from start to its last status.

import { logged } from '../../platform/log';
import type { Range, Turn } from '../doc/types';
import { translate } from '../texts';
import type { Layout, RecordWord } from './record';
import { keyed } from '../keyed';

export type JobState = 'running' | 'done' | 'failed' | 'cancelled';
export type StepStateName = 'pending' | 'running' | 'done' | 'skipped' | 'failed' | 'cancelled';

export interface StepState {
  status: StepStateName;
  progress?: number;
  error?: string;
  detail?: string;
  pluginId?: string;
  pluginVersion?: string;
  sectionsDone?: number;
  sectionsTotal?: number;
}

/** A stretch of a section recording (recording seconds) and where it starts on the session clock. */
export interface SplitSpan {
  sectionId: string;
  audioStart: number;
  audioEnd: number;
  meetingStart: number;
}

export interface RequestSection {
  sectionId: string;
  ranges: Range[];
}

export interface RefineRequest {
  sessionId: string;
  steps: ('words' | 'diarize' | 'split' | 'match')[];
  sections?: RequestSection[];
  channel: 'mic' | 'sys' | 'mono' | 'stereo';
  maxVoices?: number;
  lang?: string;
  wordsPluginId?: string;
  spans?: SplitSpan[];
  threshold?: number;
  match?: { phrases: SplitSpan[]; groups: SplitSpan[][] };
  live?: true;
  audioGenerations?: Record<string, number>;
}

export interface JobStatus {
  jobId: string;
  sessionId: string;
  state: JobState;
  cancelRequested: boolean;
  words: StepState | null;
  speakers: StepState | null;
  sectionWords: Record<string, RecordWord[]>;
  sectionErrors: Record<string, string>;
  sectionLayout: Record<string, Layout>;
  turns: Turn[];
  voices: number | null;
  scores: number[][] | null;
  error: string | null;
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const sideOf = (c: unknown): Turn['channel'] => (c === 'mic' || c === 'sys' ? c : 'mono');
const STEP_STATES: StepStateName[] = ['pending', 'running', 'done', 'skipped', 'failed', 'cancelled'];

function stepState(v: unknown): StepState | null {
  if (!isObj(v) || !STEP_STATES.includes(v.status as StepStateName)) return null;
  const out: StepState = { status: v.status as StepStateName };
  if (finite(v.progress)) out.progress = v.progress;
  for (const k of ['error', 'detail', 'pluginId', 'pluginVersion'] as const) if (text(v[k]) !== undefined) out[k] = v[k] as string;
  if (finite(v.sectionsDone)) out.sectionsDone = v.sectionsDone;
  if (finite(v.sectionsTotal)) out.sectionsTotal = v.sectionsTotal;
  return out;
}

/**
 * The polled status in a shape the pipeline can trust: malformed words, turns and scores
 * are left out, and a status without a known state counts as a failed job (polling it
 * again would never end).
 */
export function readJobStatus(raw: unknown): JobStatus {
  const v = isObj(raw) ? raw : {};
  const known = v.state === 'running' || v.state === 'done' || v.state === 'failed' || v.state === 'cancelled';
  const sectionWords = keyed<RecordWord[]>();
  if (isObj(v.sectionWords)) {
    for (const [section, list] of Object.entries(v.sectionWords)) {
      if (!Array.isArray(list)) continue;
      sectionWords[section] = list
        .filter((w): w is Record<string, unknown> => isObj(w) && typeof w.word === 'string' && finite(w.start) && finite(w.end))
        .map((w) => ({ word: w.word as string, start: w.start as number, end: w.end as number, sectionId: section, channel: sideOf(w.channel) }));
    }
  }
  const texts = keyed<string>();
  if (isObj(v.sectionErrors)) for (const [k, e] of Object.entries(v.sectionErrors)) if (typeof e === 'string') texts[k] = e;
  const layout = keyed<Layout>();
  if (isObj(v.sectionLayout)) for (const [k, l] of Object.entries(v.sectionLayout)) if (l === 'mono' || l === 'stereo') layout[k] = l;
  const turns = Array.isArray(v.turns)
    ? v.turns
        .filter((t): t is Record<string, unknown> => isObj(t) && typeof t.voice === 'string' && finite(t.start) && finite(t.end))
        .map((t) => ({ start: t.start as number, end: t.end as number, voice: t.voice as string, channel: sideOf(t.channel) }))
    : [];
  const scores = Array.isArray(v.scores) ? v.scores.map((row) => (Array.isArray(row) ? row.map((x) => (finite(x) ? x : -Infinity)) : [])) : null;
  return {
    jobId: text(v.jobId) ?? '',
    sessionId: text(v.sessionId) ?? '',
    state: known ? (v.state as JobState) : 'failed',
    cancelRequested: v.cancelRequested === true,
    words: stepState(v.words),
    speakers: stepState(v.speakers),
    sectionWords,
    sectionErrors: texts,
    sectionLayout: layout,
    turns,
    voices: finite(v.voices) ? v.voices : null,
    scores,
    error: text(v.error) ?? (known ? null : translate('ossler.engine.noAnswer')),
  };
}

/** Section ids a request names: its sections, its spans, and the phrases and groups of a match. */
export function requestSections(req: RefineRequest): string[] {
  const ids = new Set<string>();
  for (const s of req.sections ?? []) ids.add(s.sectionId);
  for (const s of req.spans ?? []) ids.add(s.sectionId);
  for (const s of req.match?.phrases ?? []) ids.add(s.sectionId);
  for (const g of req.match?.groups ?? []) for (const s of g) ids.add(s.sectionId);
  return [...ids];
}

/**
 * The request with the generation of every named section's stored recording, so that the
 * back end copies only the recording this document knows; the request's own generations win.
 */
export function withGenerations(req: RefineRequest, known: Record<string, number>): RefineRequest {
  const found: Record<string, number> = {};
  for (const id of requestSections(req)) if (finite(known[id])) found[id] = known[id];
  if (Object.keys(found).length === 0) return req;
  return { ...req, audioGenerations: { ...found, ...(req.audioGenerations ?? {}) } };
}

export interface JobCalls {
  refineStart(req: RefineRequest): Promise<string>;
  refineStatus(jobId: string): Promise<unknown>;
  refineCancel(jobId: string): Promise<unknown>;
}

/** A stop flag with waits that end early when it is set. */
export class Stopper {
  stopped = false;
  private readonly waiters = new Set<() => void>();

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    for (const w of [...this.waiters]) w();
    this.waiters.clear();
  }

  /** Resolves after `ms`, or at once when stopped. */
  sleep(ms: number, timer: (fn: () => void, ms: number) => unknown = setTimeout): Promise<void> {
    if (this.stopped) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        this.waiters.delete(done);
        resolve();
      };
      this.waiters.add(done);
      timer(done, ms);
    });
  }

  /** The promise's value, or `fallback` as soon as this is stopped. */
  race<T, F>(p: Promise<T>, fallback: F): Promise<T | F> {
    if (this.stopped) return Promise.resolve(fallback);
    return new Promise((resolve, reject) => {
      const done = () => {
        this.waiters.delete(done);
        resolve(fallback);
      };
      this.waiters.add(done);
      p.then(
        (v) => {
          this.waiters.delete(done);
          resolve(v);
        },
        (e) => {
          this.waiters.delete(done);
          reject(e);
        },
      );
    });
  }
}

export interface JobHandle {
  /** Called with the id as soon as the job started. */
  onStarted?(jobId: string): void;
  onStatus?(status: JobStatus): void;
}

/**
 * Starts a job and polls it every `pollMs` until it leaves "running". Answers the last
 * status, or null when the stopper was set (a job started meanwhile is cancelled; failures
 * of that cancel are ignored).
 */
export async function runJob(calls: JobCalls, req: RefineRequest, stop: Stopper, pollMs: number, handle: JobHandle = {}): Promise<JobStatus | null> {
  if (stop.stopped) return null;
  const jobId = await calls.refineStart(req);
  const cancel = () => void calls.refineCancel(jobId).catch(logged('cancelling a refine job'));
  if (stop.stopped) {
    cancel();
    return null;
  }
  handle.onStarted?.(jobId);
  for (;;) {
    const status = readJobStatus(await calls.refineStatus(jobId));
    if (stop.stopped) return null;
    handle.onStatus?.(status);
    if (status.state !== 'running') return status;
    await stop.sleep(pollMs);
    if (stop.stopped) return null;
  }
}
