// A scripted back end for pipeline tests: refine jobs, plugin list, refine records and
// summaries answered through the real platform bridge over a fake shell, and an
// in-memory session store with the controller's read and commit.

import { createPlatformBridge, type PlatformBridge } from '../../../platform/bridge';
import { FakeShell, FakeServer, fakeDeps } from '../../../platform/testing/fakes';
import type { SessionDoc } from '../../doc/types';
import { readSummaryPlan, pipelineSummarizer } from '../../summary/section';
import { DisclosureQueue } from '../../summary/disclosure';
import type { RefineRequest } from '../job';
import { pipelineCalls } from '../bridge';
import { RefinePipeline, type PipelineDeps } from '../pipeline';
import type { PipelineView } from '../view';

/** One answer of `refine_status`: a raw status, or a function answering it later. */
export type Step = Record<string, unknown> | (() => Promise<Record<string, unknown>>);

export const WORDS_PLUGIN = { id: 'words-1', kind: 'words', usable: true, state: 'installed', version: '2.0', unsupportedReason: '' };
export const DIARIZER = { id: 'diar-1', kind: 'diarizer', usable: true, state: 'installed', version: '1.1', unsupportedReason: '' };

type Args = Record<string, unknown>;

interface Job {
  id: string;
  req: RefineRequest;
  steps: Step[];
  polls: number;
  cancelled: boolean;
}

export class FakeRefineBackend {
  readonly shell = new FakeShell();
  readonly bridge: PlatformBridge;
  readonly jobs: Job[] = [];
  readonly cancels: string[] = [];
  readonly records = new Map<string, string>();
  readonly saved: { id: string; data: string }[] = [];
  readonly summaries: { title: string; lines: unknown; plan: string; job: string }[] = [];
  plugins: unknown = { plugins: [WORDS_PLUGIN, DIARIZER], recommendedWordsPlugin: 'words-1' };
  /** Statuses of the next jobs, by the step they run ("words", "diarize", "split", "match"). */
  script: Record<string, Step[][]> = {};
  failSaves = false;
  /** How many reads of a refine record still fail. */
  failLoads = 0;
  failStart: string | null = null;
  config = { sendsTo: [] as string[], plan: 'rev-1' };
  summaryAnswer: (title: string) => unknown = (title) => ({ summary: `About ${title}`, actions: [{ text: 'Follow up', done: false }], engine: 'plain' });

  constructor() {
    this.bridge = createPlatformBridge(fakeDeps('desktop', this.shell, new FakeServer()));
    this.shell
      .on('plugin_list', () => this.plugins)
      .on('refine_start', ({ req }: Args) => {
        if (this.failStart !== null) return { reject: this.failStart };
        const r = req as RefineRequest;
        const queue = this.script[r.steps[0]] ?? [];
        const job: Job = { id: `job-${this.jobs.length + 1}`, req: r, steps: queue.shift() ?? [{ state: 'done' }], polls: 0, cancelled: false };
        this.jobs.push(job);
        return job.id;
      })
      .on('refine_status', async ({ jobId }: Args) => {
        const job = this.jobs.find((j) => j.id === jobId);
        if (!job) return { reject: 'The Ossler does not know this task. Try again.' };
        if (job.cancelled) return { jobId, state: 'cancelled' };
        const step = job.steps[Math.min(job.polls, job.steps.length - 1)];
        job.polls += 1;
        const raw = typeof step === 'function' ? await step() : step;
        return { jobId, sessionId: job.req.sessionId, ...raw };
      })
      .on('refine_cancel', ({ jobId }: Args) => {
        this.cancels.push(jobId as string);
        const job = this.jobs.find((j) => j.id === jobId);
        if (job) job.cancelled = true;
        return { jobId, state: 'cancelled' };
      })
      .on('vault_load_refine', ({ id }: Args) => {
        if (this.failLoads > 0) {
          this.failLoads -= 1;
          return { reject: 'The session folder did not answer.' };
        }
        return this.records.get(id as string) ?? null;
      })
      .on('vault_save_refine', ({ id, data }: Args) => {
        if (this.failSaves) return { reject: 'The disk is full.' };
        this.records.set(id as string, data as string);
        this.saved.push({ id: id as string, data: data as string });
        return null;
      })
      .on('llm_config_get', () => ({ ...this.config }))
      .on('summarize', (args: Args) => {
        this.summaries.push(args as never);
        return this.summaryAnswer(args.title as string);
      })
      .on('summarize_cancel', () => null);
  }

