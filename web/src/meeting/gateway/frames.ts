// The agent gateway's frames, close codes and the errors its connection ends with.

import { translate } from '../../i18n/translate';
import type { MeetingEvent } from '../state';

/** A media credential as the gateway hands it out. */
export interface MediaCredential {
  provider: string;
  url: string;
  token: string;
}

export interface Admission {
  credential: MediaCredential | null;
  /** The gateway token (kept, not used: this program always proposes). */
  token: string | null;
  scopes: string[];
}

export interface CommandResult {
  ok: boolean;
  events?: unknown[];
  error?: string;
  detail?: string;
}

export type HearingState = 'listening' | 'reconnecting' | 'not_hearing';

/** Frames the gateway sends. */
export type InFrame =
  | { kind: 'challenge'; nonce: string }
  | { kind: 'pending'; detail?: string }
  | { kind: 'admitted'; credential?: MediaCredential | null; token?: string; scopes?: string[] }
  | { kind: 'rejected'; by?: string; reason?: string }
  | { kind: 'hello' }
  | { kind: 'live' }
  | { kind: 'event'; event: MeetingEvent }
  | { kind: 'stepup' }
  | { kind: 'earlier' }
  | { kind: 'credential'; id: string; credential?: MediaCredential | null; detail?: string; terminal?: boolean }
  | { kind: 'result'; key: string; ok: boolean; events?: unknown[]; error?: string; detail?: string };

/** The meeting closed (reason "ended", else adjourned). */
export const CLOSE_MEETING_CLOSED = 4412;
export const CLOSE_UNAUTHORIZED = 4401;
export const CLOSE_EJECTED = 4403;
export const CLOSE_LEFT = 4413;

/** Codes after which the program never connects again by itself. */
export const isTerminalClose = (code: number) => code === CLOSE_UNAUTHORIZED || code === CLOSE_EJECTED || code === CLOSE_LEFT;

/** What a close code means, in the words the attach reports. */
export function closeText(code: number, reason?: string): string {
  if (code === CLOSE_EJECTED) return reason ? translate('ossler.attachEnd.ejectedWhy', { reason }) : translate('ossler.attachEnd.ejected');
  if (code === CLOSE_LEFT) return translate('ossler.attachEnd.left');
  return translate('ossler.attachEnd.lost', { code });
}

/** The host, a moderator or the gateway refused admission. */
export class AdmissionRefused extends Error {
  constructor(
    readonly by: string,
    readonly reason: string,
  ) {
    super(`${by === 'host' ? 'the host or a moderator declined' : 'admission refused'}: ${reason}`);
    this.name = 'AdmissionRefused';
  }
}

/** The gateway gave no media credential. */
export class CredentialRefused extends Error {
  constructor(
    message: string,
    readonly terminal: boolean,
  ) {
    super(message);
    this.name = 'CredentialRefused';
  }
}

/** The socket closed before the session opened. */
export class GatewayClosed extends Error {
  constructor(
    readonly code: number,
    readonly reason: string,
  ) {
    super(`gateway closed: ${code} ${reason}`);
    this.name = 'GatewayClosed';
  }
}
