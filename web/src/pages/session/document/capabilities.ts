// What each section may run now: retranscribe, refine and summarize, and what runs.

import { translate } from '../../../i18n/translate';
import type { Section } from '../../../session/doc/types';
import type { PageState } from '../../../session/controller/pagePort';

export type Kind = 'retranscribe' | 'refine' | 'summarize';
export const KINDS: Kind[] = ['retranscribe', 'refine', 'summarize'];

export type Capability = { state: 'available' } | { state: 'blocked'; reason: string } | { state: 'unavailable'; reason?: string };
export type Capabilities = Record<Kind, Capability>;

export interface SectionWork {
  running: Kind | null;
  error: string | null;
}

export const NONE: Capabilities = {
  retranscribe: { state: 'unavailable' },
  refine: { state: 'unavailable' },
  summarize: { state: 'unavailable' },
};

type CapState = Pick<PageState, 'engine' | 'isAttachedMeeting' | 'refineAvailable'>;

export function capabilitiesOf(s: CapState, section: Section, stored: boolean): Capabilities {
  const recorded = stored && !s.isAttachedMeeting;
  // Both transcribe the recording again: without a speech model that works, both wait for one.
  const transcribes: Capability = s.engine?.ready ? { state: 'available' } : { state: 'blocked', reason: s.engine?.hint || translate('ossler.processing.engineStarting') };
  return {
    retranscribe: recorded ? transcribes : { state: 'unavailable' },
    refine: recorded && s.refineAvailable ? transcribes : { state: 'unavailable' },
    summarize: section.entries.length > 0 ? { state: 'available' } : { state: 'unavailable' },
  };
}

type WorkState = Pick<PageState, 'summarizing' | 'retranscribing' | 'refining' | 'retranscribeError' | 'refineError' | 'summarizeError'>;

export function sectionWorkOf(s: WorkState, sectionId: string): SectionWork {
  const running: Kind | null = s.retranscribing.includes(sectionId) ? 'retranscribe' : s.refining.includes(sectionId) ? 'refine' : s.summarizing.includes(sectionId) ? 'summarize' : null;
  let error: string | null = null;
  if (s.retranscribeError?.section === sectionId) error = s.retranscribeError.message;
  else if (s.refineError?.section === sectionId) error = s.refineError.message;
  else if (s.summarizeError?.section === sectionId) error = translate('ossler.processing.summaryFailed', { message: s.summarizeError.message });
  return { running, error };
}

const LABEL: Record<Kind, string> = {
  retranscribe: 'ossler.processing.retranscribe',
  refine: 'ossler.processing.refine',
  summarize: 'ossler.processing.summarize',
};
const RUNNING: Record<Kind, string> = {
  retranscribe: 'ossler.processing.retranscribing',
  refine: 'ossler.processing.refining',
  summarize: 'ossler.processing.summarizing',
};

export function buttonLabel(kind: Kind, running: Kind | null, hasSummary: boolean): string {
  if (running === kind) return translate(RUNNING[kind]);
  if (kind === 'summarize' && hasSummary) return translate('ossler.processing.resummarize');
  return translate(LABEL[kind]);
}

/** `modelChoice`: the page can choose the model for the second transcription (not the desktop window). */
export function buttonTitle(kind: Kind, cap: Capability, hasSummary: boolean, modelChoice: boolean): string | undefined {
  if (cap.state === 'blocked') return cap.reason;
  // Without a choice of its own, refining transcribes with the current model.
  if (kind === 'retranscribe' || (kind === 'refine' && !modelChoice)) return translate('ossler.processing.retranscribeTitle');
  if (kind === 'refine') return translate('ossler.processing.refineTitle');
  return hasSummary ? translate('ossler.processing.resummarizeTitle') : undefined;
}
