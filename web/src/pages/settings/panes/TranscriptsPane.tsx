import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { modelDownloadOf } from '../../../app/downloads';
import { SettingsGroup, SwitchRow } from '../../../kit/Settings';
import { useStore } from '../../../kit/use-store';
import { pageLocale, translate } from '../../../i18n/translate';
import type { SttModels } from '../../../platform/types';
import { readRefineSettings, transcribesAgain, writeRefineSettings } from '../../../session/transcript/refineSettings';
import { percentage, sizeText } from '../../../stores/sizes';
import { machineLine, recordFirstAdvice } from '../../home/SetupCard';
import { errorText, useSettings } from '../env';
import { LOCAL_KEYS } from '../local';
import {
  buildCatalogue,
  filterCatalogue,
  LIVE_ID,
  missingRecommended,
  recommendedEntries,
  roleState,
  speedMarks,
  type ModelEntry,
  type Role,
  type Scope,
} from '../models';
import { wordsImprovable } from '../offer';
import { pluginPercent } from '../plugins';

export const STATUS_AFTER_PICK_MS = 300;
const ROLES: Role[] = ['live', 'words', 'speakers'];

function gradeText(e: ModelEntry): string {
  if (!e.languages) return translate('ossler.models.anyLanguage');
  const parts: string[] = [];
  if (e.languages.count) parts.push(translate('ossler.models.languageCount', { n: e.languages.count }));
  for (const [code, grade] of e.languages.tested) parts.push(translate(`ossler.models.grade.${grade}`, { lang: code.toUpperCase() }));
  return parts.join(' · ');
}

function speedText(e: ModelEntry): string {
  const marks = speedMarks(e.speed);
  const dots = marks === null ? '' : `${'●'.repeat(marks)}${'○'.repeat(5 - marks)} `;
  if ('live' in e.speed) return `${dots}${translate('ossler.models.speedLive')}`;
  return e.speed.secondsPerHour === null ? translate('ossler.models.speedAfter') : `${dots}${translate('ossler.models.speedAfterSeconds', { s: e.speed.secondsPerHour })}`;
}

function ModelRow({ entry, onUse, onRemoveLive }: { entry: ModelEntry; onUse(e: ModelEntry): void; onRemoveLive(): void }) {
  const { plugins, speechModel } = useSettings();
  const model = modelDownloadOf(useStore(speechModel).status);
  const p = entry.plugin;
  const live = entry.id === LIVE_ID;
  const liveStatus = useStore(speechModel).status as { download?: { phase?: unknown } } | null;
  const downloading = p ? p.state === 'downloading' : live && !!model?.running;
  const actions = [];
  if (downloading) {
    const checking = p ? p.phase === 'checking' : liveStatus?.download?.phase === 'checking';
    const pct = p ? pluginPercent(p) : percentage(model?.received ?? 0, model?.total || entry.bytes);
    actions.push(
      <span key="chip" className="kit-chip">
        {checking ? translate('ossler.models.checking') : translate('ossler.models.pct', { pct })}
      </span>,
    );
    if (p)
      actions.push(
        <button key="cancel" type="button" className="kit-button quiet" onClick={() => void plugins.cancel(p.id)}>
          {translate('ossler.models.cancel')}
        </button>,
      );
  } else if (entry.badges.includes('unsupported')) {
    // nothing to do with an unsupported model
  } else {
    if (entry.inUse && !entry.problem) actions.push(<span key="inuse" className="kit-chip">{translate('ossler.models.inUse')}</span>);
    if (entry.where === 'available') {
      const failed = p ? !!p.error || p.state === 'failed' : !!model?.error;
      actions.push(
        <button key="dl" type="button" className="kit-button primary" onClick={() => void (p ? plugins.install(p.id) : speechModel.download())}>
          {translate(failed ? 'ossler.models.tryAgain' : 'ossler.models.download')}
        </button>,
      );
    } else if (entry.role === 'live' && entry.path && !entry.inUse) {
      actions.push(
        <button key="use" type="button" className="kit-button" onClick={() => onUse(entry)}>
          {translate(live && entry.where === 'elsewhere' ? 'ossler.models.useCopy' : 'ossler.models.use')}
        </button>,
      );
    }
    if (live && entry.where === 'downloaded')
      actions.push(
        <button key="rm" type="button" className="kit-button quiet" onClick={onRemoveLive}>
          {translate('ossler.models.remove')}
        </button>,
      );
    if (p && p.usable) {
      if (p.state === 'update_available')
        actions.push(
          <button key="up" type="button" className="kit-button" onClick={() => void plugins.install(p.id)}>
            {translate('ossler.models.update')}
          </button>,
        );
      actions.push(
        <button key="rm" type="button" className="kit-button quiet" onClick={() => void plugins.remove(p)}>
          {translate('ossler.models.remove')}
        </button>,
      );
    }
  }
  const error = p ? (p.state === 'failed' || p.state === 'update_available' ? p.error : null) : live ? model?.error : null;
  return (
    <li className="model-row" data-testid="model-row" data-model={entry.id}>
      <div>
        <div className="kit-settings-label">
          {entry.name}{' '}
          <span className="model-badges">
            {entry.badges.map((b) => (
              <span key={b} className="kit-chip" data-badge={b}>
                {translate(`ossler.models.badge.${b}`)}
              </span>
            ))}
          </span>
        </div>
        <div className="kit-settings-hint">
          {[entry.line, gradeText(entry), speedText(entry), entry.bytes ? sizeText(entry.bytes) : '', entry.source].filter(Boolean).join(' · ')}
        </div>
        {entry.unavailable && <div className="kit-settings-hint" data-testid="model-unavailable">{entry.unavailable}</div>}
        {entry.problem && (
          <div className="app-error" data-testid="model-problem">
            {entry.problem}
          </div>
        )}
        {error && <div className="app-error">{error}</div>}
      </div>
      <div className="app-actions">{actions}</div>
    </li>
  );
}

