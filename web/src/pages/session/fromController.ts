// The session page's port over the application's controller (the port the session controller
// builds of its parts), and the page state where the controller says nothing, for tests.

import type { AppController } from '../../session/controller/app';
import { SessionController } from '../../session/controller/controller';
import { initialState } from '../../session/controller/state';
import type { PageState, SessionPagePort } from '../../session/controller/pagePort';

/** Page state where the controller says nothing. */
export function basePageState(over: Partial<PageState> = {}): PageState {
  return {
    ...initialState(false, ''),
    title: '',
    sections: [],
    speakers: [],
    currentSection: '',
    refineRecord: null,
    attached: false,
    isAttachedMeeting: false,
    attachEndReason: null,
    pipelineView: null,
    pipelineRunningForCurrent: false,
    summaryWait: null,
    waitingSummaries: 0,
    writingWaitingSummaries: false,
    shareServer: '',
    refineAvailable: false,
    ...over,
  };
}

/** The page's port of the controller: the one the session controller builds of its parts. */
export function pagePortOf(c: AppController): SessionPagePort {
  if (c instanceof SessionController) return c.page;
  throw new Error('The session page runs on the session controller.');
}
