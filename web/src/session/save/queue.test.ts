import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderNote } from '../note/render';
import { doc, section } from '../testing/fixtures';
import { FakeVault, settle } from '../testing/fakeVault';
import { DiscardedWrite, StalledWrite, failureSentence } from './errors';
import { type Cut, SaveQueue } from './queue';

const wav = (n = 4): Uint8Array => new Uint8Array(n);
const cut = (sectionId: string, from = 0, to = 1): Cut => ({ sectionId, wav: wav(), ranges: [{ from, to }] });

function setup(opts: { now?: () => number; docMs?: number; audioMs?: number } = {}) {
  const vault = new FakeVault();
  const queue = new SaveQueue({ saveDoc: vault.saveDoc, saveAudio: vault.saveAudio, ...opts });
  return { vault, queue };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-15T10:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('SaveQueue note writes', () => {
  it('coalesces two saves during a running write into one more write with the latest copy', async () => {
    const { vault, queue } = setup();
    queue.observe(doc({ title: 'one' }));
    const first = queue.save(doc().id);
    queue.observe(doc({ title: 'two' }));
    const second = queue.save(doc().id);
    queue.observe(doc({ title: 'three' }));
    const third = queue.save(doc().id);
    expect(third).toBe(second);
    expect(vault.docs).toHaveLength(1);
    vault.docs[0].resolve(true);
    await first;
    await settle();
    expect(vault.docs).toHaveLength(2);
    expect(vault.docs[1].doc.title).toBe('three');
    vault.docs[1].resolve(true);
    await second;
    expect(vault.docs).toHaveLength(2);
  });

  it.each([
    ['the same document', {}],
    ['another updatedAt', { updatedAt: '2030-01-01T00:00:00.000Z' }],
    ['a stored rev', { rev: 7 }],
    ['a missing empty list', { segments: undefined }],
  ])('skips a save after success when only %s differs', async (_name, over) => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    queue.observe(doc());
    await queue.save(doc().id);
    queue.observe({ ...doc(), ...over } as never);
    await queue.save(doc().id);
    expect(vault.docs).toHaveLength(1);
  });

  it('sends nothing for a document just opened and saved unchanged', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    const loaded = doc({ rev: 3 } as never);
    queue.opened(loaded);
    queue.observe(loaded);
    await queue.save(loaded.id);
    expect(vault.docs).toHaveLength(0);
  });

  it('stamps updatedAt at write time and strictly rising generations even when the clock goes back', async () => {
    let clock = 5_000;
    const { vault, queue } = setup({ now: () => clock });
    vault.autoDoc = true;
    const gens: number[] = [];
    for (const [t, title] of [[5_000, 'a'], [4_000, 'b'], [4_000, 'c'], [9_000, 'd']] as const) {
      clock = t;
      await queue.commit(doc({ title }));
      gens.push(vault.docs.at(-1)?.generation as number);
    }
    expect(gens).toEqual([5_000, 5_001, 5_002, 9_000]);
    expect(vault.docs[3].doc.updatedAt).toBe(new Date(9_000).toISOString());
  });

  it('keeps a failure until a newer write succeeds and lists it as a sentence', async () => {
    const { vault, queue } = setup();
    queue.observe(doc({ title: 'Board' }));
    const p = queue.save(doc().id);
    vault.docs[0].reject('disk full');
    await expect(p).rejects.toThrow('disk full');
    expect(queue.unsaved()).toBe(true);
    expect(queue.failed(doc().id)).toBe(true);
    expect(queue.failures()).toEqual([{ id: doc().id, title: 'Board', error: 'Disk full.' }]);
    await expect(queue.settled()).rejects.toThrow('disk full');
    const r = queue.retry();
    await settle();
    vault.docs[1].resolve(true);
    await r;
    expect(queue.failures()).toEqual([]);
    expect(queue.unsaved()).toBe(false);
  });

  it('fails a write rejected without a message with the cannot-write text', async () => {
    const { vault, queue } = setup();
    queue.observe(doc());
    const p = queue.save(doc().id);
    vault.docs[0].reject(undefined);
    await expect(p).rejects.toThrow('The Ossler cannot write the session file.');
  });

  it('starts nothing while held and starts what waits afterwards', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    queue.observe(doc());
    let during = -1;
    await queue.hold(async () => {
      void queue.save(doc().id);
      await settle();
      during = vault.docs.length;
    });
    await settle();
    expect(during).toBe(0);
    expect(vault.docs).toHaveLength(1);
  });

  it('keeps the copy of a held session done unless reopened', () => {
    const { queue } = setup();
    queue.observe(doc({ phase: 'done' }));
    queue.observe(doc({ phase: 'live' }));
    expect(queue.snapshot(doc().id)).toBeNull();
    void queue.save(doc().id);
    expect(queue.snapshot(doc().id)?.phase).toBe('done');
    queue.reopen(doc().id);
    queue.observe(doc({ phase: 'done' }));
    expect(queue.snapshot(doc().id)?.phase).toBe('live');
  });
});

