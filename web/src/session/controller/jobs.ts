// Running section jobs (summaries, re-transcriptions, refines), their last errors and
// their task notes, and what the views of the held session read of them.

import type { JobErrorView, JobsView } from './types';
import { keyed } from '../keyed';

export type { JobsView };

export type JobKind = 'summary' | 'retranscribe' | 'refine';

export interface JobKey {
  kind: JobKind;
  session: string;
  section: string;
  part: number;
}

interface JobError extends JobKey {
  message: string;
}

const same = (a: JobKey, b: JobKey) => a.kind === b.kind && a.session === b.session && a.section === b.section && a.part === b.part;
const noteKey = (session: string, section: string, part: number) => `${session}\u0000${section}\u0000${part}`;

export class SessionJobs {
  private running: JobKey[] = [];
  private errors: JobError[] = [];
  private notes = new Map<string, string>();

  constructor(private readonly changed: () => void) {}

  /** Starts a job; false when the same job already runs. Clears that session's older errors of the kind. */
  start(job: JobKey): boolean {
    if (this.running.some((j) => same(j, job))) return false;
    this.running = [...this.running, job];
    this.errors = this.errors.filter((e) => !(e.kind === job.kind && e.session === job.session));
    this.changed();
    return true;
  }

  /** Ends a job; a message records it as the kind's last error. */
  end(job: JobKey, message?: string | null): void {
    this.running = this.running.filter((j) => !same(j, job));
    this.notes.delete(noteKey(job.session, job.section, job.part));
    if (message) this.errors = [...this.errors, { ...job, message }];
    this.changed();
  }

  note(job: JobKey, text: string): void {
    if (!this.running.some((j) => same(j, job))) return;
    this.notes.set(noteKey(job.session, job.section, job.part), text);
    this.changed();
  }

  runsOn(session: string): boolean {
    return this.running.some((j) => j.session === session);
  }

  runsOnSection(session: string, section: string): boolean {
    return this.running.some((j) => j.session === session && j.section === section);
  }

  any(): boolean {
    return this.running.length > 0;
  }

  /** Waits while jobs of the session run: 250 ms apart, at most 1,200 checks. */
  async done(session: string, wait: (ms: number) => Promise<void>): Promise<void> {
    for (let i = 0; i < 1200 && this.runsOn(session); i++) await wait(250);
  }

  view(session: string | null, part: number): JobsView {
    const of = (kind: JobKind) =>
      session === null ? [] : this.running.filter((j) => j.kind === kind && j.session === session && j.part === part).map((j) => j.section);
    const lastError = (kind: JobKind): JobErrorView | null => {
      if (session === null) return null;
      const hits = this.errors.filter((e) => e.kind === kind && e.session === session && e.part === part);
      const e = hits[hits.length - 1];
      return e ? { section: e.section, message: e.message } : null;
    };
    const taskNotes = keyed<string>();
    if (session !== null) {
      for (const j of this.running) {
        if (j.session !== session || j.part !== part) continue;
        const text = this.notes.get(noteKey(j.session, j.section, j.part));
        if (text !== undefined) taskNotes[j.section] = text;
      }
    }
    return {
      summarizing: of('summary'),
      retranscribing: of('retranscribe'),
      refining: of('refine'),
      summarizeError: lastError('summary'),
      retranscribeError: lastError('retranscribe'),
      refineError: lastError('refine'),
      taskNotes,
    };
  }
}