/** The machine line, its advice and the one button for the recommended models. */
function ThisComputer({ entries }: { entries: ModelEntry[] }) {
  const { machine, plugins, speechModel } = useSettings();
  const m = useStore(machine);
  const line = machineLine(m);
  const advice = recordFirstAdvice(m);
  const recommended = recommendedEntries(entries, m);
  const missing = missingRecommended(entries, m);
  const total = missing.reduce((n, e) => n + e.bytes, 0);
  // The live model comes first in the list; the plugins then install as one action, so that
  // the failure of one stays shown while the next one runs.
  const downloadAll = async () => {
    if (missing.some((e) => !e.plugin)) await speechModel.download();
    await plugins.installEach(missing.flatMap((e) => (e.plugin ? [e.plugin.id] : [])));
  };
  return (
    <SettingsGroup title={translate('ossler.models.thisComputer')}>
      {line && <p className="kit-settings-hint" data-testid="machine-line">{line}</p>}
      {advice && <p className="app-note">{advice}</p>}
      {recommended.length > 0 && <p className="kit-settings-hint">{translate('ossler.models.recommendedHere', { names: recommended.map((e) => e.name).join(', ') })}</p>}
      {missing.length > 0 ? (
        <button type="button" className="kit-button primary" onClick={() => void downloadAll()}>
          {translate('ossler.models.downloadRecommended', { size: sizeText(total) })}
        </button>
      ) : (
        // Only true when there is something recommended at all.
        recommended.length > 0 && <p className="kit-settings-hint">{translate('ossler.models.allRecommended')}</p>
      )}
    </SettingsGroup>
  );
}

function WhatRunsWhen({ entries }: { entries: ModelEntry[] }) {
  const { controller, speechModel } = useSettings();
  const engine = useStore(controller.facts).engine;
  const liveDownloading = !!modelDownloadOf(useStore(speechModel).status)?.running;
  return (
    <SettingsGroup title={translate('ossler.models.whatRuns')}>
      {ROLES.map((role) => {
        const s = roleState(role, entries, !!engine?.ready, liveDownloading);
        return (
          <div key={role} className="kit-settings-row" data-testid="role-row" data-role={role} data-chip={s.chip}>
            <div className="kit-settings-text">
              <div className="kit-settings-label">{translate(`ossler.models.role.${role}`)}</div>
              {s.uses && <div className="kit-settings-hint">{translate('ossler.models.uses', { name: s.uses.name })}</div>}
            </div>
            <span className="kit-chip">{translate(`ossler.models.chip.${s.chip}`)}</span>
          </div>
        );
      })}
    </SettingsGroup>
  );
}

