// The session controller and what its views and the application root use of it.

export { SessionController, midMeetingWordsFlag, type ControllerOptions, type OwnerSource, type PageEvents } from './controller';
export type * from './types';
export {
  idlePipeline,
  type AttachPort,
  type AttachSessionLike,
  type AttachSessionOptions,
  type AttachSink,
  type Dialogs,
  type DoorState,
  type Invite,
  type MeetingDescription,
  type PairingWatch,
  type PipelineOptions,
  type PipelinePort,
  type ShareConnection,
  type ShareEdit,
  type ShareMeta,
  type SharePort,
  type Summon,
  type SummonHooks,
  type SummonsPoll,
} from './ports';
export { SessionAccess, type Transform } from './access';
export { SessionClock } from './clock';
export { SessionJobs, type JobKind, type JobsView } from './jobs';
export { newSessionSections, MEETING_FORMAT, INTERVIEW_FORMAT, type FormatSections } from './state';
export { addAction, addNote, editEntryText, editSummaryText, flowSpeakers, mergeFlowEntries, moveBoundary, moveSpeakerBoundary, patchAction, type FlowEdit, type FlowItem } from './edits';
export { deletionNotice, recordingGoneText, type DeleteItem, type DeleteMenu, type DeleteOutcome, type DeleteWhat } from './deletion';
export type { PanelOutcome, SomeoneElsePlan, VoicePanelPlan } from './voiceEdits';
export type { SummaryWait } from './work';
export { RemoteVoiceRecorder } from './attach/remoteRecorder';
export { mergeMeetingSections } from './attach/attach';
export { identityKeyOf, tokenSubject } from './attach/identity';
export { CHANGE_COMMANDS, joinScope, type RoomSwitches } from './attach/summons';
