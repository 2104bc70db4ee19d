// Refine records the pipeline writes, with the session it merged them into, checked by the
// vault's own format checker.

import { afterAll, describe, expect, it } from 'vitest';
import { encodeWav } from '../audio/pcm';
import type { SessionDoc } from '../doc/types';
import { ScratchVault, vaultcheckAvailable } from '../testing/vaultCheck';
import { harness, type Harness } from './testing/backend';
import { callDoc, SPEAKERS_DONE, WORDS_DONE } from './testing/session';

const available = vaultcheckAvailable();
const vault = new ScratchVault();
afterAll(() => vault.remove());

function stored(h: Harness, id: string, d: SessionDoc) {
  h.sessions.put(d);
  void vault.saveDoc(d);
  for (const s of d.audio) void vault.saveAudio(d.id, s, encodeWav(new Int16Array(320), 1));
  h.sessions.afterCommit = (saved) => void vault.saveDoc(saved);
  h.backend.shell.on('vault_save_refine', ({ data }: Record<string, unknown>) => {
    vault.storeRefine(id, data as string);
    h.backend.records.set(id, data as string);
    return null;
  });
}

const room = () => {
  const d = callDoc({ id: '2026-12-15-room-cccc' });
  d.sections[0].entries[1] = { ...d.sections[0].entries[1], src: 'room' };
  return d;
};

describe.skipIf(!available)('refine records on disk', () => {
  it.each([
    ['a finished improvement', () => callDoc({ id: '2026-12-15-done-aaaa' }), { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] }, true],
    ['a failed speaker step', () => callDoc({ id: '2026-12-15-fail-bbbb' }), { words: [[{ ...WORDS_DONE, sectionErrors: { s1: 'The recording changed.' }, sectionWords: { s0: WORDS_DONE.sectionWords.s0 } }]], diarize: [[{ state: 'failed', error: 'parlsift exited.' }]] }, false],
    ['a meeting room without separation', room, { words: [[WORDS_DONE]] }, true],
    ['a cancelled words step', () => callDoc({ id: '2026-12-15-stop-dddd' }), { words: [[{ state: 'cancelled' }]] }, false],
  ])('accepts what the pipeline writes for %s', async (_name, make, script, merged) => {
    const h = harness();
    h.auto.on = false;
    const d = make();
    stored(h, d.id, d);
    h.backend.script = script as Harness['backend']['script'];
    await h.pipeline.startPipeline(d.id);
    expect(h.backend.records.has(d.id)).toBe(true);
    expect(h.sessions.commits).toBe(merged ? 1 : 0);
    const result = vault.check(d.id);
    expect(result.out).toBe(`${d.id}: ok\n`);
    expect(result.status).toBe(0);
  });

  it('accepts the words stored during a meeting', async () => {
    const h = harness();
    const d = callDoc({ id: '2026-12-15-live-eeee', phase: 'live' });
    stored(h, d.id, d);
    h.backend.script = { words: [[WORDS_DONE]] };
    await h.pipeline.startMidMeetingWords({
      sessionId: d.id,
      sectionId: 's0',
      ranges: [{ from: 0, to: 20 }],
      lang: 'en',
      attached: false,
      stored: Promise.resolve(),
      generation: () => 3,
    });
    expect(vault.check(d.id).out).toBe(`${d.id}: ok\n`);
  });
});
