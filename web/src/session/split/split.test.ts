import { describe, expect, it } from 'vitest';
import type { Entry, Speaker, Turn } from '../doc/types';
import type { JobStatus } from '../refine/job';
import { readJobStatus } from '../refine/job';
import type { VoiceJob } from '../refine/pipeline';
import { entry, section } from '../testing/fixtures';
import { cleanStretches, entryChannelAgainst, playbackChannel, splitChannel } from './channels';
import { requestSplit } from './flows';
import { applySplit, remapVoiceState, type SplitDraft, undoSplit } from './split';

const turn = (voice: string, start: number, end: number, channel: Turn['channel'] = 'sys'): Turn => ({ voice, start, end, channel });
const timed = (id: number, speakerId: string, at: number, text: string, over: Partial<Entry> = {}): Entry =>
  entry(id, speakerId, at, text, { src: 'refine', ch: 'sys', diar: 'B', words: text.split(' ').map((w, i) => ({ w, t: at + i * 0.5 })), ...over });

const you: Speaker = { id: 'you', name: 'Me', seed: 31 };
const voice4: Speaker = { id: 'diar-m-b', name: 'Voice 4', seed: 37, auto: true, channel: 'sys' };

function draft(speaker: Speaker = voice4): SplitDraft {
  return {
    speakers: [you, speaker],
    sections: [
      section('s0', 'A', [
        timed(1, speaker.id, 0.5, 'one two three'),
        entry(2, 'you', 3, 'mine', { src: 'refine', ch: 'mic', diar: 'A' }),
        timed(3, speaker.id, 12.5, 'four five six'),
        entry(4, speaker.id, 16, 'typed by them', { src: 'refine', ch: 'sys', diar: 'B', edited: true }),
      ]),
    ],
    segments: [{ from: 0, to: 20, sectionId: 's0', speakerId: 'you', tapped: false }],
    voices: { you: ['A'], [speaker.id]: ['B'] },
    turns: [turn('A', 0, 20, 'mic'), turn('B', 0, 10), turn('B', 12, 20)],
  };
}

let ids = 100;
const ctx = { words: {}, nextId: () => ++ids };
const job = [turn('x', 0, 10), turn('y', 12, 20)];
const lines = (d: SplitDraft) => d.sections[0].entries.map((e) => `${e.speakerId}|${e.diar ?? ''}|${e.text}`);

describe('channel rules', () => {
  const turns = [turn('A', 0, 10, 'mic'), turn('B', 5, 20, 'sys'), turn('C', 30, 40, 'mono')];
  it.each([
    ['the turn channel overlapping most', entry(1, 'x', 6, 't', { src: 'refine' }), { start: 6, end: 19 }, 'sys'],
    ['its own side over turns of the other side', entry(1, 'x', 6, 't', { src: 'mic' }), { start: 12, end: 19 }, 'mic'],
    ['mono when no turn, side or label decides', entry(1, 'x', 50, 't', { src: 'refine' }), { start: 50, end: 52 }, 'mono'],
    ['the channel of its label', entry(1, 'x', 50, 't', { src: 'refine', diar: 'B' }), { start: 50, end: 52 }, 'sys'],
  ])('gives a line %s', (_name, e, span, expected) => {
    expect(entryChannelAgainst(e, span, turns)).toBe(expected);
  });

  it('plays a line on its own side, else on the side of its label', () => {
    expect(playbackChannel(entry(1, 'x', 0, 't', { ch: 'mic' }), { start: 0, end: 1 }, turns)).toBe('mic');
    expect(playbackChannel(entry(1, 'x', 6, 't', { src: 'refine', diar: 'B' }), { start: 6, end: 8 }, turns)).toBe('sys');
    expect(playbackChannel(entry(1, 'x', 50, 't', { src: 'mic', diar: 'Z' }), { start: 50, end: 51 }, turns)).toBe('mic');
  });

  it('splits a voice on its own channel, else on that of its turns, else by mode', () => {
    const d = draft();
    expect(splitChannel({ ...voice4, channel: 'mic' }, d.voices, d.turns, 'call')).toBe('sys');
    expect(splitChannel({ id: 'diar-z', name: 'Z', seed: 1, auto: true }, d.voices, d.turns, 'call')).toBe('sys');
    expect(splitChannel({ id: 'diar-z', name: 'Z', seed: 1, auto: true }, d.voices, d.turns, 'room')).toBe('mono');
  });

  it('cuts the stretches where a voice speaks alone into recording spans', () => {
    const d = draft();
    const doc = { sections: d.sections, segments: d.segments, elapsed: 40, audio: ['s0'], audioRanges: { s0: [{ from: 0, to: 4 }, { from: 8, to: 20 }] } };
    const turns = [...d.turns, turn('C', 15, 15.05), turn('C', 18, 19.95)];
    expect(cleanStretches(doc, voice4.id, d.voices, turns)).toEqual([
      { sectionId: 's0', audioStart: 0, audioEnd: 4, meetingStart: 0 },
      { sectionId: 's0', audioStart: 4, audioEnd: 6, meetingStart: 8 },
      { sectionId: 's0', audioStart: 8, audioEnd: 11, meetingStart: 12 },
      { sectionId: 's0', audioStart: 11.05, audioEnd: 14, meetingStart: 15.05 },
    ]);
  });
});

