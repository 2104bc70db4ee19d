// What the attach asks of the meeting state.

import { activeElement, isClosing, isRunning } from './events/clock';
import type { Consent, MeetingState, Participant, PathElement } from './types';

export { activeElement, isClosing, isRunning };

export interface MeetingSection {
  id: string;
  title: string;
  kind?: string;
  prompt?: string;
}

/** The path's elements as sections {id: sectionId, title, kind, prompt when set}. */
export function sectionsOf(s: MeetingState): MeetingSection[] {
  return s.path.elements.map((el: PathElement) => {
    const out: MeetingSection = { id: el.sectionId, title: el.title };
    if (el.kind) out.kind = el.kind;
    if (el.prompt) out.prompt = el.prompt;
    return out;
  });
}

export const participantOf = (s: MeetingState, id: string): Participant | null => s.participants[id] ?? null;
export const consentOf = (s: MeetingState, id: string): Consent | null => s.consent[id] ?? null;
export const mayTranscribe = (s: MeetingState, id: string) => s.consent[id]?.transcribe === true;
export const transcriptionPaused = (s: MeetingState) => s.capture.transcription === 'paused';

/** The end of the last closed transcription pause on the meeting clock, or null. */
export function lastPauseEnd(s: MeetingState): number | null {
  for (let i = s.capture.transcriptionPauses.length - 1; i >= 0; i--) {
    const p = s.capture.transcriptionPauses[i];
    if (p.to !== null) return p.to;
  }
  return null;
}

/** The meeting clock time transcription last resumed, or null. */
export function lastResumeAt(s: MeetingState): number | null {
  const c = s.capture.transcriptionChange;
  return s.capture.transcription === 'running' && c ? c.at : null;
}

/** A recording policy other than "transcribe" is in force. */
export const recordingPolicyActive = (s: MeetingState) => s.recordingPolicy !== 'transcribe';
/** The participant answered their consent under a recording policy. */
export const answeredUnderPolicy = (s: MeetingState, id: string) => {
  const a = s.participants[id]?.answeredUnder;
  return !!a && a !== 'transcribe';
};
export const recordingState = (s: MeetingState) => s.capture.recording;
export const startedAtEpochMs = (s: MeetingState) => s.startedAtEpochMs;

/** The access each meeting command needs. */
export const COMMAND_SCOPES: Record<string, string> = {
  'whisper.post': 'whisper.post',
  'runtime.propose': 'runtime.propose',
  'doc.suggest_patch': 'doc.suggest',
  'doc.apply_patch': 'doc.write',
  'whiteboard.apply': 'doc.write',
  'whiteboard.capture': 'doc.write',
  'transcript.append': 'media.audio',
  ...Object.fromEntries(
    [
      'session.advance', 'session.goto', 'session.pause', 'session.resume', 'session.end', 'timer.extend', 'timer.reset', 'timer.pause',
      'timer.resume', 'timer.set', 'vote.open', 'vote.close', 'mic.decide', 'floor.invite', 'floor.grant', 'floor.decline', 'floor.cancel',
      'stage.invite', 'stage.set_speaker', 'stage.seat_front', 'media.control', 'slideshow.set_page', 'element.customize', 'element.add_tool',
      'path.insert', 'path.edit', 'path.move', 'path.remove', 'room.assign', 'room.move', 'room.recall', 'room.recall_cancel', 'room.close',
      'room.open', 'room.retitle', 'room.policy',
    ].map((c) => [c, 'runtime.execute']),
  ),
};
