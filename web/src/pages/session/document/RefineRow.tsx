// The progress row of transcript improvement and the row of summaries that wait for names.

import { translate } from '../../../i18n/translate';
import { inPageLanguage } from '../../../kit/stored-text';
import type { Section } from '../../../session/doc/types';
import type { StepView } from '../../../session/refine/view';
import type { Improvable } from '../pieces';
import type { PipelineView, SummaryWait } from '../../../session/controller/pagePort';

/** The reasons a skipped step keeps in the session's record (as the sentence of its language then). */
const SKIP_REASONS = ['ossler.refine.noWordsModel', 'ossler.refine.hostedSpeakers', 'ossler.refine.noSeparator'];

export function stepMark(step: StepView): string | null {
  switch (step.status) {
    case 'done':
      return '✓';
    case 'failed':
      return '✕';
    case 'running': {
      if (step.progress === undefined || !Number.isFinite(step.progress)) return '...';
      const pct = Math.min(99, Math.max(0, Math.floor(step.progress * 100)));
      if ((step.sectionsTotal ?? 0) > 1) return translate('ossler.refine.stepProgressSections', { pct, done: step.sectionsDone ?? 0, total: step.sectionsTotal ?? 0 });
      return translate('ossler.refine.stepProgress', { pct });
    }
    default:
      return null;
  }
}

/** The step to retry: words when they or a section failed, else speakers when they failed. */
export function retryStep(v: PipelineView): 'words' | 'speakers' | null {
  if (v.words.status === 'failed' || Object.keys(v.sectionErrors).length > 0) return 'words';
  if (v.speakers.status === 'failed') return 'speakers';
  return null;
}

export interface RefineRowProps {
  view: PipelineView;
  attached: boolean;
  sections: readonly Section[];
  /** Automatic voices have lines. */
  unnamedVoices: boolean;
  summaryWait: SummaryWait;
  canOpenSettings: boolean;
  /**
   * What improving can do here: Retry and Continue only when "ready"; skipped steps and
   * missing models are told only when something can improve ("ready" or "install").
   */
  improvable: Improvable;
  /** A model the run missed can be installed here: only then is the install hint shown. */
  canInstall: boolean;
  onCancel(): void;
  onStart(options?: { retryStep?: 'words' | 'speakers' }): void;
  onNameVoices(): void;
  onOpenTranscripts(): void;
}

/** Skipped steps and missing models are worth telling only where something can improve. */
const explains = (improvable: Improvable) => improvable === 'ready' || improvable === 'install';

/** Whether the row has something to say; a run that cannot go on here is not offered. */
export function refineRowShown(v: PipelineView, attached: boolean, unnamedVoices: boolean, improvable: Improvable = 'ready'): boolean {
  const explain = explains(improvable);
  return (
    v.running ||
    (v.canContinue && improvable === 'ready') ||
    !!v.error ||
    Object.keys(v.sectionErrors).length > 0 ||
    (explain && v.missingPlugins.length > 0) ||
    unnamedVoices ||
    v.notSaved ||
    v.summarizerChanged ||
    (explain && v.words.status === 'skipped' && !!v.words.detail) ||
    (explain && !attached && v.speakers.status === 'skipped' && !!v.speakers.detail)
  );
}