describe('splitting a voice', () => {
  it('gives an automatic voice lettered children and moves its lines along the new turns', () => {
    const out = applySplit(draft(), voice4.id, job, ctx) as SplitDraft;
    expect(out.speakers).toEqual([
      you,
      { id: 'diar-m-b-1', name: 'Voice 4a', seed: 40, auto: true, channel: 'sys' },
      { id: 'diar-m-b-2', name: 'Voice 4b', seed: 43, auto: true, channel: 'sys' },
    ]);
    expect(lines(out)).toEqual(['diar-m-b-1|B1|one two three', 'you|A|mine', 'diar-m-b-2|B2|four five six', 'diar-m-b-2|B2|typed by them']);
    expect(out.sections[0].entries[0]).toMatchObject({ src: 'refine', ch: 'sys', words: [{ w: 'one', t: 0.5 }, { w: 'two', t: 1 }, { w: 'three', t: 1.5 }] });
    expect(out.turns).toEqual([turn('B1', 0, 10), turn('A', 0, 20, 'mic'), turn('B2', 12, 20)]);
    expect(out.voices).toEqual({ you: ['A'], 'diar-m-b-1': ['B1'], 'diar-m-b-2': ['B2'] });
    expect(out.undoHistory).toEqual([{ parentVoiceId: voice4.id, childVoiceIds: ['diar-m-b-1', 'diar-m-b-2'], splitTurns: job }]);
    expect(out.base?.speakers).toEqual([you, voice4]);

    const again = applySplit(out, 'diar-m-b-1', [turn('p', 0, 1.4), turn('q', 1.4, 10)], ctx) as SplitDraft;
    expect(again.speakers.map((s) => `${s.id}=${s.name}`)).toEqual(['you=Me', 'diar-m-b-1-a=Voice 4a1', 'diar-m-b-1-b=Voice 4a2', 'diar-m-b-2=Voice 4b']);
    expect(again.voices['diar-m-b-1-a']).toEqual(['B1a']);
    expect(lines(again)[0]).toBe('diar-m-b-1-a|B1a|one two');
    expect(lines(again)[1]).toBe('diar-m-b-1-b|B1b|three');
  });

  it('keeps a named voice, numbers its children and suggests it for the one that speaks most', () => {
    const ben: Speaker = { id: 'voice-1', name: 'Ben', seed: 34, channel: 'sys' };
    const out = applySplit(draft(ben), ben.id, [turn('x', 0, 10), turn('y', 12, 14)], ctx) as SplitDraft;
    expect(out.speakers.map((s) => `${s.id}=${s.name}${s.auto ? '*' : ''}`)).toEqual(['you=Me', 'voice-1=Ben', 'diar-b1=Ben (1)*', 'diar-b2=Ben (2)*']);
    expect(out.suggestions).toEqual({ 'diar-b1': { speakerId: 'voice-1', name: 'Ben' } });
    expect(out.voices['voice-1']).toBeUndefined();
  });

  it.each([
    ['the job found one voice', voice4.id, [turn('x', 0, 10), turn('x', 12, 20)]],
    ['the voice is gone', 'diar-zzz', job],
    ['the turns are on a side the voice does not speak', voice4.id, [turn('x', 0, 10, 'mic'), turn('y', 12, 20, 'mic')]],
  ])('splits nothing when %s', (_name, id, turns) => {
    expect(applySplit(draft(), id, turns, ctx)).toBeNull();
  });

  it('keeps a voice that still speaks on another side and moves its channel there', () => {
    const d = draft();
    d.turns.push(turn('B', 30, 35, 'mic'));
    const out = applySplit(d, voice4.id, job, ctx) as SplitDraft;
    expect(out.speakers.find((s) => s.id === voice4.id)).toEqual({ ...voice4, channel: 'mic' });
    expect(out.voices[voice4.id]).toEqual(['B']);
  });

  it('picks child labels no known label starts with', () => {
    const d = draft();
    d.turns.push(turn('B1x', 40, 41));
    const out = applySplit(d, voice4.id, job, ctx) as SplitDraft;
    expect(Object.values(out.voices).flat().filter((l) => l.startsWith('B'))).toEqual(['B2', 'B3']);
  });

  it.each([
    // The label of a voice without labels ends with a letter; its name decides the suffixes.
    { name: 'Voice 4', labels: ['m:diar-m-ba', 'm:diar-m-bb'], ids: ['diar-m-b-a', 'diar-m-b-b'] },
    { name: 'Voice D', labels: ['m:diar-m-b1', 'm:diar-m-b2'], ids: ['diar-m-b-1', 'diar-m-b-2'] },
  ])('continues the name of a voice without labels: $name', ({ name, labels, ids }) => {
    const d = draft({ ...voice4, name, id: 'diar-m-b' });
    d.voices = { you: ['A'] };
    d.turns = d.turns.map((t) => (t.voice === 'B' ? { ...t, voice: 'm:diar-m-b' } : t));
    const out = applySplit(d, voice4.id, job, ctx) as SplitDraft;
    expect(out.speakers.slice(1).map((s) => s.id)).toEqual(ids);
    expect(out.turns.filter((t) => t.voice.startsWith('m:')).map((t) => t.voice)).toEqual(labels);
  });
});

