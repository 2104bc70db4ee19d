// Failures of the save queue and the sentence form in which the interface shows them.

import { translate } from '../texts';

export class StalledWrite extends Error {
  readonly ms: number;

  constructor(ms: number) {
    const seconds = Math.round(ms / 1000);
    const minutes = seconds / 60;
    super(
      seconds >= 60 && Number.isInteger(minutes)
        ? translate('ossler.save.stalledMinutes', { n: minutes })
        : translate('ossler.save.stalledSeconds', { n: seconds }),
    );
    this.name = 'StalledWrite';
    this.ms = ms;
  }
}

export class DiscardedWrite extends Error {
  constructor() {
    super(translate('ossler.save.discarded'));
    this.name = 'DiscardedWrite';
  }
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return '';
}

/** The failure as a sentence: trimmed, first letter upper-cased, closed with a full stop. */
export function failureSentence(error: unknown): string {
  let text = errorMessage(error).trim();
  if (!text) text = translate('ossler.save.cannotWrite');
  text = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/u.test(text) ? text : `${text}.`;
}

/** A rejection from a write function, as an error with a message. */
export function asWriteError(error: unknown): Error {
  if (error instanceof Error && error.message.trim()) return error;
  const text = errorMessage(error).trim();
  return new Error(text || translate('ossler.save.cannotWrite'));
}
