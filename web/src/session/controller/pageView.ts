// The session page's view of the controller: the controller's state and what the page works
// out of it and of the controller's parts (attach, pipeline, summaries, refine settings).

import type { PageState } from './pagePort';
import type { RefineRecord } from '../refine/record';
import type { RefineSettings } from '../transcript/refineSettings';
import type { PipelinePort } from './ports';
import type { ControllerState } from './types';
import type { SummaryWait } from './work';

/** What the page's view reads of the controller besides its state. */
export interface PageSources {
  isAttachedMeeting(): boolean;
  refineRecord(): RefineRecord | null;
  pipeline(): Pick<PipelinePort, 'stateOf'>;
  readonly pipelineRunningForCurrent: boolean;
  summaryWait(): SummaryWait;
  waitingSummaries(): number;
  writingWaitingSummaries(): boolean;
  refineSettings(): Pick<RefineSettings, 'provider'>;
  /** The host part of the live-share sync server ('' without a share port). */
  shareServer?(): string;
}

export function pageStateOf(s: ControllerState, from: PageSources): PageState {
  const attach = s.attach;
  return {
    ...s,
    refineRecord: from.refineRecord(),
    attached: s.phase === 'live' && !!attach && attach.phase !== 'detached',
    // Attached now, or a stored session recorded from an online meeting.
    isAttachedMeeting: from.isAttachedMeeting() || s.attachedFlag || s.sections.some((x) => x.entries.some((e) => e.src === 'room')),
    attachEndReason: s.phase === 'done' && attach?.phase === 'detached' ? (attach.error ?? attach.reason ?? null) : null,
    pipelineView: (s.sessionId ? from.pipeline().stateOf(s.sessionId) : null) ?? null,
    pipelineRunningForCurrent: from.pipelineRunningForCurrent,
    summaryWait: from.summaryWait(),
    waitingSummaries: from.waitingSummaries(),
    writingWaitingSummaries: from.writingWaitingSummaries(),
    shareServer: from.shareServer?.() ?? '',
    refineAvailable: from.refineSettings().provider !== 'off',
  };
}
