// Pieces of the session page that neighbouring parts supply: the "someone else" dialog,
// the line-name menu of the transcript and the speech-plugin offer. Each registers once;
// until then the page leaves its place empty.

import type { ComponentType } from 'react';
import type { SessionPagePort } from './port';

export interface SessionPieces {
  /** The dialog that moves marked words to another person; shown while `someoneElse` is set. */
  someoneElse?: ComponentType<{ port: SessionPagePort }>;
  /** The content of the menu under a line's name. */
  lineNameMenu?: ComponentType<{ port: SessionPagePort; sectionId: string; entryId: number; close(): void }>;
  /** The offer to install speech plugins, above a finished session's document. */
  speechPluginOffer?: ComponentType<{ onOpenTranscripts(): void }>;
}

let pieces: SessionPieces = {};

export function registerSessionPieces(more: SessionPieces): void {
  pieces = { ...pieces, ...more };
}

export function sessionPieces(): SessionPieces {
  return pieces;
}
