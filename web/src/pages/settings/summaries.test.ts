import { describe, expect, it } from 'vitest';
import type { LlmConfig, LlmConfigInput, SummaryChoices } from '../../platform/types';
import { DEFAULT_PROMPT, saveRecord, SummaryDraft } from './summaries';
import { ManualTimers, settle } from './testing';

const cfg = (over: Partial<LlmConfig> = {}): LlmConfig => ({ base: '', model: '', hasKey: false, cli: '', prompt: '', mode: '', agentModels: {}, sendsTo: [], plan: 'r1', ...over });

function rig(stored: LlmConfig = cfg(), chosen = 'auto') {
  const timers = new ManualTimers();
  const saved: LlmConfigInput[] = [];
  const logged: unknown[][] = [];
  let fail: string | null = null;
  let choiceReads = 0;
  const draft = new SummaryDraft(
    {
      llmConfigGet: async () => stored,
      llmConfigSet: async (c) => {
        if (fail) throw new Error(fail);
        saved.push(c);
      },
      summaryChoices: async (): Promise<SummaryChoices> => (choiceReads++, { chosen, choices: [{ id: chosen }] }),
    },
    (...a) => void logged.push(a),
    timers,
  );
  return { draft, timers, saved, logged, failWith: (m: string) => void (fail = m), choiceReads: () => choiceReads };
}

describe('summary settings draft', () => {
  it('the first load saves nothing; a change saves 700 ms after the last one', async () => {
    const r = rig(cfg({ mode: 'endpoint', base: 'http://localhost:1234/v1' }), 'endpoint');
    await r.draft.load();
    expect(r.timers.delays()).toEqual([]);
    r.draft.change({ model: 'q' });
    r.draft.change({ model: 'qwen' });
    expect(r.timers.delays()).toEqual([700]);
    r.timers.fire();
    await settle();
    expect(r.saved).toHaveLength(1);
    expect(r.saved[0]).toMatchObject({ base: 'http://localhost:1234/v1', model: 'qwen', mode: 'endpoint' });
    expect(r.draft.get().saves).toBe(1);
    expect(r.choiceReads()).toBe(2);
  });

  it('an edited prompt equal to the default is stored as the empty string; agent models hold both entries', () => {
    const rec = saveRecord({ base: '', model: '', key: '', cli: '', prompt: DEFAULT_PROMPT, mode: 'codex', agentModels: { 'claude-code': 'opus', codex: '' } });
    expect(rec.prompt).toBe('');
    expect(rec.agentModels).toEqual({ 'claude-code': 'opus', codex: '' });
    expect('key' in rec).toBe(false);
  });

  it('a typed key is sent once, then the stored mark shows and the field empties', async () => {
    const r = rig(cfg({ mode: 'endpoint' }), 'endpoint');
    await r.draft.load();
    r.draft.change({ key: 'sk-secret' });
    await r.draft.save();
    expect(r.saved[0].key).toBe('sk-secret');
    expect(r.draft.get()).toMatchObject({ hasKey: true, form: { key: '' } });
    r.draft.change({ model: 'm' });
    await r.draft.save();
    expect('key' in r.saved[1]).toBe(false);
  });

  it('the chosen engine becomes the mode, unless the user changed a field first', async () => {
    const r = rig(cfg({ mode: '' }), 'apple');
    await r.draft.load();
    expect(r.draft.get().form.mode).toBe('apple');
    const t = rig(cfg({ mode: '' }), 'apple');
    t.draft.change({ mode: 'extract' });
    await t.draft.load();
    expect(t.draft.get().form.mode).toBe('extract');
  });

  it('a stored empty prompt shows the default; closing with a change pending saves it at once', async () => {
    const r = rig();
    await r.draft.load();
    expect(r.draft.get().form.prompt).toBe(DEFAULT_PROMPT);
    r.draft.change({ prompt: 'Short.' });
    r.draft.flush();
    await settle();
    expect(r.saved.map((s) => s.prompt)).toEqual(['Short.']);
    expect(r.timers.delays()).toEqual([]);
    r.draft.flush();
    await settle();
    expect(r.saved).toHaveLength(1);
  });

  it('a failed save is logged and shown', async () => {
    const r = rig();
    await r.draft.load();
    r.failWith('This part of the Ossler is not available yet (llm_config_set).');
    r.draft.change({ mode: 'extract' });
    expect(await r.draft.save()).toBe(false);
    expect(r.draft.get().error).toBe('saveFailed');
    expect(r.logged[0]).toEqual(['[ossler] settings: the summarizer was not saved:', 'This part of the Ossler is not available yet (llm_config_set).']);
  });
});

