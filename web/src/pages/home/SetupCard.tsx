import { useApp } from '../../app/context';
import { DEFAULT_MODEL_BYTES, LIVE_HEADROOM_BYTES, modelDownloadOf, percent, sizeText } from '../../app/downloads';
import { useStore } from '../../kit/use-store';
import { formatNumber, translate } from '../../i18n/translate';
import type { MachineProfile } from '../../platform/types';

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

/** The system as the profile names it: its name and version ("Debian GNU/Linux 12"). */
export function systemName(m: MachineProfile): string {
  return [text(m.system), text(m.systemVersion)].filter(Boolean).join(' ');
}

/** The machine line: processor, memory, system and free disk space. */
export function machineLine(m: MachineProfile | null): string | null {
  if (!m) return null;
  const chip = text(m.chip) || text(m.arch);
  const ram = num(m.ramGb);
  const os = systemName(m);
  if (!chip && ram === null) return null;
  const memory = ram !== null ? `${formatNumber(ram)} GB` : '';
  const free = num(m.freeDiskBytes);
  return free !== null
    ? translate('ossler.models.machineLine', { chip, memory, os, free: sizeText(free) })
    : translate('ossler.models.machineLineNoFree', { chip, memory, os });
}

/** The advice to record now and transcribe later, when the machine says so. */
export function recordFirstAdvice(m: MachineProfile | null): string | null {
  if (!m || m.live !== 'record_first') return null;
  if (m.liveReason === 'memory') return translate('ossler.models.adviceMemory');
  if (m.liveReason === 'unavailable') return translate('ossler.models.adviceUnavailable');
  const free = num(m.freeDiskBytes) ?? 0;
  const need = (num(m.liveNeedsBytes) ?? 0) + LIVE_HEADROOM_BYTES;
  return translate('ossler.models.adviceDisk', { free: sizeText(free), need: sizeText(need) });
}

/** Getting the speech model, shown while the engine is known not to be ready. */
export function SetupCard({ onModels }: { onModels(): void }) {
  const { controller, speechModel, machine } = useApp();
  const { engine } = useStore(controller.facts);
  const model = useStore(speechModel);
  const profile = useStore(machine);
  if (engine === null || engine.ready) return null;
  // A model is there but does not work: why, and the way to another one.
  if (engine.model) {
    return (
      <section className="app-card app-setup" data-testid="setup-card" data-state="failed">
        <p className="app-kicker">{translate('ossler.setup.kicker')}</p>
        <h2>{translate('ossler.setup.titleFailed')}</h2>
        {engine.hint && (
          <p className="app-error" role="alert" data-testid="model-failed">
            {engine.hint}
          </p>
        )}
        <p className="app-hint">{translate('ossler.setup.recordNow')}</p>
        <div className="app-card-actions">
          <button type="button" className="kit-button primary" onClick={onModels}>
            {translate('ossler.setup.allModels')}
          </button>
        </div>
      </section>
    );
  }
  const dl = modelDownloadOf(model.status);
  const size = sizeText(dl?.bytes ?? DEFAULT_MODEL_BYTES);
  const advice = recordFirstAdvice(profile);
  const line = machineLine(profile);
  const hidden = dl !== null && (dl.installed || dl.otherFile);
  // A model that cannot be downloaded here is not offered: its reason shows instead.
  const unavailable = !hidden ? (dl?.unavailable ?? null) : null;
  const failed = dl?.error ?? model.error;
  const mb = (b: number) => Math.round(b / 1e6);

  let state = null;
  if (!hidden) {
    if (dl === null) state = <p className="app-note">{translate('ossler.setup.checking')}</p>;
    else if (dl.running)
      state = (
        <div className="app-progress" data-testid="model-progress">
          <progress max={100} value={percent(dl.received, dl.total)} />
          <span>{translate('ossler.speechDownload.progress', { received: mb(dl.received), total: mb(dl.total) })}</span>
        </div>
      );
    else if (failed && !unavailable)
      state = (
        <p className="app-error" role="alert">
          {translate('ossler.setup.failed', { error: failed })}
        </p>
      );
  }
  const offerButton = !hidden && dl !== null && !dl.running && !advice && !unavailable;
  return (
    <section className="app-card app-setup" data-testid="setup-card">
      <p className="app-kicker">{translate('ossler.setup.kicker')}</p>
      <h2>{translate(unavailable ? 'ossler.setup.titleNoDownload' : 'ossler.setup.title')}</h2>
      <p>{translate('ossler.setup.body', { size })}</p>
      {line && <p className="app-hint">{line}</p>}
      {unavailable && (
        <p className="app-hint" data-testid="model-unavailable">
          {unavailable}
        </p>
      )}
      <p className="app-hint">{advice ?? translate('ossler.setup.recordNow')}</p>
      {state}
      <div className="app-card-actions">
        {offerButton && (
          <button type="button" className="kit-button primary" onClick={() => void speechModel.download()}>
            {failed ? translate('ossler.setup.retry') : translate('ossler.setup.download', { size })}
          </button>
        )}
        <button type="button" className="kit-button quiet" onClick={onModels}>
          {translate('ossler.setup.allModels')}
        </button>
      </div>
    </section>
  );
}
