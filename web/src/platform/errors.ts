import { translate } from '../i18n/translate';

/** The fallback text when the back end gives no usable answer. */
export function noAnswer(): string {
  return translate('ossler.engine.noAnswer');
}

/** A summary the back end refused: code "planChanged" or "cancelled". */
export class SummaryRefused extends Error {
  readonly code: 'planChanged' | 'cancelled';
  constructor(code: 'planChanged' | 'cancelled', message: string) {
    super(message);
    this.name = 'SummaryRefused';
    this.code = code;
  }
}

/** An HTTP reply outside 200-299, with its status and parsed body (when JSON). */
export class HttpError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
    this.body = body;
  }
}

export function nonEmptyString(v: unknown): v is string {
  return typeof v === 'string' && v.length > 0;
}

/** The `error` member of a reply body when it is a non-empty string. */
export function bodyError(body: unknown): string | null {
  if (body && typeof body === 'object' && nonEmptyString((body as { error?: unknown }).error)) {
    return (body as { error: string }).error;
  }
  return null;
}
