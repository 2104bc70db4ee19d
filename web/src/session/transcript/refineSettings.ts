// Improve-transcript settings in the page's storage ("tavelle-refine").

import { pageStorage } from '../../platform/page-storage';

export interface RefineSettings {
  provider: 'local' | 'off';
  auto: boolean;
  localModel?: string;
}

/**
 * Whether each section is transcribed again when it ends: switched on, and a speech model
 * works for it (the live one, or a model chosen for the second transcription).
 */
export function transcribesAgain(settings: RefineSettings, liveModelWorks: boolean): boolean {
  return settings.provider === 'local' && settings.auto && (liveModelWorks || !!settings.localModel);
}

export const REFINE_SETTINGS_KEY = 'tavelle-refine';
const DEFAULTS: RefineSettings = { provider: 'off', auto: true };

export function readRefineSettings(storage: Pick<Storage, 'getItem'> | null = pageStorage): RefineSettings {
  try {
    const raw = storage?.getItem(REFINE_SETTINGS_KEY);
    if (!raw) return { ...DEFAULTS };
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (!v || typeof v !== 'object' || Array.isArray(v) || (v.provider !== 'local' && v.provider !== 'off')) return { ...DEFAULTS };
    const out: RefineSettings = { provider: v.provider, auto: v.auto !== false };
    if (typeof v.localModel === 'string') out.localModel = v.localModel;
    return out;
  } catch {
    // Storage the page may not use, or a malformed value: the defaults.
    return { ...DEFAULTS };
  }
}

export function writeRefineSettings(settings: RefineSettings, storage: Pick<Storage, 'setItem'> | null = pageStorage): void {
  try {
    storage?.setItem(REFINE_SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    /* storage failures are ignored */
  }
}