describe('SaveQueue stalls', () => {
  it.each([
    [30_000, 'The session folder did not answer in 30 seconds.'],
    [300_000, 'The session folder did not answer in 5 minutes.'],
    [90_000, 'The session folder did not answer in 90 seconds.'],
    [60_000, 'The session folder did not answer in 1 minute.'],
    [1_000, 'The session folder did not answer in 1 second.'],
    [59_600, 'The session folder did not answer in 1 minute.'],
  ])('a stall after %i ms reads %s', (ms, text) => {
    expect(new StalledWrite(ms).message).toBe(text);
  });

  it('fails a hanging note write after 30 s and stops starting writes after two are abandoned', async () => {
    const { vault, queue } = setup();
    queue.observe(doc({ title: 'a' }));
    const w1 = queue.save(doc().id);
    await vi.advanceTimersByTimeAsync(30_000);
    await expect(w1).rejects.toBeInstanceOf(StalledWrite);
    expect(queue.failures()[0].error).toBe('The session folder did not answer in 30 seconds.');

    queue.observe(doc({ title: 'b' }));
    const w2 = queue.save(doc().id);
    expect(vault.docs).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(30_000);
    await expect(w2).rejects.toBeInstanceOf(StalledWrite);

    queue.observe(doc({ title: 'c' }));
    const w3 = queue.save(doc().id);
    await settle();
    expect(vault.docs).toHaveLength(2);

    vault.docs[0].resolve(true);
    await settle();
    expect(vault.docs).toHaveLength(3);
    expect(vault.docs[2].doc.title).toBe('c');
    vault.docs[2].resolve(true);
    await w3;
    expect(queue.failures()).toEqual([]);
  });

  it.each([
    ['a note', 30_000, (q: SaveQueue) => q.save(doc().id), (v: FakeVault) => v.docs],
    ['a recording', 300_000, (q: SaveQueue) => q.storeCut(doc().id, cut('s0')).then(() => undefined), (v: FakeVault) => v.audio],
  ])('gives %s write that waited behind a slow one its whole time from when it is sent', async (_n, limit, write, calls) => {
    const { vault, queue } = setup();
    // The notes written after each recording answer at once.
    if (limit > 30_000) vault.autoDoc = true;
    queue.observe(doc({ title: 'a', sections: [section('s0', 'A')] }));
    const w1 = write(queue);
    await vi.advanceTimersByTimeAsync(1_000);
    queue.observe(doc({ title: 'b', sections: [section('s0', 'A')] }));
    const w2 = write(queue);
    // The first answers just inside its time, the second a third of its time after it was sent.
    await vi.advanceTimersByTimeAsync(limit - 2_000);
    (calls(vault)[0].resolve as (v: unknown) => void)(calls(vault) === vault.docs ? true : 'wav');
    await w1;
    await settle();
    expect(calls(vault)).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(limit / 3);
    (calls(vault)[1].resolve as (v: unknown) => void)(calls(vault) === vault.docs ? true : 'wav');
    await expect(w2).resolves.toBeUndefined();
    expect(queue.failures()).toEqual([]);
  });

  it('still fails a write that cannot be sent while two abandoned ones hold its file', async () => {
    const { queue } = setup();
    queue.observe(doc({ title: 'a' }));
    const stalled = [queue.save(doc().id)];
    await vi.advanceTimersByTimeAsync(30_000);
    queue.observe(doc({ title: 'b' }));
    stalled.push(queue.save(doc().id));
    await vi.advanceTimersByTimeAsync(30_000);
    queue.observe(doc({ title: 'c' }));
    const blocked = queue.save(doc().id);
    const outcome = expect(blocked).rejects.toBeInstanceOf(StalledWrite);
    await vi.advanceTimersByTimeAsync(30_000);
    await outcome;
    await Promise.allSettled(stalled);
  });

  it('writes a change undone while an abandoned write of it may still land', async () => {
    const { vault, queue } = setup();
    queue.observe(doc({ title: 'a' }));
    const w1 = queue.save(doc().id);
    vault.docs[0].resolve(true);
    await w1;
    queue.observe(doc({ title: 'b' }));
    const w2 = queue.save(doc().id);
    await vi.advanceTimersByTimeAsync(30_000);
    await expect(w2).rejects.toBeInstanceOf(StalledWrite);
    // Back to what the vault held: the write of "b" is still out there and may land after this.
    queue.observe(doc({ title: 'a' }));
    const w3 = queue.save(doc().id);
    await settle();
    expect(vault.docs.map((d) => d.doc.title)).toEqual(['a', 'b', 'a']);
    expect(vault.docs[2].generation).toBeGreaterThan(vault.docs[1].generation);
    vault.docs[2].resolve(true);
    await w3;
    vault.docs[1].resolve(true);
    await settle();
    expect(queue.failures()).toEqual([]);
    expect(queue.unsaved()).toBe(false);
  });

  it('records nothing from a recording write that lands after a newer one', async () => {
    const { vault, queue } = setup({ audioMs: 1_000 });
    vault.autoDoc = true;
    queue.observe(doc({ sections: [section('s0', 'A')] }));
    const old = cut('s0', 0, 5);
    const p1 = expect(queue.storeCut(doc().id, old)).rejects.toBeInstanceOf(StalledWrite);
    await vi.advanceTimersByTimeAsync(1_000);
    await p1;
    const fresh = cut('s0', 0, 9);
    const p2 = queue.storeCut(doc().id, fresh);
    await settle();
    vault.audio[1].resolve('m4a');
    await expect(p2).resolves.toBe(true);
    vault.audio[0].resolve('wav');
    await settle();
    expect(queue.audioOf(doc().id)).toEqual({
      audio: ['s0'],
      audioFormat: 'm4a',
      audioFormats: { s0: 'm4a' },
      audioRanges: { s0: [{ from: 0, to: 9 }] },
    });
    expect(queue.cutGeneration(doc().id, fresh)).toBe(vault.audio[1].generation);
    expect(queue.cutGeneration(doc().id, old)).toBeNull();
    expect(queue.failures()).toEqual([]);
  });
});