describe('summary settings draft: a change before the stored settings are read', () => {
  // A slow program: the user picks an engine while the stored settings are still on their way.
  const stored = cfg({ mode: 'endpoint', base: 'http://localhost:1234/v1', model: 'qwen', cli: 'summarize --md', prompt: 'Be brief.', agentModels: { 'claude-code': 'opus' } });
  it.each([
    { case: 'they arrive before the save', saveFirst: false },
    { case: 'the save comes before they arrive', saveFirst: true },
  ])('the change is stored with the other settings kept: $case', async ({ saveFirst }) => {
    const saved: LlmConfigInput[] = [];
    let answer: () => void = () => {};
    const timers = new ManualTimers();
    const draft = new SummaryDraft(
      {
        llmConfigGet: () => new Promise<LlmConfig>((ok) => (answer = () => ok(stored))),
        llmConfigSet: async (c) => void saved.push(c),
        summaryChoices: async (): Promise<SummaryChoices> => ({ chosen: 'endpoint', choices: [{ id: 'endpoint' }] }),
      },
      () => {},
      timers,
    );
    const loaded = draft.load();
    draft.change({ mode: 'extract' });
    if (saveFirst) timers.fire();
    await settle();
    answer();
    await loaded;
    if (!saveFirst) timers.fire();
    await settle();
    expect(saved).toEqual([{ base: 'http://localhost:1234/v1', model: 'qwen', cli: 'summarize --md', prompt: 'Be brief.', mode: 'extract', agentModels: { 'claude-code': 'opus', codex: '' } }]);
    expect(draft.get()).toMatchObject({ loaded: true, storedCli: 'summarize --md', form: { mode: 'extract', base: 'http://localhost:1234/v1', prompt: 'Be brief.' } });
  });

  // The pane sends the models of both agents as the form holds them: blanks for the one not picked yet.
  it.each([
    { case: 'a model for Codex keeps the stored Claude Code model', agent: 'codex' as const, model: 'gpt-5-codex', kept: { 'claude-code': 'opus', codex: 'gpt-5-codex' } },
    { case: 'the agent\'s default for Claude Code keeps the stored Codex model', agent: 'claude-code' as const, model: '', kept: { 'claude-code': '', codex: 'o3' } },
  ])('one agent\'s model chosen: $case', async ({ agent, model, kept }) => {
    const saved: LlmConfigInput[] = [];
    let answer: () => void = () => {};
    const timers = new ManualTimers();
    const draft = new SummaryDraft(
      {
        llmConfigGet: () => new Promise<LlmConfig>((ok) => (answer = () => ok(cfg({ mode: 'auto', agentModels: { 'claude-code': 'opus', codex: 'o3' } })))),
        llmConfigSet: async (c) => void saved.push(c),
        summaryChoices: async (): Promise<SummaryChoices> => ({ chosen: 'auto', choices: [{ id: 'auto' }] }),
      },
      () => {},
      timers,
    );
    const loaded = draft.load();
    draft.change({ mode: agent });
    // First something else, so that the model chosen is a change of the form's blank.
    draft.change({ agentModels: { ...draft.get().form.agentModels, [agent]: 'x' } });
    draft.change({ agentModels: { ...draft.get().form.agentModels, [agent]: model } });
    answer();
    await loaded;
    timers.fire();
    await settle();
    expect(saved.map((c) => c.agentModels)).toEqual([kept]);
    expect(draft.get().form.agentModels).toEqual(kept);
  });
});

