// A section summary under lines that a participant of the live share changed: it is marked
// as written before them, exactly as after the same edit made by the host.
import { describe, expect, it } from 'vitest';
import { harness, stored, type Harness } from '../../session/controller/testing/harness';
import { summaryState } from '../../session/summary/request';
import type { SyncConnection } from './connect';
import { edits } from './edits';
import { read } from './read';
import { loopbackShare } from '../testing/loopbackShare';
import { until } from '../testing/until';

const relay = loopbackShare();
const { cleanup } = relay;

const ID = '2026-01-01-review-bbbb';

async function sharing(): Promise<{ h: Harness; guest: SyncConnection }> {
  const h = harness({ share: relay.port() });
  cleanup.push(() => h.controller.dispose());
  const doc = stored(ID, 'Review');
  doc.sections[0].summary = { text: 'Said hello.', actions: [{ text: 'reply', done: false }], engine: 'extract' };
  h.vault.put(doc);
  const guest = await relay.guestOf(h, ID);
  await until(() => read(guest.doc).sections.length === 1);
  h.controller.sharing.toggleEdits(true);
  await until(() => read(guest.doc).allowEdits);
  return { h, guest };
}

const state = (h: Harness) => {
  const s = h.controller.st();
  return summaryState({ sections: s.sections, speakers: s.speakers, refinement: s.refinement ?? undefined }, 's0');
};

describe('a summary under lines a participant changed', () => {
  it.each<[string, (g: SyncConnection) => void, (h: Harness) => boolean, 'stale' | 'kept' | null]>([
    ['a line edited', (g) => edits(g.doc).setEntryText('s0', 1, 'goodbye'), (h) => h.controller.st().sections[0].entries[0].text === 'goodbye', 'stale'],
    ['the summary itself edited', (g) => edits(g.doc).setSummaryText('s0', 'Said hello to all.'), (h) => h.controller.st().sections[0].summary?.text === 'Said hello to all.', null],
  ])('%s', async (_n, edit, taken, want) => {
    const { h, guest } = await sharing();
    expect(state(h)).toBeNull();
    edit(guest);
    await until(() => taken(h));
    expect(state(h)).toBe(want);
    await until(() => JSON.stringify(h.vault.doc(ID)?.refinement?.oldSummaries ?? []) === JSON.stringify(want ? ['s0'] : []));
  });
});
