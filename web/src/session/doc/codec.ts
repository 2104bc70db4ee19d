// How the vault client turns session documents into vault files and back.

import type { SessionCodec } from '../../platform/vault';
import { renderNote } from '../note/render';
import { noteToSession } from '../note/toSession';
import { sessionFromLoaded } from './outside';
import { parseSidecar, serializeSidecar } from './sidecar';
import type { SessionDoc } from './types';

export const sessionCodec: SessionCodec<SessionDoc> = {
  parseSidecar,
  noteToSession: (md) => noteToSession(md),
  renderNote: (doc, locale) => renderNote(doc, locale),
  serializeSidecar,
  fromVault: (raw, id) => sessionFromLoaded(raw, id),
};