describe('summary settings draft: a first reading that failed', () => {
  // The program did not answer the first reading; the user changes the mode anyway.
  const stored = cfg({ mode: 'endpoint', base: 'http://localhost:1234/v1', model: 'qwen', hasKey: true, cli: 'summarize --md', prompt: 'Be brief.', agentModels: { 'claude-code': 'opus', codex: 'o3' } });
  function failingRig(readings: Array<LlmConfig | string>) {
    const saved: LlmConfigInput[] = [];
    const logged: unknown[][] = [];
    const timers = new ManualTimers();
    const draft = new SummaryDraft(
      {
        llmConfigGet: async () => {
          const next = readings.shift() ?? 'no answer';
          if (typeof next === 'string') throw new Error(next);
          return next;
        },
        llmConfigSet: async (c) => void saved.push(c),
        summaryChoices: async (): Promise<SummaryChoices> => ({ chosen: 'endpoint', choices: [{ id: 'endpoint' }] }),
      },
      (...a) => void logged.push(a),
      timers,
    );
    return { draft, timers, saved, logged };
  }

  it('the save reads the stored settings again and keeps them beside the change', async () => {
    const r = failingRig(['The program did not answer.', stored]);
    await r.draft.load();
    r.draft.change({ mode: 'extract' });
    r.timers.fire();
    await settle();
    expect(r.saved).toEqual([{ base: 'http://localhost:1234/v1', model: 'qwen', cli: 'summarize --md', prompt: 'Be brief.', mode: 'extract', agentModels: { 'claude-code': 'opus', codex: 'o3' } }]);
    expect(r.draft.get()).toMatchObject({ loaded: true, hasKey: true, storedCli: 'summarize --md', error: null, saves: 1, form: { mode: 'extract', base: 'http://localhost:1234/v1', prompt: 'Be brief.' } });
  });

  it('when the stored settings still cannot be read, nothing is written, the save fails with the reason and the change stays', async () => {
    const r = failingRig(['The program did not answer.', 'The settings file is busy.', stored]);
    await r.draft.load();
    r.draft.change({ mode: 'extract', model: 'llama' });
    r.timers.fire();
    await settle();
    expect(r.saved).toEqual([]);
    expect(r.draft.get()).toMatchObject({ error: 'saveFailed', errorDetail: 'The settings file is busy.', saves: 0, form: { mode: 'extract', model: 'llama', base: '' } });
    expect(r.logged).toEqual([['[ossler] settings: the summarizer was not saved:', 'The settings file is busy.']]);
    // Try again, once the program answers: the change goes out with the stored settings.
    expect(await r.draft.save()).toBe(true);
    expect(r.saved).toEqual([{ base: 'http://localhost:1234/v1', model: 'llama', cli: 'summarize --md', prompt: 'Be brief.', mode: 'extract', agentModels: { 'claude-code': 'opus', codex: 'o3' } }]);
    expect(r.draft.get()).toMatchObject({ error: null, errorDetail: null, saves: 1 });
  });
});

