// The pipeline's back-end calls over the platform bridge.

import type { PlatformBridge } from '../../platform/bridge';
import type { RefineStartRequest } from '../../platform/types';
import type { PipelineDeps } from './pipeline';

type RefineBridge = Pick<PlatformBridge, 'refineStart' | 'refineStatus' | 'refineCancel' | 'pluginList' | 'vault'>;

export function pipelineCalls(
  bridge: RefineBridge,
): Pick<PipelineDeps, 'listPlugins' | 'refineStart' | 'refineStatus' | 'refineCancel' | 'loadRefine' | 'saveRefine'> {
  return {
    listPlugins: () => bridge.pluginList(),
    refineStart: (req) => bridge.refineStart(req as unknown as RefineStartRequest),
    refineStatus: (jobId) => bridge.refineStatus(jobId),
    refineCancel: (jobId) => bridge.refineCancel(jobId),
    loadRefine: (id) => bridge.vault.loadRefine(id),
    saveRefine: (id, data) => bridge.vault.saveRefine(id, data),
  };
}
