// Reading the speech model's download state, and the size and percent texts.
import { modelInstalled, type ModelStatus } from '../platform/types';

/** The size of the speech model when the status names none. */
export const DEFAULT_MODEL_BYTES = 751_094_240;
/** Room the live model needs beyond its own size. */
export const LIVE_HEADROOM_BYTES = 64 * 1024 * 1024;

/** floor(done / total × 100) within 0..100; 0 when the total is 0. */
export function percent(done: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(done)) return 0;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}

export { sizeText } from '../stores/sizes';

export interface ModelDownload {
  installed: boolean;
  /** The engine runs another model file than the one offered for download. */
  otherFile: boolean;
  bytes: number | null;
  running: boolean;
  received: number;
  total: number;
  error: string | null;
  /** Why the model cannot be downloaded here (the back end's text), or null. */
  unavailable: string | null;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function modelDownloadOf(status: ModelStatus | null): ModelDownload | null {
  if (!status || typeof status !== 'object') return null;
  const s = status as Record<string, unknown>;
  const d = (s.download && typeof s.download === 'object' ? s.download : {}) as Record<string, unknown>;
  return {
    installed: modelInstalled(s),
    otherFile: typeof s.engineModel === 'string' && s.engineModel !== '' && !modelInstalled(s),
    bytes: typeof s.bytes === 'number' && s.bytes > 0 ? s.bytes : null,
    running: d.running === true,
    received: num(d.received),
    total: num(d.total),
    error: typeof d.error === 'string' && d.error ? d.error : null,
    unavailable: typeof s.unavailable === 'string' && s.unavailable ? s.unavailable : null,
  };
}
