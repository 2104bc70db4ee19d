import { translate } from '../i18n/translate';
import type { BridgeCore } from './core';
import { SummaryRefused, bodyError, noAnswer, nonEmptyString } from './errors';
import { Gate } from './gate';
import { readJson } from './http';
import type { LlmConfig, LlmConfigInput, SummaryChoices, SummaryLine, SummaryOut } from './types';

const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** The summary settings as the views read them. */
export function normaliseLlmConfig(v: unknown): LlmConfig {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  const agentModels: Record<string, string> = {};
  if (r.agentModels && typeof r.agentModels === 'object') {
    for (const [k, m] of Object.entries(r.agentModels as Record<string, unknown>)) {
      if (nonEmptyString(m)) agentModels[k] = m;
    }
  }
  let sendsTo: string[] = [];
  if (Array.isArray(r.sendsTo)) sendsTo = r.sendsTo.filter(nonEmptyString);
  else if (nonEmptyString(r.sendsTo)) sendsTo = [r.sendsTo];
  return {
    base: str(r.base),
    model: str(r.model),
    hasKey: r.hasKey === true,
    cli: str(r.cli),
    prompt: str(r.prompt),
    mode: str(r.mode),
    agentModels,
    sendsTo,
    plan: str(r.plan),
  };
}

/** What the disclosure of a summary shows: where the text goes, under which plan revision. */
export function summaryPlanOf(cfg: LlmConfig): { recipients: string[]; revision: string } {
  return { recipients: cfg.sendsTo, revision: cfg.plan };
}

/** The error for a failed summary reply (a {code, error} record, a string, or anything else). */
export function summaryError(reply: unknown, fallback: string): Error {
  let message = fallback;
  if (bodyError(reply)) message = bodyError(reply) as string;
  else if (nonEmptyString(reply)) message = reply;
  const code = reply && typeof reply === 'object' ? (reply as { code?: unknown }).code : undefined;
  if (code === 'planChanged' || code === 'cancelled') return new SummaryRefused(code, message);
  return new Error(message);
}

function summaryOutOf(v: unknown): SummaryOut {
  const r = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return { summary: str(r.summary), actions: Array.isArray(r.actions) ? (r.actions as SummaryOut['actions']) : [], engine: str(r.engine) };
}

/**
 * Summaries under way at once over HTTP. A browser opens only six connections to the
 * program, and a summary holds one for up to three minutes: the others wait here, so that
 * the live windows, the saves and the engine state always find a connection free.
 */
const SUMMARIES_AT_ONCE = 2;

export interface SummarizeOptions {
  plan: string;
  signal?: AbortSignal;
}

export function summaryOps(core: BridgeCore) {
  const desktop = core.mode === 'desktop';
  let counter = 0;
  const openJobs = new Set<string>();
  let pageHideInstalled = false;
  const places = new Gate(SUMMARIES_AT_ONCE);

  const cancelRequest = (job: string, keepalive = false) =>
    desktop
      ? core.invokeOrThrow('summarize_cancel', { job })
      : core.fetchJson('/api/summarize/cancel', { method: 'POST', json: { job }, keepalive });

  const newJobId = () => {
    counter += 1;
    let tail = '';
    for (let i = 0; i < 6; i++) tail += Math.floor(core.random() * 36).toString(36);
    return `summary-${core.now().toString(36)}-${counter}-${tail}`;
  };

  return {
    async summaryChoices(): Promise<SummaryChoices> {
      const r = (desktop ? await core.invokeOrThrow('summary_choices') : await core.fetchJson('/api/summary-choices')) as
        | { chosen?: unknown; choices?: unknown }
        | null;
      const choices = Array.isArray(r?.choices) ? (r.choices as SummaryChoices['choices']) : [];
      const chosen = typeof r?.chosen === 'string' && choices.some((c) => c && c.id === r.chosen) ? r.chosen : null;
      return { chosen, choices };
    },

    async llmConfigGet(): Promise<LlmConfig> {
      return normaliseLlmConfig(desktop ? await core.invokeOrThrow('llm_config_get') : await core.fetchJson('/api/config'));
    },

    async llmConfigSet(cfg: LlmConfigInput): Promise<void> {
      if (desktop) {
        await core.invokeOrThrow('llm_config_set', { ...cfg });
        return;
      }
      const res = await core.send('/api/config', { method: 'PUT', json: cfg });
      if (!res.ok) throw new Error(bodyError(await readJson(res)) ?? translate('ossler.summaries.saveFailed'));
    },

    /** Asks the back end for a summary of the lines; see SummaryRefused for refusals. */
    async summarize(title: string, prompt: string | null, lines: SummaryLine[], opts: SummarizeOptions): Promise<SummaryOut> {
      const job = newJobId();
      const { signal } = opts;
      if (signal?.aborted) throw new SummaryRefused('cancelled', translate('ossler.engine.summaryCancelled'));
      // Best effort: the back end also drops a job nobody reads any more. A job that still
      // waits for its place was never sent: there is nothing to cancel.
      const onAbort = () => {
        if (desktop || openJobs.has(job)) void cancelRequest(job).catch(() => {});
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      const body = { title, prompt: prompt ?? null, lines, plan: opts.plan, job };
      try {
        if (desktop) {
          try {
            return summaryOutOf(await core.invokeRaw('summarize', body));
          } catch (err) {
            throw summaryError(err, noAnswer());
          }
        }
        if (!pageHideInstalled) {
          pageHideInstalled = true;
          core.win.addEventListener('pagehide', () => {
            // The page goes away: nobody is left to tell about a failed cancel.
            for (const j of openJobs) void cancelRequest(j, true).catch(() => {});
          });
        }
        let leave: () => void;
        try {
          leave = await places.enter(signal);
        } catch {
          throw new SummaryRefused('cancelled', translate('ossler.engine.summaryCancelled'));
        }
        try {
          openJobs.add(job);
          let res: Response;
          try {
            // The browser view's route takes the same body without a prompt when there is none.
            const { prompt: given, ...rest } = body;
            res = await core.send('/api/summarize', { method: 'POST', json: given === null ? rest : body });
          } catch (err) {
            openJobs.delete(job);
            // Best effort: the send failed already and that error goes to the caller.
            void cancelRequest(job).catch(() => {});
            throw err instanceof Error ? err : new Error(noAnswer());
          }
          openJobs.delete(job);
          const reply = await readJson(res);
          if (!res.ok) throw summaryError(reply, translate('ossler.engine.summaryHttp', { status: res.status }));
          // A body that is not JSON (cut off, or another page) is no summary, not an empty one.
          if (reply === undefined) throw new Error(noAnswer());
          return summaryOutOf(reply);
        } finally {
          leave();
        }
      } finally {
        signal?.removeEventListener('abort', onAbort);
      }
    },

    async summarizeCancel(job: string): Promise<void> {
      await cancelRequest(job);
    },
  };
}
