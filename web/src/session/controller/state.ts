// The controller's initial state and the sections a new session starts with.

import type { Section, Speaker } from '../doc/types';
import { translate } from '../texts';
import type { ControllerState } from './types';
import { keyed } from '../keyed';

export const MEETING_FORMAT = 'meeting';
export const INTERVIEW_FORMAT = 'interview';
const INTERVIEW_QUESTIONS = ['background', 'today', 'difficult', 'worth', 'anything'] as const;

/** The sections of a built-in format; null for an id it does not know. */
export type FormatSections = (formatId: string) => Section[] | null;

/**
 * The sections of a new session: "meeting" one "Notes" section, "interview" five question
 * sections, a built-in format what `formats` answers; anything else counts as "meeting".
 */
export function newSessionSections(formatId: string, formats?: FormatSections): Section[] {
  if (formatId === INTERVIEW_FORMAT) {
    return INTERVIEW_QUESTIONS.map((q, i) => ({ id: `s${i}`, title: translate(`ossler.interview.${q}`), entries: [] }));
  }
  if (formatId !== MEETING_FORMAT) {
    const sections = formats?.(formatId);
    if (sections && sections.length > 0) return sections;
  }
  return [{ id: 's0', title: translate('ossler.session.notes'), entries: [] }];
}

export function ownerSpeakerOf(name: string): Speaker {
  return { id: 'you', name: name || translate('ossler.session.you'), seed: 31 };
}

export function initialState(inShell: boolean, ownerName: string): ControllerState {
  return {
    phase: 'home',
    active: false,
    sessionId: null,
    createdAt: '',
    formatId: MEETING_FORMAT,
    title: translate('ossler.prep.meeting'),
    sections: newSessionSections(MEETING_FORMAT),
    speakers: [ownerSpeakerOf(ownerName)],
    segments: [],
    attachedFlag: false,
    voicesNamed: false,
    refinement: null,
    lang: 'auto',
    mode: inShell ? 'call' : 'room',
    activity: [],
    recordingDeleted: null,
    audioSections: [],
    audioRanges: keyed(),
    audioRevisions: keyed(),
    missingAudio: [],
    audioGone: null,
    currentSection: 's0',
    currentSpeaker: inShell ? 'you' : '',
    tapped: false,
    listening: false,
    micMuted: false,
    srcTab: false,
    srcSystem: inShell,
    online: inShell,
    tabActive: false,
    micAec: null,
    echoFiltered: false,
    heardNoText: false,
    micError: null,
    micStarting: false,
    micAsking: false,
    partials: { mic: '', sys: '' },
    revisedLines: [],
    partialSpeakers: { mic: inShell ? 'you' : '', sys: null },
    engine: null,
    autoSummarize: true,
    listenAsk: null,
    elapsed: 0,
    vaultDir: '',
    vaultProblem: null,
    listVersion: 0,
    saveFailures: [],
    retrying: false,
    folderBlock: null,
    attach: null,
    tavelleMeeting: null,
    summarizing: [],
    retranscribing: [],
    refining: [],
    summarizeError: null,
    retranscribeError: null,
    refineError: null,
    taskNotes: keyed(),
    textGoesTo: [],
    share: null,
    shareCopied: false,
    copied: false,
    exportNote: null,
    renaming: null,
    voicePanel: false,
    voicePanelSplit: null,
    someoneElse: null,
    deletion: null,
  };
}
