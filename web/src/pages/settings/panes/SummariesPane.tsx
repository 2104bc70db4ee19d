import { useEffect, useId, useMemo, useState, useSyncExternalStore } from 'react';
import { SettingsGroup } from '../../../kit/Settings';
import { translate } from '../../../i18n/translate';
import { engineName } from '../../../session/summary/engines';
import { errorText, useSavedMark, useSettings } from '../env';
import { AGENT_IDS, DEFAULT_PROMPT, SummaryDraft, type SummaryForm } from '../summaries';

const CHOICES = ['auto', 'apple', 'claude-code', 'codex', 'endpoint', 'extract', 'cli'] as const;
const CHIP: Record<string, string> = { ready: 'ready', notInstalled: 'notInstalled', notSignedIn: 'notSignedIn', notSet: 'notSet', notAnswering: 'notAnswering', refused: 'refused' };
const OTHER = '\u0000other';

interface Choice {
  id: string;
  state?: string;
  version?: string;
  note?: string;
  statement?: string;
  modelAliases?: string[];
}

/** The model select of an agent: its default, its aliases, or another model by name. */
function AgentModel({ agent, choice, form, onChange }: { agent: (typeof AGENT_IDS)[number]; choice: Choice | undefined; form: SummaryForm; onChange(v: string): void }) {
  const id = useId();
  const value = form.agentModels[agent];
  const aliases = choice?.modelAliases ?? [];
  // "Another model" stays open once picked, even for a name that is empty or one of the aliases;
  // a name that has no option of its own (stored, or read after the agent was picked) shows there too.
  const [picked, setPicked] = useState(false);
  const other = picked || (value !== '' && !aliases.includes(value));
  const selected = other ? OTHER : value;
  return (
    <div className="kit-settings-row field">
      <label className="kit-settings-label" htmlFor={id}>
        {translate('ossler.summaries.model')}
      </label>
      <select
        id={id}
        value={selected}
        onChange={(e) => {
          const v = e.target.value;
          setPicked(v === OTHER);
          if (v !== OTHER) onChange(v);
        }}
      >
        <option value="">{translate('ossler.summaries.agentDefault')}</option>
        {aliases.map((a) => (
          <option key={a} value={a}>
            {a}
          </option>
        ))}
        <option value={OTHER}>{translate('ossler.summaries.otherModel')}</option>
      </select>
      {other && (
        <input
          aria-label={translate('ossler.summaries.otherModel')}
          value={value}
          onChange={(e) => {
            setPicked(true);
            onChange(e.target.value);
          }}
        />
      )}
    </div>
  );
}

function ChosenSettings({ draft, choices }: { draft: SummaryDraft; choices: Choice[] }) {
  const s = useSyncExternalStore(draft.subscribe, draft.get, draft.get);
  const f = s.form;
  const ids = { base: useId(), model: useId(), key: useId(), cli: useId() };
  if (f.mode === 'claude-code' || f.mode === 'codex') {
    const agent = f.mode;
    return <AgentModel key={agent} agent={agent} choice={choices.find((c) => c.id === agent)} form={f} onChange={(v) => draft.change({ agentModels: { ...f.agentModels, [agent]: v } })} />;
  }
  if (f.mode === 'cli')
    return (
      <div className="kit-settings-row field">
        <label className="kit-settings-label" htmlFor={ids.cli}>
          {translate('ossler.summaries.command')}
        </label>
        <input id={ids.cli} data-testid="summary-cli" value={f.cli} onChange={(e) => draft.change({ cli: e.target.value })} />
      </div>
    );
  if (f.mode === 'endpoint')
    return (
      <>
        <div className="kit-settings-row field">
          <label className="kit-settings-label" htmlFor={ids.base}>
            {translate('ossler.summaries.base')}
          </label>
          <input id={ids.base} data-testid="summary-base" placeholder="http://localhost:1234/v1" value={f.base} onChange={(e) => draft.change({ base: e.target.value })} />
        </div>
        <div className="kit-settings-row field">
          <label className="kit-settings-label" htmlFor={ids.model}>
            {translate('ossler.summaries.model')}
          </label>
          <input id={ids.model} value={f.model} onChange={(e) => draft.change({ model: e.target.value })} />
        </div>
        <div className="kit-settings-row field">
          <label className="kit-settings-label" htmlFor={ids.key}>
            {translate('ossler.summaries.key')} {s.hasKey && !f.key ? translate('ossler.summaries.keySaved') : ''}
          </label>
          <input id={ids.key} type="password" autoComplete="off" value={f.key} onChange={(e) => draft.change({ key: e.target.value })} />
        </div>
      </>
    );
  return null;
}

/** What the settings test says. */
export function testLine(r: { outcome: string; engine?: string } | { failed: string }): string {
  if ('failed' in r) return translate('ossler.summaries.testFailed', { message: r.failed });
  if (r.outcome === 'answered') return translate('ossler.summaries.testAnswered', { engine: engineName(r.engine ?? '') });
  if (r.outcome === 'notSaved') return translate('ossler.summaries.testNotSaved');
  return translate('ossler.summaries.testNotRun');
}

