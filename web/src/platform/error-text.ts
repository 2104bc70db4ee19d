// The text a person sees for a failed call. A request that got no answer at all reads in
// plain words, never as the browser's own jargon ("Failed to fetch", "Load failed").

import { translate } from '../i18n/translate';
import { readAddress } from './addresses';

/** What browsers and runtimes say when a request got no answer (Chromium, WebKit, Firefox, React Native, Node). */
const NO_ANSWER = new Set(['Failed to fetch', 'Load failed', 'NetworkError when attempting to fetch resource.', 'Network request failed', 'fetch failed']);

/** The failure is a request that reached nobody. */
export function isNetworkFailure(err: unknown): boolean {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return NO_ANSWER.has(message.trim());
}

/** The host and port of an address on this computer (localhost, 127.0.0.0/8, ::1), else null. */
function onThisComputer(address: string | undefined): string | null {
  const url = readAddress(address, ['http:', 'https:', 'ws:', 'wss:']);
  if (!url) return null;
  const host = url.hostname.toLowerCase();
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host) ? url.host : null;
}

/**
 * A message in plain words: a network failure as the sentence of the page's language, any
 * other as it is. With the address that was asked, a server on this computer is named as
 * such: being online does not help a program that does not run here.
 */
export function plainMessage(message: string, address?: string): string {
  if (!isNetworkFailure(message)) return message;
  const local = onThisComputer(address);
  return local ? translate('shell.error.networkLocal', { address: local }) : translate('shell.error.network');
}

/** The text to show for a failed call: an Error's message, a string as it is, anything else as text. */
export function errorText(err: unknown, address?: string): string {
  if (err instanceof Error) return plainMessage(err.message, address);
  return typeof err === 'string' ? plainMessage(err, address) : String(err);
}
