// The session core of the interface: document, note, save queue, capture, transcript and voices.

export * from './doc/types';
export { canonicalJson, dedupeSpeakers, fingerprint, parseSidecar, serializeSidecar, sidecarObject } from './doc/sidecar';
export { sessionFromVault } from './doc/load';
export { sessionCodec } from './doc/codec';
export { IdCounter, entryIds, newSessionId, nextEntryId, slugOf } from './ids';
export { formatClock, parseClock } from './clock';

export { linkedFormat, noteFileName, renderNote, renderNoteSnapshot, speakerLabel, type RenderOptions } from './note/render';
export { parseNote, type ParsedNote, type ParsedSection, type KindOf } from './note/parse';
export { noteToSession } from './note/toSession';
export { mergeNoteEdit, type NoteEditResult } from './note/mergeEdit';
export type { EditRecord, LineRef, NoteSnapshot } from './note/references';

export { SaveQueue, type AudioState, type Cut, type FinishPatch, type SaveFailure, type SaveQueueOptions } from './save/queue';
export { DiscardedWrite, StalledWrite, failureSentence } from './save/errors';
export { useSaveState, type SaveState } from './save/useSaveQueue';

export type { SystemAudioBridge, TranscribeFn, Transcript, WordOut } from './bridge';
export { encodeWav, floatTo16, floatsTo16, SAMPLE_RATE } from './audio/pcm';
export { base64ToBytes, base64ToInt16, bytesToBase64 } from './audio/base64';
export { decodeRecording } from './audio/decode';

export { LiveSegmenter, makeWindower, type SegmenterOptions, type Windower } from './live/segmenter';
export { EchoMemory, MicGate, echoedMicEntries, isEcho } from './live/echo';
export { HearingTracker } from './live/hearing';

export { CaptureError, CaptureStopped, SystemAudioUnavailable, captureFailureMessage } from './capture/errors';
export { MicrophoneArbiter, microphoneArbiter } from './capture/arbiter';
export { openMicrophone, type MicOptions, type RecorderHandle } from './capture/microphone';
export { browserCapturePlatform, type CapturePlatform } from './capture/platform';
export {
  CaptureLauncher,
  CaptureSession,
  idleTranscriber,
  type CaptureDeps,
  type CapturePlan,
  type HeldResources,
  type Transcriber,
} from './capture/session';

export { SessionRecorder, type Slice } from './recorder/recorder';
export { closeOpenSegments, recordingTimeOf, sectionRanges, sessionTimeOf, totalDuration } from './recorder/ranges';
export { cutSections } from './recorder/cuts';
export { GrowingRecordings, type GrowingOptions } from './recorder/growing';

export * from './transcript/lines';
export { clauseRank, groupWords, joinWords, type TimedWord, type WordLine } from './transcript/grouping';
export {
  cutPieces,
  mergeRetranscribed,
  readSection,
  retranscribe,
  speakerForLine,
  tappedSpeakerAt,
  type RetranscribeJob,
  type SectionRead,
} from './transcript/retranscribe';
export { readRefineSettings, writeRefineSettings, type RefineSettings } from './transcript/refineSettings';

export * from './voices/index';
export { applyOwner, isYouWord, ownerIdentity, ownerSpeaker, samePerson, type OwnerIdentity } from './voices/owner';
export { speechSamples, type PlayRequest, type Snippet, type VoiceSamples } from './voices/samples';
export { buildVoicesChange, type VoicesChange } from './voices/panel';

export * from './refine/record';
export { mergeRefineResult, type MergeResult } from './refine/merge';
export { RefinePipeline, type MidMeetingWords, type PipelineDeps, type VoiceJob } from './refine/pipeline';
export { pipelineCalls } from './refine/bridge';
export { MID_MEETING_WORDS_KEY, midMeetingWordsEnabled, whenSectionJobsDone } from './refine/settings';
export { readJobStatus, withGenerations, type JobState, type JobStatus, type RefineRequest, type SplitSpan, type StepState } from './refine/job';
export { choosePlugins, readPluginList, speakersHosted, type Plugin, type PluginList, type RunOptions } from './refine/plan';
export { idleView, stepProgressText, summariesProgressText, type Combining, type PipelineView, type StepView } from './refine/view';

export * from './summary/request';
export { DisclosureQueue, discloseAndSend, NO_PLAN, type Disclose, type Disclosure, type Notice, type SummaryPlan } from './summary/disclosure';
export {
  pipelineSummarizer,
  readSummaryPlan,
  recipientsText,
  summaryTaskNote,
  testSummarizer,
  writeSectionSummary,
  type SectionSummaryDeps,
  type SectionSummaryOutcome,
  type SummarizeFn,
  type SummarizerTest,
} from './summary/section';
export { checkpointPipeline, type CheckpointOptions as RefineCheckpointOptions, type CheckpointPipeline } from './refine/checkpoint';

export {
  cleanRanges,
  cleanStretches,
  entryChannelAgainst,
  largestOverlap,
  playbackChannel,
  splitChannel,
  spansOf,
  voiceChannel,
  voiceTurns,
} from './split/channels';
export { applySplit, remapVoiceState, undoSplit, type SplitContext, type SplitDraft, type UndoEntry, type UndoResult } from './split/split';
export {
  answerCard,
  applyMatchCommit,
  commitMoves,
  compareAgain,
  goBack,
  groupCounts,
  matchPlan,
  matchRequest,
  NO_QUESTIONS,
  phraseContext,
  questionsFromScores,
  referenceSpans,
  type Answered,
  type AnswerValue,
  type Group,
  type Marked,
  type MatchCommit,
  type MatchPlan,
  type Move,
  type Phrase,
  type Question,
  type QuestionState,
  type WordRef,
} from './split/match';
export {
  lineNameMenu,
  NEW_PERSON_LENGTH,
  requestSplit,
  SomeoneElseDialog,
  wholeLine,
  type LineNameMenu,
  type SomeoneElseDeps,
  type SomeoneElseStep,
  type SomeoneElseView,
  type SplitOutcome,
} from './split/flows';

export * from './controller/index';
