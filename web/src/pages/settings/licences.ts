// The downloadable models as the licences group names them: each model this
// computer holds or can download, with the repository it comes from, where
// its licence and notice are published.

import { modelInstalled, type ModelStatus } from '../../platform/types';
import { LIVE_ID, LIVE_NAME } from './models';
import type { PluginList } from './plugins';

export interface LicenceEntry {
  id: string;
  name: string;
  /** The repository address (https only: it opens in the browser). */
  source: string;
}

function httpsAddress(v: unknown): string | null {
  if (typeof v !== 'string' || !v) return null;
  try {
    return new URL(v).protocol === 'https:' ? v : null;
  } catch {
    // Not an address: no link.
    return null;
  }
}

/**
 * The live speech model when it is here or can be downloaded, then every
 * plugin this computer can use; a model that cannot exist here, or whose
 * source is unknown, is left out.
 */
export function licenceEntries(status: ModelStatus | null, plugins: PluginList | null): LicenceEntry[] {
  const out: LicenceEntry[] = [];
  const live = httpsAddress(status?.source);
  const liveHere = !!status && (modelInstalled(status) || !!status.sameFileAt || !status.unavailable);
  if (live && liveHere) out.push({ id: LIVE_ID, name: LIVE_NAME, source: live });
  for (const p of plugins?.plugins ?? []) {
    const source = httpsAddress(p.source);
    if (source && (p.usable || p.state !== 'unsupported')) out.push({ id: p.id, name: p.label, source });
  }
  return out;
}
