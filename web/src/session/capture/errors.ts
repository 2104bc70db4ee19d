// Why a capture did not start, and the message the session shows for it.

import { translate } from '../texts';

export type CaptureReason = 'blocked' | 'missing' | 'busy' | 'gone' | 'no-answer' | 'other';

export class CaptureError extends Error {
  constructor(
    readonly kind: string,
    readonly reason: CaptureReason,
    readonly detail: string,
  ) {
    super(`${kind} capture failed (${reason}): ${detail}`);
    this.name = 'CaptureError';
  }
}

/** The user or the code withdrew the request; never shown. */
export class CaptureStopped extends Error {
  constructor(readonly kind: string) {
    super(`The ${kind} request stopped.`);
    this.name = 'CaptureStopped';
  }
}

export class SystemAudioUnavailable extends Error {
  constructor() {
    super(translate('ossler.listen.tapFailed'));
    this.name = 'SystemAudioUnavailable';
  }
}

const REASONS: Record<string, CaptureReason> = {
  NotAllowedError: 'blocked',
  PermissionDeniedError: 'blocked',
  SecurityError: 'blocked',
  NotFoundError: 'missing',
  DevicesNotFoundError: 'missing',
  NotReadableError: 'busy',
  TrackStartError: 'busy',
  AbortError: 'busy',
  OverconstrainedError: 'gone',
  ConstraintNotSatisfiedError: 'gone',
};

/** A platform failure as a capture error; one that already is keeps its reason. */
export function captureErrorOf(kind: string, error: unknown): CaptureError | CaptureStopped {
  if (error instanceof CaptureError || error instanceof CaptureStopped) return error;
  const e = error as { name?: unknown; message?: unknown; constraint?: unknown } | null;
  const name = e && typeof e.name === 'string' ? e.name : '';
  const message = e && typeof e.message === 'string' ? e.message : '';
  const detail = message || name || String(error);
  // WebKitGTK answers a request on a computer without any microphone as overconstrained,
  // naming no constraint: the request asks nothing a microphone could fail to meet.
  if (name === 'OverconstrainedError' && e?.constraint === '') return new CaptureError(kind, 'missing', detail);
  return new CaptureError(kind, REASONS[name] ?? 'other', detail);
}

const REASON_KEYS: Partial<Record<CaptureReason, string>> = {
  blocked: 'ossler.mic.blocked',
  missing: 'ossler.mic.missing',
  busy: 'ossler.mic.busy',
  gone: 'ossler.mic.gone',
  'no-answer': 'ossler.mic.noAnswer',
};

/** The message shown when a listening run did not start; null for a withdrawn request. */
export function captureFailureMessage(error: unknown): string | null {
  if (error instanceof CaptureStopped) return null;
  if (error instanceof SystemAudioUnavailable) return translate('ossler.listen.systemUnavailable');
  if (error instanceof CaptureError && REASON_KEYS[error.reason]) return translate(REASON_KEYS[error.reason] as string);
  return translate('ossler.listen.micUnavailable');
}