export function SummariesPane({ draftFor }: { draftFor?: SummaryDraft }) {
  const { bridge, controller, openSection } = useSettings();
  const draft = useMemo(() => draftFor ?? new SummaryDraft(bridge), [bridge, draftFor]);
  const s = useSyncExternalStore(draft.subscribe, draft.get, draft.get);
  const [saved, markSaved] = useSavedMark();
  const [test, setTest] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const promptId = useId();

  useEffect(() => {
    void draft.load();
    return () => draft.flush();
  }, [draft]);
  useEffect(() => {
    if (s.saves > 0) markSaved();
  }, [s.saves]);

  const choices = (s.choices?.choices ?? []) as Choice[];
  const f = s.form;
  const runTest = async () => {
    setTest(null);
    setTesting(true);
    try {
      const save = async () => {
        if (!(await draft.save())) throw new Error(translate('ossler.summaries.saveFailed'));
      };
      const r = controller.testSummarizerSetting ? await controller.testSummarizerSetting(save) : (await save(), { outcome: 'notShown' });
      setTest(testLine(r));
    } catch (err) {
      setTest(testLine({ failed: errorText(err) }));
    } finally {
      setTesting(false);
    }
  };

  return (
    <div className="settings-groups">
      <SettingsGroup title={translate('ossler.summaries.engineTitle')} saved={saved}>
        {!s.loaded && <p className="app-note">{translate('ossler.summaries.loading')}</p>}
        <div role="radiogroup" aria-label={translate('ossler.summaries.engineTitle')} className="settings-list">
          {CHOICES.map((id) => {
            const c = choices.find((x) => x.id === id);
            // The on-device engine is shown only once the back end lists it: it leaves it out
            // where this copy has none, and nothing is known of it before the list arrives.
            if (id === 'apple' && !c) return null;
            const name = translate(`ossler.summaries.choice.${id}`);
            const chosen = f.mode === id;
            const agent = id === 'claude-code' || id === 'codex';
            // A choice that cannot exist here is shown with its reason only: what
            // it would do does not apply, and choosing it could only fail.
            const unavailable = c?.state === 'unavailable';
            return (
              <label key={id} className="summary-choice" data-testid="summary-choice" data-choice={id} data-unavailable={unavailable || undefined}>
                <input type="radio" name="summary-mode" checked={chosen} disabled={unavailable && !chosen} onChange={() => draft.change({ mode: id })} />
                <span>
                  <span className="kit-settings-label">{c?.version ? translate('ossler.summaries.withVersion', { name, version: c.version }) : name}</span>
                  {c?.statement && !unavailable && <span className="kit-settings-hint"> {c.statement}</span>}
                  {c?.note && <span className="kit-settings-hint"> {c.note}</span>}
                  {id === 'cli' && !chosen && s.storedCli && <span className="kit-settings-hint"> {translate('ossler.summaries.savedCommand', { command: s.storedCli })}</span>}
                  {agent && (chosen || c?.state === 'notInstalled' || c?.state === 'notSignedIn') && (
                    <button type="button" className="kit-button quiet" onClick={() => openSection('agents')}>
                      {translate('ossler.summaries.setUpAgents')}
                    </button>
                  )}
                </span>
                {c && <span className="kit-chip">{translate(`ossler.summaries.chip.${CHIP[c.state ?? ''] ?? 'unavailable'}`)}</span>}
              </label>
            );
          })}
        </div>
        <ChosenSettings draft={draft} choices={choices} />
        {s.error && (
          <div data-testid="summary-save-failed">
            <p className="app-error" role="alert">
              {translate('ossler.summaries.saveFailed')}
              {s.errorDetail ? ` ${s.errorDetail}` : ''}
            </p>
            <button type="button" className="kit-button" onClick={() => void draft.save()}>
              {translate('ossler.keychain.retry')}
            </button>
          </div>
        )}
        <div className="app-actions">
          <button type="button" className="kit-button" disabled={testing} onClick={() => void runTest()} data-testid="summary-test">
            {translate('ossler.summaries.tryIt')}
          </button>
        </div>
        {test && <p className="kit-settings-hint" role="status" data-testid="summary-test-line">{test}</p>}
      </SettingsGroup>
      <SettingsGroup title={translate('ossler.summaries.promptTitle')}>
        <div className="kit-settings-row field">
          <label className="kit-settings-label" htmlFor={promptId}>
            {translate('ossler.summaries.promptLabel')}
          </label>
          <textarea id={promptId} rows={7} value={f.prompt} data-testid="summary-prompt" onChange={(e) => draft.change({ prompt: e.target.value })} />
          {f.prompt !== DEFAULT_PROMPT && (
            <button type="button" className="kit-button quiet" onClick={() => draft.change({ prompt: DEFAULT_PROMPT })}>
              {translate('ossler.summaries.resetPrompt')}
            </button>
          )}
        </div>
      </SettingsGroup>
    </div>
  );
}