describe('SaveQueue recordings', () => {
  it('finish writes every cut, then one note listing both sections', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    queue.observe(doc({ phase: 'live', sections: [section('s0', 'A'), section('s1', 'B')] }));
    const done = queue.finish(doc().id, [cut('s0'), cut('s1', 1, 2)], { phase: 'done', elapsed: 42 });
    await settle();
    expect(vault.audio.map((a) => a.section)).toEqual(['s0', 's1']);
    expect(vault.docs).toHaveLength(0);
    vault.audio[0].resolve('m4a');
    vault.audio[1].resolve('m4a');
    await done;
    const note = vault.docs.at(-1);
    expect(note?.generation).toBeGreaterThan(Math.max(...vault.audio.map((a) => a.generation)));
    expect(note?.doc).toMatchObject({ phase: 'done', elapsed: 42, audio: ['s0', 's1'], audioFormat: 'm4a' });
    expect(queue.audioGenerations(doc().id)).toEqual({ s0: vault.audio[0].generation, s1: vault.audio[1].generation });
  });

  it('links each section by the format the vault stored it in', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    const formats: Record<string, 'm4a' | 'wav'> = { s0: 'm4a', s1: 'wav' };
    vault.autoAudio = (s) => formats[s];
    queue.observe(doc({ sections: [section('s0', 'A'), section('s1', 'B')] }));
    await queue.finish(doc().id, [cut('s0'), cut('s1')]);
    formats.s0 = 'wav';
    await queue.storeCut(doc().id, cut('s0', 0, 3));
    const last = vault.docs.at(-1)?.doc;
    expect(last?.audioFormats).toEqual({ s0: 'wav', s1: 'wav' });
    const md = renderNote(last as never);
    expect(md).toContain('.audio/s0.wav]]');
    expect(md).toContain('.audio/s1.wav]]');
  });

  it('takes a null answer as a newer recording kept by the vault', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    vault.autoAudio = () => null;
    queue.observe(doc({ sections: [section('s0', 'A')] }));
    const c = cut('s0');
    await expect(queue.storeCut(doc().id, c)).resolves.toBe(false);
    expect(queue.audioOf(doc().id).audio).toEqual([]);
    expect(queue.heldCut(doc().id, 's0')).toBeNull();
    expect(queue.unsaved()).toBe(false);
  });

  it('keeps the recording list it owns when a later document lacks it', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    vault.autoAudio = () => 'm4a';
    queue.observe(doc({ sections: [section('s0', 'A')] }));
    await queue.storeCut(doc().id, cut('s0'));
    queue.observe(doc({ audio: ['s1'], audioRanges: { s1: [{ from: 3, to: 4 }] } }));
    expect(queue.audioOf(doc().id)).toMatchObject({
      audio: ['s0', 's1'],
      audioRanges: { s0: [{ from: 0, to: 1 }], s1: [{ from: 3, to: 4 }] },
    });
  });

  it('rejects finish with the first failed cut after still writing the note', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    queue.observe(doc({ sections: [section('s0', 'A'), section('s1', 'B')] }));
    const p = queue.finish(doc().id, [cut('s0'), cut('s1')]);
    await settle();
    vault.audio[0].reject('no space');
    vault.audio[1].resolve('m4a');
    await expect(p).rejects.toThrow('no space');
    expect(vault.docs.at(-1)?.doc.audio).toEqual(['s1']);
    expect(queue.heldCut(doc().id, 's0')).toEqual(cut('s0'));
    vault.autoAudio = () => 'm4a';
    await queue.retry();
    expect(queue.unsaved()).toBe(false);
    expect(vault.docs.at(-1)?.doc.audio).toEqual(['s1', 's0']);
  });
});

