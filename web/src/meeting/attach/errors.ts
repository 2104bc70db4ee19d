// The one message a failed attach shows.

import { translate } from '../../i18n/translate';
import { httpFormOf } from '../../service/meeting';
import { IdentityUnavailable, StepTimedOut } from './deadline';
import { RoomNotFound } from './room';
import { AgentNameGuard } from './names';

const NAME_REFUSALS = [
  ' is for a Ossler that is paired with a Tavelle account. Pair this Ossler with your account, then attach again. Another agent must choose its own name.',
  ' belongs to an agent that Tavelle runs. Choose a name for your own agent.',
];

const isSentence = (t: string) => /^\p{Lu}/u.test(t) && /[.!?]$/.test(t);

/** The JSON string that follows "The name " and the rest of the text, or null. */
function quotedName(reason: string): { name: string; rest: string } | null {
  const prefix = 'The name ';
  if (!reason.startsWith(prefix) || reason[prefix.length] !== '"') return null;
  for (let i = prefix.length + 1; i < reason.length; i++) {
    if (reason[i] === '\\') {
      i++;
      continue;
    }
    if (reason[i] !== '"') continue;
    try {
      const name = JSON.parse(reason.slice(prefix.length, i + 1)) as unknown;
      return typeof name === 'string' ? { name, rest: reason.slice(i + 1) } : null;
    } catch {
      // Not a quoted name: the reason names nobody.
      return null;
    }
  }
  return null;
}

/** A refusal of one of this program's names: pairing is what lets it use them. */
export function isOsslerNameRefusal(reason: string, guard = new AgentNameGuard()): boolean {
  const q = quotedName(reason);
  return !!q && guard.belongsToOssler(q.name) && NAME_REFUSALS.includes(q.rest);
}

function refusalText(reason: string): string {
  if (/already admitted$/.test(reason)) return translate('ossler.attachError.alreadyIn');
  if (/already awaits a decision$/.test(reason)) return translate('ossler.attachError.alreadyWaits');
  if (isOsslerNameRefusal(reason)) return translate('ossler.attachError.pairFirst');
  if (isSentence(reason)) return reason;
  return translate('ossler.attachError.refused');
}

export function attachErrorText(error: unknown): string {
  if (error instanceof StepTimedOut) {
    if (error.step === 'gateway') return translate('ossler.attachError.noAnswer', { address: error.address, seconds: error.seconds });
    return translate(error.step === 'identity' ? 'ossler.attachError.identitySlow' : 'ossler.attachError.mediaSlow', { seconds: error.seconds });
  }
  if (error instanceof RoomNotFound) return translate('ossler.attachError.noRoom', { address: httpFormOf(error.service) });
  if (error instanceof IdentityUnavailable) return translate('ossler.attachError.identity', { reason: error.reason });
  const text = (error instanceof Error ? error.message : typeof error === 'string' ? error : '').trim();
  if (text.startsWith('the host or a moderator declined:')) return translate('ossler.attachError.declined');
  if (text.startsWith('admission refused:')) return refusalText(text.slice('admission refused:'.length).trim());
  const unreachable = 'could not reach the meeting service at ';
  if (text.startsWith(unreachable)) return translate('ossler.attachError.unreachable', { address: httpFormOf(text.slice(unreachable.length)) });
  if (text.startsWith('gateway closed:')) return translate('ossler.attachError.closed');
  if (isSentence(text)) return text;
  return translate('ossler.attachError.failed');
}
