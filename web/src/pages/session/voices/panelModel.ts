// The voices panel apart from its drawing: the working copy's rows, the texts of its head,
// the assignments and splits the user made, and what a commit's answer means.

import { translate } from '../../../i18n/translate';
import { formatClock } from '../../../session/clock';
import type { Mode, Range, Speaker } from '../../../session/doc/types';
import { recordingTimeOf, sectionRanges } from '../../../session/recorder/ranges';
import { foldName, fewerVoicesThanPeople, playbackOutput } from '../../../session/voices/speakers';
import { speechSamples, type Snippet, type VoiceSamples } from '../../../session/voices/samples';
import type { SplitDraft } from '../../../session/split/split';
import type { SummaryWait } from '../../../session/controller/pagePort';

export type Assignment = { targetId: string } | { name: string };

export function rowsOf(copy: SplitDraft, elapsed: number, audioRanges: Record<string, Range[]> | undefined): VoiceSamples[] {
  return speechSamples({ sections: copy.sections, segments: copy.segments, speakers: copy.speakers, elapsed, audioRanges }, copy.voices, copy.turns);
}

export function snippetKey(voiceId: string, s: Pick<Snippet, 'sectionId' | 'start' | 'channel'>): string {
  return `${voiceId}:${s.sectionId}:${s.start.toFixed(2)}:${s.channel ?? ''}`;
}

/** The stretch of the section recording a clip plays, through the ranges the recording holds (else its segments). */
export function clipInRecording(
  copy: Pick<SplitDraft, 'segments'>,
  elapsed: number,
  s: Pick<Snippet, 'sectionId' | 'start' | 'end'>,
  audioRanges?: Readonly<Record<string, Range[]>>,
): { from: number; to: number } {
  // The ranges the recording holds, where it says them: time it holds no audio for (a page
  // that went away mid-meeting) is not in the file.
  // (Only its own entry: a meeting's section id such as "constructor" names no ranges.)
  const ranges = (audioRanges && Object.hasOwn(audioRanges, s.sectionId) ? audioRanges[s.sectionId] : undefined) ?? sectionRanges(copy.segments, s.sectionId, elapsed);
  return { from: recordingTimeOf(ranges, s.start), to: recordingTimeOf(ranges, s.end) };
}

/** The playback channel of a clip: its own, else the voice's, else by the session's mode. */
export function clipOutput(s: Pick<Snippet, 'channel'>, voice: Speaker, mode: Mode): 'mic' | 'sys' | 'both' {
  return playbackOutput(s.channel ?? voice.channel ?? null, mode);
}

export function introText(rows: readonly VoiceSamples[], assigned: number): string {
  const unnamed = rows.filter((r) => !r.named).length;
  const total = rows.length;
  const tail = translate('ossler.voices.nothingUntilDone');
  if (unnamed === 0) return `${translate('ossler.voices.allNamedIntro')}${tail}`;
  const head = unnamed === total ? translate('ossler.voices.separatedUnnamed', { n: total }) : translate('ossler.voices.separatedSome', { n: total, unnamed });
  const count = assigned > 0 ? translate('ossler.voices.assignedCount', { n: assigned }) : '';
  return `${head}${count}${translate('ossler.voices.listenAssign')}${tail}`;
}

export function waitText(wait: SummaryWait, waiting: number): string | null {
  if (wait !== 'names') return null;
  return translate('ossler.voices.summaryWaits', { n: waiting });
}

/** The hint that one voice may hold two people, or null. */
export function fewerText(copy: Pick<SplitDraft, 'speakers' | 'sections'>): string | null {
  const f = fewerVoicesThanPeople(copy.speakers, copy.sections);
  if (!f) return null;
  return translate('ossler.voices.fewer', { listed: f.listed, voices: translate('ossler.voices.voicesFound', { n: f.found }) });
}

export function rowStats(row: Pick<VoiceSamples, 'turns' | 'speech'>): string {
  return translate('ossler.voices.stats', { turns: translate('ossler.voices.turns', { n: row.turns }), speech: formatClock(row.speech) });
}

/** The names typed for other voices, each once (folded), and not a named speaker's name. */
export function typedNames(assignments: ReadonlyMap<string, Assignment>, voiceId: string, speakers: readonly Speaker[]): string[] {
  const named = new Set(speakers.filter((s) => !s.auto).map((s) => foldName(s.name)));
  const seen = new Set<string>();
  const out: string[] = [];
  for (const [id, a] of assignments) {
    if (id === voiceId || !('name' in a)) continue;
    const f = foldName(a.name);
    if (!f || seen.has(f) || named.has(f)) continue;
    seen.add(f);
    out.push(a.name.trim());
  }
  return out;
}

/** The name an assignment gives: the target's name, the typed name, or "?". */
export function assignedName(a: Assignment, speakers: readonly Speaker[]): string {
  if ('name' in a) return a.name.trim() || '?';
  return speakers.find((s) => s.id === a.targetId)?.name ?? '?';
}

/** What a commit's answer means for the panel. Only a real save closes it. */
export function commitOutcome(answer: unknown): 'saved' | 'failed' | 'locked' {
  if (answer === 'locked') return 'locked';
  if (answer === 'failed' || answer === 'notSaved') return 'failed';
  return 'saved';
}

/** The splits of the working copy in the order made, as the controller commits them. */
export function splitsOf(copy: SplitDraft): { voiceId: string; turns: SplitDraft['turns'] }[] {
  return (copy.undoHistory ?? []).map((h) => ({ voiceId: h.parentVoiceId, turns: h.splitTurns }));
}

export function madeBySplit(copy: SplitDraft, voiceId: string): boolean {
  return (copy.undoHistory ?? []).some((h) => h.childVoiceIds.includes(voiceId));
}