describe('summary settings draft: overlapping saves', () => {
  // The back end may take longer than the save delay; then a second save starts
  // while the first still waits for its answer.
  function slowRig() {
    const answers: { cfg: LlmConfigInput; ok: () => void; fail: (m: string) => void }[] = [];
    const draft = new SummaryDraft(
      {
        llmConfigGet: async () => cfg(),
        llmConfigSet: (c) =>
          new Promise<void>((ok, no) => void answers.push({ cfg: c, ok: () => ok(), fail: (m) => no(new Error(m)) })),
        summaryChoices: async (): Promise<SummaryChoices> => ({ chosen: 'auto', choices: [{ id: 'auto' }] }),
      },
      () => {},
      new ManualTimers(),
    );
    return { draft, answers };
  }

  // Each save is a task of its own on the program's side, and no order between two of them
  // is promised: whichever finishes last is what the settings file holds.
  it('the newest change is what stays stored, whichever of two writes the program finishes first', async () => {
    const r = slowRig();
    let stored: string | null = null;
    await r.draft.load();
    r.draft.change({ model: 'old' });
    const first = r.draft.save();
    r.draft.change({ model: 'new' });
    const second = r.draft.save();
    // Whatever writes wait for the program finish newest first, until none is sent any more.
    for (let done = 0, waiting = 1; waiting > 0; ) {
      await settle();
      const now = r.answers.slice(done).reverse();
      done = r.answers.length;
      waiting = now.length;
      for (const a of now) {
        stored = a.cfg.model;
        a.ok();
      }
    }
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(r.answers.map((a) => a.cfg.model)).toEqual(['old', 'new']);
    expect(stored).toBe('new');
    expect(r.draft.get()).toMatchObject({ saves: 1, error: null, form: { model: 'new' } });
  });

  it.each([
    {
      what: 'an older save that succeeds while a newer one waits does not hide the failure of the newer one',
      newer: 'disk full' as string | null,
      older: null as string | null,
      shown: { error: 'saveFailed', errorDetail: 'disk full', saves: 0 },
    },
    {
      what: 'a newer save that succeeds clears the failure of the older one it waited for',
      newer: null,
      older: 'timed out',
      shown: { error: null, saves: 1 },
    },
  ])('$what', async ({ newer, older, shown }) => {
    const r = slowRig();
    await r.draft.load();
    r.draft.change({ model: 'old' });
    const first = r.draft.save();
    r.draft.change({ model: 'new' });
    const second = r.draft.save();
    await settle();
    // The newer write is sent once the older one has its answer.
    expect(r.answers.map((a) => a.cfg.model)).toEqual(['old']);
    if (older === null) r.answers[0].ok();
    else r.answers[0].fail(older);
    expect(await first).toBe(older === null);
    await settle();
    expect(r.draft.get()).toMatchObject({ saves: 0, error: null });
    expect(r.answers.map((a) => a.cfg.model)).toEqual(['old', 'new']);
    if (newer === null) r.answers[1].ok();
    else r.answers[1].fail(newer);
    expect(await second).toBe(newer === null);
    await settle();
    expect(r.draft.get()).toMatchObject(shown);
  });
});

describe('summary settings draft: the pane opened again while its last change is written', () => {
  // Closing the pane saves its pending change; the program writes it as a task of its own (a
  // key goes to the keyring first, which may take its time), and reads the settings in another
  // task. The pane opened again meanwhile must show the change, and its next save keep it.
  it('the new pane reads the settings after the write and its next save keeps the change', async () => {
    let stored = cfg({ prompt: '', mode: 'extract' });
    const landing: Array<() => void> = [];
    const calls = {
      llmConfigGet: async () => stored,
      llmConfigSet: (c: LlmConfigInput) =>
        new Promise<void>((ok) =>
          landing.push(() => {
            stored = { ...stored, prompt: c.prompt ?? '', mode: c.mode ?? '' };
            ok();
          }),
        ),
      summaryChoices: async (): Promise<SummaryChoices> => ({ chosen: stored.mode, choices: [{ id: stored.mode }] }),
    };
    const closed = new SummaryDraft(calls, () => {}, new ManualTimers());
    await closed.load();
    closed.change({ prompt: 'Short.' });
    closed.flush();
    await settle();
    expect(landing).toHaveLength(1);

    const reopened = new SummaryDraft(calls, () => {}, new ManualTimers());
    const read = reopened.load();
    await settle();
    landing.shift()!();
    await read;
    expect(reopened.get().form.prompt).toBe('Short.');

    reopened.change({ mode: 'auto' });
    const saved = reopened.save();
    await settle();
    landing.shift()!();
    expect(await saved).toBe(true);
    expect(stored).toMatchObject({ prompt: 'Short.', mode: 'auto' });
  });
});
