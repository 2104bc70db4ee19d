// The sentence the user says (or posts) before recording, so each person can object.

import { translate, pageLocale } from '../../../i18n/translate';
import { intlTag } from '../../../i18n/formatters';

export type Audience = 'here' | 'remote' | 'both';

/** Names joined as an "or" list in the page's language. */
export function orList(names: readonly string[], locale: string = pageLocale()): string {
  const LF = (Intl as { ListFormat?: new (l: string, o: { type: string }) => { format(x: readonly string[]): string } }).ListFormat;
  if (LF) return new LF(intlTag(locale as never), { type: 'disjunction' }).format(names);
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')} ${translate('ossler.consent.or')} ${names[names.length - 1]}`;
}

/**
 * The consent sentence. `recipients` are the places summaries go outside this computer;
 * null when asking for them failed (then neither recipient sentence is said).
 */
export function consentSentence(audience: Audience, recipients: readonly string[] | null, sharedLive: boolean): string {
  const parts = [
    translate(audience === 'here' ? 'ossler.consent.recordConversation' : 'ossler.consent.recordMeeting'),
    translate('ossler.consent.onComputer'),
  ];
  if (recipients && recipients.length > 0) parts.push(translate('ossler.consent.summariesGo', { where: orList(recipients) }));
  else if (recipients && !sharedLive) parts.push(translate('ossler.consent.noOtherCompany'));
  parts.push(translate('ossler.consent.tellMe'));
  return parts.join(' ');
}

export function consentInstruction(audience: Audience): string {
  return translate(audience === 'here' ? 'ossler.consent.sayHere' : audience === 'remote' ? 'ossler.consent.copyRemote' : 'ossler.consent.sayBoth');
}