describe('undoing splits', () => {
  it('undoes a split together with the later splits of its children', () => {
    const first = applySplit(draft(), voice4.id, job, ctx) as SplitDraft;
    const second = applySplit(first, 'diar-m-b-1', [turn('p', 0, 1.4), turn('q', 1.4, 10)], ctx) as SplitDraft;
    const undone = undoSplit(second, 'diar-m-b-2', ctx);
    expect(undone?.draft.speakers).toEqual([you, voice4]);
    expect(undone?.draft.undoHistory).toBeUndefined();
    expect(new Set(undone?.cleared)).toEqual(new Set(['diar-m-b-1', 'diar-m-b-2', 'diar-m-b-1-a', 'diar-m-b-1-b']));
    expect(lines(undone!.draft)).toEqual(lines(draft()));
  });

  it('undoes only the later split of a child and replays the earlier one', () => {
    const first = applySplit(draft(), voice4.id, job, ctx) as SplitDraft;
    const second = applySplit(first, 'diar-m-b-1', [turn('p', 0, 1.4), turn('q', 1.4, 10)], ctx) as SplitDraft;
    const undone = undoSplit(second, 'diar-m-b-1-b', ctx);
    expect(undone?.draft.speakers.map((s) => s.id)).toEqual(['you', 'diar-m-b-1', 'diar-m-b-2']);
    expect(undone?.cleared.sort()).toEqual(['diar-m-b-1-a', 'diar-m-b-1-b']);
    expect(undone?.renamed).toEqual({});
    expect(remapVoiceState({ 'diar-m-b-1-a': 'Ann', 'diar-m-b-2': 'Bo' }, undone!)).toEqual({ 'diar-m-b-2': 'Bo' });
  });

  it('undoes nothing for a voice no split made', () => {
    expect(undoSplit(draft(), voice4.id, ctx)).toBeNull();
    expect(remapVoiceState({ a: 1, b: 2 }, { renamed: { a: 'c' }, cleared: ['b'] })).toEqual({ c: 1 });
  });

  // The panel keeps its choices per voice, and a person's id is the voice id: any text.
  it.each(['constructor', '__proto__', 'toString'])('keeps the panel state of the voice %s through an undo', (id) => {
    const state = JSON.parse(`{${JSON.stringify(id)}:"Ann","diar-m-b-2":"Bo"}`) as Record<string, string>;
    const out = remapVoiceState(state, { renamed: {}, cleared: [] });
    expect(Object.entries(out)).toEqual([
      [id, 'Ann'],
      ['diar-m-b-2', 'Bo'],
    ]);
  });
});

