// Watching the participants' side of the shared document.

import type * as Y from 'yjs';
import { MODERATOR, type ShareSummary, type SharedSession } from './layout';
import { read, type ReadOptions } from './read';

/** Section id to its summary, as the document held them. */
export type SummariesBefore = Map<string, ShareSummary>;

/** How long the changes of a burst are gathered before the document is read once for all of them. */
export const WATCH_TICK_MS = 50;

function summariesOf(s: SharedSession): SummariesBefore {
  const out: SummariesBefore = new Map();
  for (const section of s.sections) if (section.summary) out.set(section.id, section.summary);
  return out;
}

type Pending = 'none' | 'host' | 'others';

/**
 * After changes whose origin is not the host's, calls back with the document read in session
 * form and the summaries as they were before those changes (and the whole document as it was
 * read before). The changes of one tick are read once: a burst of updates costs one read. The
 * host's own changes are never reported: a change of the other side first reads what is
 * gathered so far. Returns the stop function.
 */
export function watch(
  doc: Y.Doc,
  callback: (now: SharedSession, before: SummariesBefore, previous: SharedSession) => void,
  options: ReadOptions = {},
  tickMs = WATCH_TICK_MS,
): () => void {
  let previous = read(doc, options);
  let pending: Pending = 'none';
  let timer: ReturnType<typeof setTimeout> | null = null;

  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const gathered = pending;
    pending = 'none';
    if (gathered === 'none') return;
    const now = read(doc, options);
    const was = previous;
    previous = now;
    if (gathered === 'others') callback(now, summariesOf(was), was);
  };
  const sideOf = (origin: unknown): Pending => (origin === MODERATOR ? 'host' : 'others');
  // Runs before a transaction changes anything: what the other side gathered is read first.
  const onBefore = (tr: Y.Transaction) => {
    if (pending !== 'none' && pending !== sideOf(tr.origin)) flush();
  };
  const onUpdate = (_update: Uint8Array, origin: unknown) => {
    pending = sideOf(origin);
    if (timer === null) timer = setTimeout(flush, tickMs);
  };
  doc.on('beforeTransaction', onBefore);
  doc.on('update', onUpdate);
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    doc.off('beforeTransaction', onBefore);
    doc.off('update', onUpdate);
  };
}