export function RefineRow(p: RefineRowProps) {
  const v = p.view;
  if (!refineRowShown(v, p.attached, p.unnamedVoices, p.improvable)) return null;
  const canImprove = p.improvable === 'ready';
  const explain = explains(p.improvable);
  const retry = v.running || !canImprove ? null : retryStep(v);
  const mark = (s: StepView) => {
    const m = stepMark(s);
    return m ? ` ${m}` : '';
  };
  return (
    <div className="sp-refine-row" data-testid="refine-row">
      <p className="sp-refine-steps">
        <span>{translate('ossler.refine.improving')}</span>
        {' · '}
        <span>
          {translate('ossler.refine.words')}
          {mark(v.words)}
        </span>
        {!p.attached && (
          <>
            {' · '}
            <span>
              {translate('ossler.refine.speakers')}
              {mark(v.speakers)}
              {v.speakers.status === 'done' && v.voices > 0 ? ` ${translate('ossler.refine.voices', { n: v.voices })}` : ''}
            </span>
          </>
        )}
        {' · '}
        <span>
          {translate('ossler.refine.combining')}
          {v.combining === 'done' || v.saving ? ' ✓' : v.combining === 'running' ? ' ...' : ''}
        </span>
        {v.saving && <span> · {translate('ossler.refine.saving')} ...</span>}
        {v.summarizing && (
          <span>
            {' · '}
            {translate('ossler.refine.summaries')} {translate('ossler.refine.summariesProgress', { done: v.summariesDone, total: v.summariesTotal })}
          </span>
        )}
      </p>
      <div className="app-card-actions">
        {v.running && !v.saving && (
          <button type="button" className="kit-button quiet" onClick={p.onCancel}>
            {translate('ossler.refine.cancel')}
          </button>
        )}
        {retry && (
          <button type="button" className="kit-button" onClick={() => p.onStart({ retryStep: retry })}>
            {translate('ossler.refine.retry')}
          </button>
        )}
        {!v.running && !retry && v.canContinue && canImprove && (
          <button type="button" className="kit-button" onClick={() => p.onStart()}>
            {translate('ossler.refine.continue')}
          </button>
        )}
        {!v.running && p.unnamedVoices && p.summaryWait !== 'names' && (
          <button type="button" className="kit-button" onClick={p.onNameVoices}>
            {translate('ossler.doc.nameVoices')}
          </button>
        )}
      </div>
      {v.error && <p className="app-error">{v.error}</p>}
      {v.summarizerChanged && <p className="app-error">{translate('ossler.refine.summarizerChanged')}</p>}
      {v.notSaved && <p className="app-error">{translate('ossler.refine.notSaved')}</p>}
      {Object.entries(v.sectionErrors).map(([id, message]) => (
        <p key={id} className="app-error">
          {p.sections.find((s) => s.id === id)?.title ?? id}: {message}
        </p>
      ))}
      {explain && v.words.status === 'skipped' && v.words.detail && <p className="app-hint">{inPageLanguage(v.words.detail, SKIP_REASONS)}</p>}
      {explain && !p.attached && v.speakers.status === 'skipped' && v.speakers.detail && <p className="app-hint">{inPageLanguage(v.speakers.detail, SKIP_REASONS)}</p>}
      {v.missingPlugins.length > 0 && p.canOpenSettings && p.canInstall && (
        <p className="app-hint">
          {translate('ossler.refine.installModels')}{' '}
          <button type="button" className="app-link" onClick={p.onOpenTranscripts}>
            {translate('ossler.refine.openSettings')}
          </button>
        </p>
      )}
    </div>
  );
}

export function SummaryWaitRow(p: { wait: SummaryWait; waiting: number; writing: boolean; onNameVoices(): void; onWrite(): void }) {
  if (p.wait !== 'names' && p.wait !== 'write') return null;
  const n = p.waiting;
  if (p.writing) {
    return (
      <div className="sp-refine-row" role="status">
        <p>{translate('ossler.doc.writingSummaries', { n })}</p>
      </div>
    );
  }
  return (
    <div className="sp-refine-row" data-testid="summary-wait">
      <p>{translate(p.wait === 'names' ? 'ossler.doc.nameFirst' : 'ossler.doc.allNamedWrite', { n })}</p>
      <div className="app-card-actions">
        {p.wait === 'names' && (
          <button type="button" className="kit-button" onClick={p.onNameVoices}>
            {translate('ossler.doc.nameVoices')}
          </button>
        )}
        <button type="button" className="kit-button" onClick={p.onWrite}>
          {translate(p.wait === 'names' ? 'ossler.doc.writeNow' : 'ossler.doc.write', { n })}
        </button>
      </div>
    </div>
  );
}