/**
 * A model file anywhere on this computer: the window's open dialog, or in a browser (which
 * cannot name files of this computer) the file's path typed in.
 */
function ChooseFile({ onPath, onError }: { onPath(path: string): void; onError(text: string | null): void }) {
  const { bridge } = useSettings();
  const [path, setPath] = useState('');
  const id = useId();
  if (bridge.mode === 'desktop') {
    const choose = async () => {
      onError(null);
      try {
        const chosen = await bridge.sttChooseModel();
        if (chosen) onPath(chosen);
      } catch (err) {
        onError(errorText(err));
      }
    };
    return (
      <div className="kit-settings-row">
        <span className="kit-settings-hint">{translate('ossler.models.chooseHint')}</span>
        <button type="button" className="kit-button" data-testid="model-choose" onClick={() => void choose()}>
          {translate('ossler.models.chooseFile')}
        </button>
      </div>
    );
  }
  const trimmed = path.trim();
  return (
    <form
      className="kit-settings-row field"
      onSubmit={(e) => {
        e.preventDefault();
        if (trimmed) onPath(trimmed);
      }}
    >
      <label className="kit-settings-label" htmlFor={id}>
        {translate('ossler.models.pathLabel')}
      </label>
      <input id={id} type="text" value={path} spellCheck={false} placeholder="/home/…/model.gguf" onChange={(e) => setPath(e.target.value)} data-testid="model-path" />
      <button type="submit" className="kit-button" disabled={!trimmed} data-testid="model-path-use">
        {translate('ossler.models.usePath')}
      </button>
    </form>
  );
}

/** The switches for improving words during the meeting and transcribing sections again. */
function DuringAndAfter({ models }: { models: SttModels | null }) {
  const { local, bridge, plugins, controller } = useSettings();
  useStore(local);
  const speech = useStore(controller.facts).engine;
  const [refine, setRefine] = useState(() => readRefineSettings());
  const id = useId();
  // Word timings during the meeting need a words model: without one the switch is off and says why.
  const words = wordsImprovable(useStore(plugins).data);
  const mid = local.read(LOCAL_KEYS.midMeetingWords) === '1' && words === 'ready';
  // Transcribing again needs a speech model that works: without one the switch is off and says why.
  const modelWorks = !!speech?.ready || !!refine.localModel;
  const again = transcribesAgain(refine, !!speech?.ready);
  const save = (next: typeof refine) => {
    writeRefineSettings(next);
    setRefine(next);
  };
  return (
    <SettingsGroup title={translate('ossler.models.duringAfter')}>
      <SwitchRow
        checked={mid}
        disabled={words !== 'ready'}
        hint={words === 'install' ? translate('ossler.models.midMeetingInstall') : words === 'none' ? translate('ossler.models.midMeetingNone') : undefined}
        onChange={(v) => local.write(LOCAL_KEYS.midMeetingWords, v ? '1' : '0')}
      >
        {translate('ossler.models.midMeeting')}
      </SwitchRow>
      <SwitchRow
        checked={again}
        disabled={!modelWorks}
        hint={speech && !modelWorks ? translate('ossler.models.againNeedsModel') : undefined}
        onChange={(v) => save(v ? { ...refine, provider: 'local', auto: true } : { ...refine, provider: 'off' })}
      >
        {translate('ossler.models.again')}
      </SwitchRow>
      {again && bridge.mode !== 'desktop' && (
        <div className="kit-settings-row field">
          <label className="kit-settings-label" htmlFor={id}>
            {translate('ossler.models.secondModel')}
          </label>
          <select
            id={id}
            value={refine.localModel ?? ''}
            onChange={(e) => {
              const { localModel: _drop, ...rest } = refine;
              save(e.target.value ? { ...rest, localModel: e.target.value } : rest);
            }}
          >
            <option value="">{translate('ossler.models.sameAsLive')}</option>
            {(models?.models ?? []).map((m) => (
              <option key={m.path} value={m.path}>
                {m.name}
              </option>
            ))}
          </select>
        </div>
      )}
    </SettingsGroup>
  );
}

