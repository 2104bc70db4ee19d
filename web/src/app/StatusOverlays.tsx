import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import { modelName } from '../kit/clock';
import { useStore } from '../kit/use-store';
import { formattersFor } from '../i18n/formatters';
import { pageLocale, translate } from '../i18n/translate';
import type { EngineStatus } from '../platform/types';
import type { PluginDownload, TextNotice } from '../session/controller/app';
import { useApp } from './context';
import { modelDownloadOf, percent } from './downloads';

export type ChipState = 'checking' | 'ready' | 'missing';

export interface ChipInput {
  engine: EngineStatus | null;
  /** Percent of a running speech-model download, or null. */
  modelPct: number | null;
  plugin: PluginDownload | null;
}

/** The status chip's state and text. */
export function chipText({ engine, modelPct, plugin }: ChipInput): { state: ChipState; text: string } {
  const state: ChipState = engine === null ? 'checking' : engine.ready ? 'ready' : 'missing';
  let line: string;
  if (state === 'checking') line = translate('ossler.status.checking');
  else if (state === 'ready') line = translate('ossler.status.ready', { model: modelName(engine?.model) });
  else if (engine?.hint && modelPct === null) line = translate('ossler.status.missing', { hint: engine.hint });
  else line = translate('ossler.status.missingPlain');
  const parts = [`${translate('ossler.status.local')} ${line}`];
  if (modelPct !== null) parts.push(translate('ossler.status.modelDownload', { pct: modelPct }));
  if (plugin) parts.push(translate('ossler.status.pluginDownload', { label: plugin.label, pct: plugin.pct }));
  return { state, text: parts.join(' · ') };
}

/** The download facts the heads decide on. */
export function useDownloads(): { modelPct: number | null; plugin: PluginDownload | null } {
  const { speechModel, pluginDownload } = useApp();
  const model = modelDownloadOf(useStore(speechModel).status);
  const plugin = useStore(pluginDownload);
  return { modelPct: model?.running ? percent(model.received, model.total) : null, plugin };
}

export function StatusChip() {
  const { controller } = useApp();
  const { engine } = useStore(controller.facts);
  const downloads = useDownloads();
  const { state, text } = chipText({ engine, ...downloads });
  return (
    <p className={`app-chip ${state}`} role="status" data-testid="status-chip">
      <span className="app-chip-dot" aria-hidden="true" />
      {text}
    </p>
  );
}

/**
 * Publishes an element's height as a layout variable of the page: when the element comes or
 * goes, and when its size changes. A render that changes neither writes nothing: each write
 * lays the whole page out again, and the bars render with every state change of a meeting.
 */
export function usePublishedHeight(ref: RefObject<HTMLElement | null>, variable: string): void {
  const held = useRef<{ el: HTMLElement | null; stop: () => void } | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (held.current && held.current.el === el) return;
    held.current?.stop();
    const root = document.documentElement;
    const set = () => root.style.setProperty(variable, `${el ? el.offsetHeight : 0}px`);
    set();
    if (!el || typeof ResizeObserver === 'undefined') {
      held.current = { el, stop: () => undefined };
      return;
    }
    const obs = new ResizeObserver(set);
    obs.observe(el);
    held.current = { el, stop: () => obs.disconnect() };
  });
  useLayoutEffect(
    () => () => {
      held.current?.stop();
      held.current = null;
      document.documentElement.style.setProperty(variable, '0px');
    },
    [variable],
  );
}

/** One line per session that could not be saved, and Save again. */
export function SaveFailureBar() {
  const { controller } = useApp();
  const { saveFailures, retrying } = useStore(controller.facts);
  const bar = useRef<HTMLDivElement>(null);
  usePublishedHeight(bar, '--failed-h');
  if (!saveFailures.length) return null;
  return (
    <div ref={bar} className="app-failed" role="alert" data-testid="save-failures">
      <ul>
        {saveFailures.map((f) => (
          <li key={f.id}>{translate('ossler.status.notSaved', { title: f.title || translate('ossler.nav.untitled'), error: f.error })}</li>
        ))}
      </ul>
      <button type="button" className="kit-button danger" disabled={retrying} onClick={() => void controller.retrySaves()}>
        {translate('ossler.status.saveAgain')}
      </button>
    </div>
  );
}

export interface NoticeGroup {
  recipients: string[];
  notices: TextNotice[];
}

/** Notices grouped by their list of recipients, in the order they came. */
export function groupNotices(notices: readonly TextNotice[]): NoticeGroup[] {
  const groups = new Map<string, NoticeGroup>();
  for (const n of notices) {
    const key = JSON.stringify(n.recipients);
    const g = groups.get(key);
    if (g) g.notices.push(n);
    else groups.set(key, { recipients: [...n.recipients], notices: [n] });
  }
  return [...groups.values()];
}

/**
 * Whether the Cancel button shows: some group can be cancelled, and a
 * cancellable notice concerns a session other than the one whose own cancel
 * control is on screen below.
 */
export function cancelShown(groups: readonly NoticeGroup[], sessionOnScreen: string | null): { exists: boolean; visible: boolean } {
  const cancellable = groups.flatMap((g) => g.notices).filter((n) => typeof n.cancel === 'function');
  return { exists: cancellable.length > 0, visible: cancellable.some((n) => n.session !== sessionOnScreen) };
}

/** Tells where section text goes before a summary leaves the computer. */
export function DisclosureNotice({ sessionOnScreen }: { sessionOnScreen: string | null }) {
  const { controller } = useApp();
  const { textGoesTo } = useStore(controller.facts);
  const box = useRef<HTMLDivElement>(null);
  usePublishedHeight(box, '--leaves-h');
  const groups = groupNotices(textGoesTo);
  const keys = textGoesTo.map((n) => n.key).join('\n');
  useEffect(() => {
    if (keys) controller.textShown(keys.split('\n'));
  }, [keys, controller]);
  if (!groups.length) return null;
  const cancel = cancelShown(groups, sessionOnScreen);
  const fmt = formattersFor(pageLocale());
  return (
    <div ref={box} className="app-leaves" role="status" data-testid="disclosure">
      {groups.map((g) => (
        <p key={g.recipients.join('|')}>{translate('ossler.refine.summariesGoTo', { recipients: fmt.list(g.recipients) })}</p>
      ))}
      {cancel.exists && (
        <button
          type="button"
          className="kit-button quiet"
          hidden={!cancel.visible}
          onClick={() => {
            for (const n of textGoesTo) n.cancel?.();
          }}
        >
          {translate('shell.ask.cancel')}
        </button>
      )}
    </div>
  );
}