  started(step: string): Job[] {
    return this.jobs.filter((j) => j.req.steps[0] === step);
  }
}

export class FakeSessions {
  readonly docs = new Map<string, SessionDoc>();
  commits = 0;
  /** Awaited before each commit is applied. */
  beforeCommit: () => Promise<void> = async () => undefined;
  /** Called with each saved document. */
  afterCommit: (doc: SessionDoc) => Promise<void> | void = () => undefined;

  put(doc: SessionDoc): void {
    this.docs.set(doc.id, structuredClone(doc));
  }

  get(id: string): SessionDoc {
    return this.docs.get(id) as SessionDoc;
  }

  read = async (id: string): Promise<SessionDoc | null> => {
    const d = this.docs.get(id);
    return d ? structuredClone(d) : null;
  };

  commit = async (id: string, change: (doc: SessionDoc) => SessionDoc | null): Promise<SessionDoc | null> => {
    await this.beforeCommit();
    const d = this.docs.get(id);
    if (!d) return null;
    const next = change(structuredClone(d));
    if (!next) return null;
    this.commits += 1;
    this.docs.set(id, structuredClone(next));
    await this.afterCommit(next);
    return next;
  };
}

export interface Harness {
  backend: FakeRefineBackend;
  sessions: FakeSessions;
  pipeline: RefinePipeline;
  queue: DisclosureQueue;
  views: PipelineView[];
  finished: { id: string; unnamed: boolean }[];
  auto: { on: boolean };
}

export function harness(over: Partial<PipelineDeps> = {}): Harness {
  const backend = new FakeRefineBackend();
  const sessions = new FakeSessions();
  const views: PipelineView[] = [];
  const finished: Harness['finished'] = [];
  const auto = { on: true };
  let ids = 1000;
  const queue = new DisclosureQueue();
  const holder: { pipeline?: RefinePipeline } = {};
  const pipeline = new RefinePipeline({
    ...pipelineCalls(backend.bridge),
    readSession: sessions.read,
    commitSession: sessions.commit,
    summarizeSection: pipelineSummarizer((...a) => backend.bridge.summarize(...a)),
    autoSummarize: () => auto.on,
    summaryPlan: () => readSummaryPlan(() => backend.bridge.llmConfigGet()),
    disclose: queue.disclose,
    sectionJobsDone: async () => undefined,
    midMeetingWordsEnabled: () => true,
    audioGenerations: () => ({}),
    nextEntryId: () => ++ids,
    onPipelineFinished: (id, unnamed) => finished.push({ id, unnamed }),
    onChange: () => {
      const v = holder.pipeline?.stateOf('sess');
      if (v && views[views.length - 1] !== v) views.push(v);
    },
    pollMs: 1,
    now: () => 1_700_000_000_000,
    random: () => 0.123456789,
    ...over,
  });
  holder.pipeline = pipeline;
  return { backend, sessions, pipeline, queue, views, finished, auto };
}

/** A promise and its resolver, for answers the test releases by hand. */
export function gate<T>(): { promise: Promise<T>; open(value: T): void } {
  let open: (v: T) => void = () => undefined;
  const promise = new Promise<T>((r) => (open = r));
  return { promise, open };
}

/** Lets timers and promise callbacks run until `check` holds (or fails after a while). */
export async function until(check: () => boolean, rounds = 200): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 1));
  }
  throw new Error('condition not reached');
}