export function TranscriptsPane() {
  const { bridge, controller, speechModel, machine, plugins, confirm } = useSettings();
  const model = useStore(speechModel);
  const m = useStore(machine);
  const facts = useStore(controller.facts);
  const pl = useStore(plugins);
  const [models, setModels] = useState<SttModels | null>(null);
  const [search, setSearch] = useState('');
  const [scope, setScope] = useState<Scope>('all');
  const [error, setError] = useState<string | null>(null);
  const lang = pageLocale().slice(0, 2);
  const searchId = useId();

  // Reads can answer out of order (one as the pane opens, one after a pick): only the
  // latest read's answer is shown.
  const lastRead = useRef(0);
  const readModels = useCallback(async () => {
    const read = ++lastRead.current;
    try {
      const list = await bridge.sttModels();
      if (read === lastRead.current) setModels(list);
    } catch {
      /* the list stays as it was */
    }
  }, [bridge]);
  useEffect(() => void readModels(), [readModels]);
  // A model file may have gone (or come) since the page last asked: the engine and the
  // model status are read again with the list, so that nothing gone shows as in use.
  useEffect(() => {
    void controller.refreshEngine();
    void speechModel.refresh();
  }, [controller, speechModel]);

  // The engine's own state names the file it uses; the model status only stands in until it is known.
  const statusModel = typeof model.status?.engineModel === 'string' ? model.status.engineModel : null;
  const engineModel = (facts.engine ? facts.engine.model : statusModel) || null;
  const engineProblem = facts.engine && !facts.engine.ready && facts.engine.model ? (facts.engine.hint ?? null) : null;
  const entries = buildCatalogue({ status: model.status, machine: m, models, engineModel, engineProblem, plugins: pl.data });
  const shown = filterCatalogue(entries, search, scope, lang);
  const here = shown.filter((e) => e.where !== 'available');
  const away = shown.filter((e) => e.where === 'available');

  const usePath = async (path: string) => {
    setError(null);
    try {
      await bridge.sttPickModel(path);
    } catch (err) {
      setError(errorText(err));
      return;
    }
    await Promise.all([readModels(), controller.refreshEngine()]);
    setTimeout(() => void speechModel.refresh(), STATUS_AFTER_PICK_MS);
  };
  const use = async (e: ModelEntry) => {
    if (e.path) await usePath(e.path);
  };
  const removeLive = async () => {
    const ok = await confirm({ title: translate('ossler.models.removeSpeechTitle'), lede: translate('ossler.models.removeSpeechLede'), label: translate('ossler.models.remove'), tone: 'danger' });
    if (ok && speechModel.remove) await speechModel.remove();
  };

  const group = (title: string, list: ModelEntry[], testId: string) =>
    list.length > 0 && (
      <div data-testid={testId}>
        <h4 className="kit-settings-label">{title}</h4>
        <ul className="settings-list">
          {list.map((e) => (
            <ModelRow key={e.id} entry={e} onUse={(x) => void use(x)} onRemoveLive={() => void removeLive()} />
          ))}
        </ul>
      </div>
    );

  return (
    <div className="settings-groups">
      <WhatRunsWhen entries={entries} />
      <ThisComputer entries={entries} />
      <SettingsGroup title={translate('ossler.models.title')}>
        <div className="kit-settings-row field">
          <label className="kit-settings-label" htmlFor={searchId}>
            {translate('ossler.models.search')}
          </label>
          <input id={searchId} type="search" value={search} onChange={(e) => setSearch(e.target.value)} data-testid="model-search" />
          <div role="radiogroup" className="app-actions" aria-label={translate('ossler.models.scope')}>
            {(['all', 'local', 'language'] as const).map((s) => (
              <button key={s} type="button" role="radio" aria-checked={scope === s} className={`kit-button ${scope === s ? 'primary' : 'quiet'}`} onClick={() => setScope(s)}>
                {translate(`ossler.models.scope.${s}`, { language: translate(`ossler.models.lang.${lang}`) })}
              </button>
            ))}
          </div>
        </div>
        {model.error && <p className="app-error" role="alert">{model.error}</p>}
        {pl.error && <p className="app-error" role="alert">{pl.error}</p>}
        {error && <p className="app-error" role="alert">{error}</p>}
        <ChooseFile onPath={(p) => void usePath(p)} onError={setError} />
        {group(translate('ossler.models.groupHere'), here, 'models-here')}
        {group(translate('ossler.models.groupAvailable'), away, 'models-available')}
        {shown.length === 0 && <p className="app-note">{translate('ossler.models.noMatch')}</p>}
      </SettingsGroup>
      <DuringAndAfter models={models} />
    </div>
  );
}
