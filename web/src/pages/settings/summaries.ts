// The summary settings as the summaries pane edits them: loaded once, saved
// 700 ms after the last change and once more when the pane closes with a
// change pending.

import { globalTimers, type StoreTimers } from '../../kit/timers';
import { afterTurns, inTurn } from '../../kit/turns';
import type { LlmConfig, LlmConfigInput, SummaryChoices } from '../../platform/types';

export const SAVE_DELAY_MS = 700;

export const DEFAULT_PROMPT = [
  'Summarize this section of a meeting. Section: "{{title}}". Guiding prompt: "{{prompt}}".',
  'Write the summary as markdown: 2-3 warm, concrete sentences for a short section;',
  'for longer ones use ### mini-headings and "- " bullet lists for decisions, themes,',
  'and open questions. Faithful to the transcript, same language as the transcript.',
  'Each transcript line starts with its [m:ss] timestamp, or [h:mm:ss] from the',
  'first hour on. When you reference a specific moment, decision, or quote, cite',
  'that timestamp as it is written: [m:ss] or [h:mm:ss].',
].join('\n');

export const AGENT_IDS = ['claude-code', 'codex'] as const;

export interface SummaryForm {
  base: string;
  model: string;
  /** A key typed now; the empty string keeps the stored one. */
  key: string;
  cli: string;
  prompt: string;
  mode: string;
  agentModels: Record<(typeof AGENT_IDS)[number], string>;
}

export interface SummaryDraftState {
  loaded: boolean;
  form: SummaryForm;
  hasKey: boolean;
  /** The command as stored. */
  storedCli: string;
  choices: SummaryChoices | null;
  /** Rises with each successful save. */
  saves: number;
  error: string | null;
  /** Why the last save failed (the back end's words), or null. */
  errorDetail: string | null;
}

export interface SummaryCalls {
  llmConfigGet(): Promise<LlmConfig>;
  llmConfigSet(cfg: LlmConfigInput): Promise<void>;
  summaryChoices(): Promise<SummaryChoices>;
}

const EMPTY: SummaryForm = { base: '', model: '', key: '', cli: '', prompt: DEFAULT_PROMPT, mode: 'auto', agentModels: { 'claude-code': '', codex: '' } };

/** What goes to `llm_config_set` for a form. */
export function saveRecord(form: SummaryForm): LlmConfigInput {
  const out: LlmConfigInput = {
    base: form.base.trim(),
    model: form.model.trim(),
    cli: form.cli.trim(),
    prompt: form.prompt === DEFAULT_PROMPT ? '' : form.prompt,
    mode: form.mode,
    agentModels: { 'claude-code': form.agentModels['claude-code'].trim(), codex: form.agentModels.codex.trim() },
  };
  if (form.key) out.key = form.key;
  return out;
}

export class SummaryDraft {
  private state: SummaryDraftState = { loaded: false, form: EMPTY, hasKey: false, storedCli: '', choices: null, saves: 0, error: null, errorDetail: null };
  private readonly listeners = new Set<() => void>();
  private timer: unknown = null;
  /** The fields the user changed; a reading that comes after them keeps them. */
  private readonly touched = new Set<keyof SummaryForm>();
  /** The agents whose model the user changed: a reading keeps the stored model of the others. */
  private readonly touchedAgents = new Set<(typeof AGENT_IDS)[number]>();
  /** Whether the stored settings were read once: until then the form holds blanks where they go. */
  private stored = false;
  /** The start's reading while under way: a save waits for it, so that it writes the stored values it did not change. */
  private reading: Promise<void> | null = null;
  /** Rises with each save started; only the newest one may show its outcome. */
  private saveSeq = 0;

  constructor(
    private readonly calls: SummaryCalls,
    private readonly log: (...args: unknown[]) => void = (...a) => console.log(...a),
    private readonly timers: StoreTimers = globalTimers,
  ) {}

  get = (): SummaryDraftState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<SummaryDraftState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /**
   * Reads the choices and the settings; the chosen engine becomes the mode unless a field changed already.
   * A field the user changed before the settings came keeps the user's value; the others take the stored ones.
   */
  load(): Promise<void> {
    const reading = this.read();
    this.reading = reading;
    const done = () => {
      if (this.reading === reading) this.reading = null;
    };
    reading.then(done, done);
    return reading;
  }

