// What a vault load answers, turned into a document: the sidecar when it reads, else the note.

import { noteToSession } from '../note/toSession';
import { parseSidecar } from './sidecar';
import type { SessionDoc } from './types';

export function sessionFromVault(md: string | null | undefined, sidecar: string | null | undefined): SessionDoc | null {
  const doc = parseSidecar(sidecar);
  if (doc) return doc;
  if (typeof md === 'string') return noteToSession(md);
  return null;
}
