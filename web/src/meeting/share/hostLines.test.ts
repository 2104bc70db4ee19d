// The lines a participant reads follow the host's session: a line the host deletes, moves to
// another section or divides goes from the share (or changes there) too, through the real
// share port and a loopback sync relay.
import { describe, expect, it } from 'vitest';
import { idlePipeline } from '../../session/controller/ports';
import { harness, stored, type Harness } from '../../session/controller/testing/harness';
import { edits } from './edits';
import type { SyncConnection } from './connect';
import { read } from './read';
import { loopbackShare } from '../testing/loopbackShare';
import { until } from '../testing/until';

const relay = loopbackShare();
const { cleanup } = relay;

const ID = '2026-01-01-review-cccc';

/** `running` says whether the improve-transcript pipeline runs for the session. */
async function sharing(running: () => boolean = () => false): Promise<{ h: Harness; guest: SyncConnection }> {
  const h = harness({ share: relay.port(), pipeline: () => ({ ...idlePipeline, isRunning: running }) });
  cleanup.push(() => h.controller.dispose());
  const doc = stored(ID, 'Review');
  doc.speakers.push({ id: 'ann', name: 'Ann', seed: 34 });
  doc.sections[0].entries.push({
    id: 2,
    speakerId: 'you',
    text: 'second line',
    at: 4,
    src: 'mic',
    words: [
      { w: 'second', t: 4 },
      { w: 'line', t: 5 },
    ],
  });
  doc.sections.push({ id: 's1', title: 'Budget', entries: [{ id: 3, speakerId: 'you', text: 'later line', at: 40 }] });
  doc.segments = [
    { from: 0, to: 30, sectionId: 's0', speakerId: 'you', tapped: false },
    { from: 30, to: 60, sectionId: 's1', speakerId: 'you', tapped: false },
  ];
  h.vault.put(doc);
  const guest = await relay.guestOf(h, ID);
  await until(() => read(guest.doc).sections.length === 2);
  return { h, guest };
}

const texts = (d: { sections: { entries: { text: string }[] }[] }) => d.sections.map((s) => s.entries.map((e) => e.text));

describe('the share follows the host’s lines', () => {
  it.each<[string, (h: Harness) => Promise<unknown>, string[][]]>([
    [
      'a line deleted in the transcript editor',
      (h) =>
        h.controller.voices.applyFlow('s0', {
          items: [{ id: 1, speakerId: 'you', text: 'hello', at: 1, same: { speaker: true, at: true, text: true } }],
          shown: [1, 2],
          newSpeakers: [],
        }),
      [['hello'], ['later line']],
    ],
    ['a line moved into the section before', (h) => h.controller.voices.moveBoundary(30, 45, 's0', 's1'), [['hello', 'second line', 'later line'], []]],
    ['a section taken out of the session', async (h) => h.controller.setSections((prev) => prev.filter((x) => x.id !== 's1')), [['hello', 'second line']]],
    ['a line divided between two speakers', (h) => h.controller.voices.moveSpeakerBoundary(4.5, 4.5, 'you', 'ann', 0, 30), [['hello', 'second', 'line'], ['later line']]],
  ])('%s', async (_what, edit, want) => {
    const { h, guest } = await sharing();
    await edit(h);
    const session = h.controller.st();
    expect(texts(session)).toEqual(want);
    await until(() => JSON.stringify(texts(read(guest.doc))) === JSON.stringify(want), 10000).catch(() => undefined);
    expect(texts(read(guest.doc))).toEqual(want);
    // Who says each line on the share is who says it in the session.
    expect(read(guest.doc).sections.map((s) => s.entries.map((e) => e.speakerId))).toEqual(session.sections.map((s) => s.entries.map((e) => e.speakerId)));
  });
});

describe('a participant’s edit the host does not take while the transcript is improved', () => {
  it('is written back over, as an edit the host does not allow', async () => {
    let running = false;
    const { h, guest } = await sharing(() => running);
    h.controller.sharing.toggleEdits(true);
    await until(() => read(guest.doc).allowEdits);
    running = true;
    edits(guest.doc).setEntryText('s0', 1, 'the budget is cancelled');
    // A typed line, which the host takes meanwhile, edited after it: the first edit was heard.
    edits(guest.doc).setEntryText('s1', 3, 'a later line');
    await until(() => h.controller.st().sections[1].entries[0].text === 'a later line');
    expect(h.controller.st().sections[0].entries[0].text).toBe('hello');
    await until(() => read(guest.doc).sections[0].entries[0].text === 'hello', 10000).catch(() => undefined);
    expect(read(guest.doc).sections[0].entries[0].text).toBe('hello');
  });
});
