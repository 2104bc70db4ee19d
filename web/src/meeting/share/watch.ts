// Watching the participants' side of the shared document.

import type * as Y from 'yjs';
import { MODERATOR, type ShareSummary, type SharedSession } from './layout';
import { read, type ReadOptions } from './read';

/** Section id to its summary, as the document held them. */
export type SummariesBefore = Map<string, ShareSummary>;

function summariesOf(s: SharedSession): SummariesBefore {
  const out: SummariesBefore = new Map();
  for (const section of s.sections) if (section.summary) out.set(section.id, section.summary);
  return out;
}

/**
 * After every change whose origin is not the host's, calls back with the document read in
 * session form and the summaries as they were before that change (and the whole document as
 * it was read before). Returns the stop function.
 */
export function watch(
  doc: Y.Doc,
  callback: (now: SharedSession, before: SummariesBefore, previous: SharedSession) => void,
  options: ReadOptions = {},
): () => void {
  let previous = read(doc, options);
  const onUpdate = (_update: Uint8Array, origin: unknown) => {
    const now = read(doc, options);
    const was = previous;
    previous = now;
    if (origin !== MODERATOR) callback(now, summariesOf(was), was);
  };
  doc.on('update', onUpdate);
  return () => doc.off('update', onUpdate);
}