describe('SaveQueue growing recordings', () => {
  it('records what grew in the copy and writes the note, above every generation issued before', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    const id = doc().id;
    queue.observe(doc({ phase: 'live' }));
    const before = queue.growGeneration(id, 's0');
    const saved = queue.save(id);
    const append = queue.growGeneration(id, 's0');
    expect(append).toBeGreaterThan(before);
    await saved;
    await queue.grown(id, 's0', [{ from: 0, to: 9 }], 'wav');
    expect(vault.docs.at(-1)?.doc).toMatchObject({ audio: ['s0'], audioFormat: 'wav', audioRanges: { s0: [{ from: 0, to: 9 }] } });
    expect(vault.docs.at(-1)?.generation).toBeGreaterThan(append);
  });

  it('keeps the ranges of a whole recording that landed after the append', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    vault.autoAudio = () => 'm4a';
    const id = doc().id;
    queue.observe(doc({ phase: 'live' }));
    queue.growGeneration(id, 's0');
    await queue.finish(id, [cut('s0', 0, 12)]);
    await queue.grown(id, 's0', [{ from: 0, to: 9 }], 'wav');
    expect(queue.audioOf(id)).toMatchObject({ audio: ['s0'], audioRanges: { s0: [{ from: 0, to: 12 }] } });
  });
});

describe('SaveQueue recording revisions', () => {
  it('change with every recording of a section put on disk, grown or whole, with the same ranges too', async () => {
    const { vault, queue } = setup();
    vault.autoDoc = true;
    vault.autoAudio = () => 'm4a';
    const id = doc().id;
    queue.observe(doc({ phase: 'live', sections: [section('s0', 'A'), section('s1', 'B')] }));
    expect(queue.audioRevisions(id)).toEqual({});
    queue.growGeneration(id, 's0');
    await queue.grown(id, 's0', [{ from: 0, to: 9 }], 'wav');
    const grown = queue.audioRevisions(id);
    expect(Object.keys(grown)).toEqual(['s0']);
    expect(queue.audioRevisions(id)).toBe(grown);
    // The whole recording replaces the grown one over the same ranges.
    await queue.finish(id, [cut('s0', 0, 9)], { phase: 'done' });
    const whole = queue.audioRevisions(id);
    expect(whole.s0).toBeGreaterThan(grown.s0);
    expect(queue.audioOf(id).audioRanges).toEqual({ s0: [{ from: 0, to: 9 }] });
    // A recording the vault did not take changes nothing.
    vault.autoAudio = () => null;
    await queue.storeCut(id, cut('s0', 0, 9));
    expect(queue.audioRevisions(id)).toBe(whole);
  });
});

describe('SaveQueue discard', () => {
  it('voids pending writes; late answers leave no failure and change no copy', async () => {
    const { vault, queue } = setup();
    queue.observe(doc({ sections: [section('s0', 'A')] }));
    const p = queue.finish(doc().id, [cut('s0')]);
    const note = queue.commit(doc({ id: 'other' }));
    await settle();
    queue.discard();
    await expect(p).rejects.toBeInstanceOf(DiscardedWrite);
    await expect(note).rejects.toThrow('The Ossler closed without saving.');
    vault.audio[0].resolve('m4a');
    vault.audio[0].reject('late');
    await settle();
    expect(queue.audioOf(doc().id).audio).toEqual([]);
    expect(queue.failures()).toEqual([]);
    expect(queue.unsaved()).toBe(false);
    await expect(queue.settled()).resolves.toBeUndefined();
  });

  it('forgets a session only without pending or failed work', async () => {
    const { vault, queue } = setup();
    queue.observe(doc());
    const p = queue.save(doc().id);
    expect(queue.forget(doc().id)).toBe(false);
    vault.docs[0].resolve(true);
    await p;
    expect(queue.forget(doc().id)).toBe(true);
    expect(queue.audioOf(doc().id)).toEqual({ audio: [] });
  });
});

describe('failureSentence', () => {
  it.each([
    ['  disk full ', 'Disk full.'],
    ['Done!', 'Done!'],
    ['why?', 'Why?'],
    ['', 'The Ossler cannot write the session file.'],
  ])('%j → %j', (msg, want) => {
    expect(failureSentence(new Error(msg))).toBe(want);
  });
});
