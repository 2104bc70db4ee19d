// Pieces of the session page that the root hands down: the "someone else" dialog, the
// line-name menu of the transcript, the speech-plugin offer and what improving can do.
// Where a piece is not given the page leaves its place empty.

import { createContext, useContext, type ComponentType } from 'react';
import type { Improvable, ImproveStep } from '../../session/refine/plan';
import type { SessionPagePort } from '../../session/controller/pagePort';

export type { Improvable };

export interface SessionPieces {
  /** The dialog that moves marked words to another person; shown while `someoneElse` is set. */
  someoneElse?: ComponentType<{ port: SessionPagePort }>;
  /** The content of the menu under a line's name. */
  lineNameMenu?: ComponentType<{ port: SessionPagePort; sectionId: string; entryId: number; close(): void }>;
  /** The offer to install speech plugins, above a finished session's document. */
  speechPluginOffer?: ComponentType<{ onOpenTranscripts(): void }>;
  /**
   * Whether improving a transcript can do anything here (a hook): "ready", "install" when
   * a words model or the separator can still be installed, "none" when neither can run,
   * "unknown" while not known. `hostedSpeakers`: the speakers come from a hosted meeting;
   * `steps`: only these steps count.
   */
  useImprovable?: (hostedSpeakers: boolean, steps?: readonly ImproveStep[]) => Improvable;
}

export const SessionPiecesContext = createContext<SessionPieces>({});

/** The pieces the root handed down (none outside it). */
export function useSessionPieces(): SessionPieces {
  return useContext(SessionPiecesContext);
}
