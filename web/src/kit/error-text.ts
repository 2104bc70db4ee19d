// The text a person sees for a failed call. A request that got no answer at all reads in
// plain words, never as the browser's own jargon ("Failed to fetch", "Load failed").

import { translate } from '../i18n/translate';

/** What browsers and runtimes say when a request got no answer (Chromium, WebKit, Firefox, React Native, Node). */
const NO_ANSWER = new Set(['Failed to fetch', 'Load failed', 'NetworkError when attempting to fetch resource.', 'Network request failed', 'fetch failed']);

/** The failure is a request that reached nobody. */
export function isNetworkFailure(err: unknown): boolean {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return NO_ANSWER.has(message.trim());
}

/** A message in plain words: a network failure as the sentence of the page's language, any other as it is. */
export function plainMessage(message: string): string {
  return isNetworkFailure(message) ? translate('shell.error.network') : message;
}

/** The text to show for a failed call: an Error's message, a string as it is, anything else as text. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return plainMessage(err.message);
  return typeof err === 'string' ? plainMessage(err) : String(err);
}