describe('split request of the voices panel', () => {
  const doc = { id: 'sess', audio: ['s0'], audioRanges: { s0: [{ from: 0, to: 20 }] }, elapsed: 20 };
  const fakeJob = (status: Partial<JobStatus> | null | Error) => {
    const calls: unknown[] = [];
    const start = (req: unknown): VoiceJob => {
      calls.push(req);
      return {
        result: status instanceof Error ? Promise.reject(status) : Promise.resolve(status === null ? null : readJobStatus(status)),
        cancel: () => undefined,
      };
    };
    return { start, calls };
  };

  it('sends the clean stretches and takes the split', async () => {
    const f = fakeJob({ state: 'done', turns: job, voices: 2 });
    const { outcome } = requestSplit(draft(), voice4.id, doc, 'call', f.start, ctx);
    const r = await outcome;
    expect(f.calls).toEqual([
      {
        sessionId: 'sess',
        steps: ['split'],
        channel: 'sys',
        spans: [
          { sectionId: 's0', audioStart: 0, audioEnd: 10, meetingStart: 0 },
          { sectionId: 's0', audioStart: 12, audioEnd: 20, meetingStart: 12 },
        ],
      },
    ]);
    expect(r.status).toBe('split');
  });

  it.each([
    ['one voice', { state: 'done', turns: [turn('x', 0, 10)], voices: 1 }, { status: 'note', message: 'The Ossler could not split this voice. In the transcript, select the name of a line that another person said.' }],
    ['a failed job', { state: 'failed', speakers: { status: 'failed', error: 'parlsift ran out of memory.' } }, { status: 'note', message: 'parlsift ran out of memory.' }],
    ['a failed job without reason', { state: 'failed' }, { status: 'note', message: 'The Ossler could not split this voice. Try again.' }],
    ['a job that could not start', new Error('The Ossler could not start this task. Try again.'), { status: 'note', message: 'The Ossler could not start this task. Try again.' }],
    ['a cancelled job', null, { status: 'cancelled' }],
  ])('ends %s with a note', async (_name, status, expected) => {
    const f = fakeJob(status as never);
    expect(await requestSplit(draft(), voice4.id, doc, 'call', f.start, ctx).outcome).toEqual(expected);
  });

  it('sends nothing for a voice without turns', async () => {
    const f = fakeJob(null);
    const d = draft();
    d.turns = d.turns.filter((t) => t.voice !== 'B');
    const r = await requestSplit(d, voice4.id, doc, 'call', f.start, ctx).outcome;
    expect(r).toMatchObject({ status: 'note' });
    expect(f.calls).toEqual([]);
  });
});