  /**
   * The stored settings, read after every write asked for before (a pane opened again while
   * the change it saved on closing is still being written reads that change, not what it replaces).
   */
  private stored_(): Promise<LlmConfig> {
    return afterTurns(this.calls, 'llm_config_set', () => this.calls.llmConfigGet());
  }

  private async read(): Promise<void> {
    const [cfg, choices] = await Promise.allSettled([this.stored_(), this.calls.summaryChoices()]);
    if (cfg.status === 'fulfilled') this.take(cfg.value);
    if (choices.status === 'fulfilled') {
      this.set({ choices: choices.value, loaded: true });
      if (this.touched.size === 0 && choices.value.chosen) this.set({ form: { ...this.state.form, mode: choices.value.chosen } });
    }
  }

  /** The stored settings as read; the fields the user changed keep the user's values. */
  private take(c: LlmConfig): void {
    const form: SummaryForm = {
      base: c.base,
      model: c.model,
      key: '',
      cli: c.cli,
      prompt: c.prompt || DEFAULT_PROMPT,
      mode: c.mode || 'auto',
      agentModels: { 'claude-code': c.agentModels['claude-code'] ?? '', codex: c.agentModels.codex ?? '' },
    };
    const now = this.state.form;
    const typed = Object.fromEntries([...this.touched].map((k) => [k, now[k]]));
    const agentModels = { ...form.agentModels };
    for (const a of this.touchedAgents) agentModels[a] = now.agentModels[a];
    this.stored = true;
    this.set({ loaded: true, hasKey: c.hasKey, storedCli: c.cli, form: { ...form, ...typed, agentModels } });
  }

  /** A user's change: applied at once, saved 700 ms after the last one. */
  change(patch: Partial<SummaryForm>): void {
    for (const k of Object.keys(patch) as Array<keyof SummaryForm>) this.touched.add(k);
    for (const a of AGENT_IDS) if (patch.agentModels && patch.agentModels[a] !== this.state.form.agentModels[a]) this.touchedAgents.add(a);
    this.set({ form: { ...this.state.form, ...patch } });
    this.stop();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.save();
    }, SAVE_DELAY_MS);
  }

  /** Whether a change waits for its save. */
  pending(): boolean {
    return this.timer !== null;
  }

  /** Saves a pending change now (the pane closes). */
  flush(): void {
    if (this.timer === null) return;
    this.stop();
    void this.save();
  }

  private stop(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  /** Saves the form; answers whether it was stored. */
  async save(): Promise<boolean> {
    this.stop();
    const seq = ++this.saveSeq;
    const newest = () => seq === this.saveSeq;
    const failed = (err: unknown): false => {
      this.log('[ossler] settings: the summarizer was not saved:', err instanceof Error ? err.message : err);
      if (newest()) this.set({ error: 'saveFailed', errorDetail: err instanceof Error ? err.message : typeof err === 'string' ? err : null });
      return false;
    };
    // Before the stored settings are read, the form holds blanks where they go:
    // a save that cannot read them writes nothing.
    if (this.reading) await this.reading;
    if (!this.stored) {
      try {
        this.take(await this.stored_());
      } catch (err) {
        return failed(err);
      }
    }
    const form = this.state.form;
    // One write at a time: the one the program finishes last is what stays stored.
    const write = inTurn(this.calls, 'llm_config_set', () => this.calls.llmConfigSet(saveRecord(form)));
    return (async () => {
      try {
        await write;
      } catch (err) {
        return failed(err);
      }
      // A newer save is on its way: its answer, not this one, says what is stored.
      if (!newest()) return true;
      const typed = !!form.key;
      this.set({
        error: null,
        errorDetail: null,
        saves: this.state.saves + 1,
        hasKey: this.state.hasKey || typed,
        storedCli: form.cli.trim(),
        form: typed && this.state.form.key === form.key ? { ...this.state.form, key: '' } : this.state.form,
      });
      try {
        const choices = await this.calls.summaryChoices();
        if (newest()) this.set({ choices });
      } catch {
        /* the choices shown stay */
      }
      return true;
    })();
  }
}
