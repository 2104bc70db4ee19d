import { describe, expect, it } from 'vitest';
import type { Segment, Speaker, Turn } from '../doc/types';
import { IdCounter } from '../ids';
import { entry, section } from '../testing/fixtures';
import { type MergeDoc, mergeRefineResult } from './merge';
import { readJobStatus } from './job';
import { emptyRecord, type RecordWord, type RefineRecord, readRefineRecord, turnsInUse, usableWords, writeRefineRecord } from './record';
import { applyWordsResult } from './results';

const you: Speaker = { id: 'you', name: 'Me', seed: 31 };
const anna: Speaker = { id: 'sp-1', name: 'Anna', seed: 34 };

function say(text: string, from: number, channel: RecordWord['channel'], sectionId = 's0'): RecordWord[] {
  return text.split(' ').map((word, i) => ({ word, start: from + i * 0.4, end: from + i * 0.4 + 0.3, sectionId, channel }));
}
const turn = (voice: string, start: number, end: number, channel: Turn['channel']): Turn => ({ voice, start, end, channel });
const seg = (speakerId: string, from: number, to: number, tapped = true, sectionId = 's0'): Segment => ({ from, to, sectionId, speakerId, tapped });

function baseDoc(over: Partial<MergeDoc> = {}): MergeDoc {
  return {
    id: 'x',
    mode: 'call',
    elapsed: 40,
    speakers: [you, anna],
    sections: [section('s0', 'A', [entry(1, 'you', 0, 'old mic line'), entry(2, 'sp-1', 10, 'old system line', { src: 'sys' })])],
    segments: [seg('you', 0, 20, false)],
    audio: ['s0'],
    audioRanges: { s0: [{ from: 0, to: 20 }] },
    ...over,
  };
}

function baseRecord(over: Partial<RefineRecord> = {}): RefineRecord {
  return {
    ...emptyRecord(),
    words: { status: 'done' },
    speakers: { status: 'done' },
    sectionWords: { s0: [...say('hello there my friend', 0, 'mic'), ...say('good to see you', 10, 'sys')] },
    sectionAudioKey: { s0: '0.00-20.00' },
    turns: [turn('A', 0, 5, 'mic'), turn('B', 10, 15, 'sys'), turn('C', 16, 18, 'sys')],
    turnsId: 't1',
    turnsAudioKey: 's0:0.00-20.00',
    results: 'r1',
    sectionLayout: { s0: 'stereo' },
    ...over,
  };
}

function run(doc: MergeDoc, record: RefineRecord) {
  const ids = new IdCounter();
  ids.raise(100);
  return mergeRefineResult(doc, record, { nextId: () => ids.next(), onMeasures: () => undefined });
}
const lines = (r: ReturnType<typeof run>) => r.sections.flatMap((s) => s.entries.map((e) => `${e.speakerId}|${e.ch ?? ''}|${e.diar ?? ''}|${e.text}`));

describe('mergeRefineResult', () => {
  it('makes the microphone voice with the most speech "you" and never maps system voices to "you"', () => {
    const r = run(baseDoc(), baseRecord());
    expect(lines(r)).toEqual(['you|mic|A|hello there my friend', 'diar-m-b|sys|B|good to see you']);
    expect(r.speakers.map((s) => `${s.id}=${s.name}${s.auto ? '*' : ''}:${s.channel ?? ''}`)).toEqual(['you=Me:', 'sp-1=Anna:', 'diar-m-b=Voice 1*:sys']);
    expect(r.refinement).toMatchObject({ results: 'r1', turnsFrom: 't1', voices: { you: ['A'], 'diar-m-b': ['B'] } });
    expect(r.rebuilt).toEqual(['s0']);
    expect(r.sections[0].entries.map((e) => e.id)).toEqual([101, 102]);
  });

  it('maps a voice to the person tapped during its lines', () => {
    const r = run(baseDoc({ segments: [seg('you', 0, 9, true), seg('sp-1', 9, 20, true)] }), baseRecord());
    expect(lines(r)).toEqual(['you|mic|A|hello there my friend', 'sp-1|sys|B|good to see you']);
  });

  it('keeps an edited line and drops new words inside its span on the same channel', () => {
    const doc = baseDoc({
      sections: [section('s0', 'A', [entry(1, 'you', 0.7, 'my fixed words', { edited: true, ch: 'mic', words: [{ w: 'my', t: 0.7 }, { w: 'fixed', t: 0.9 }, { w: 'words', t: 1.0 }] })])],
    });
    const r = run(doc, baseRecord());
    expect(lines(r)).toEqual(['you|mic|A|hello there friend', 'you|mic||my fixed words', 'diar-m-b|sys|B|good to see you']);
  });

  it('drops microphone words that repeat system words shortly after', () => {
    const record = baseRecord({
      sectionWords: { s0: [...say('can you hear', 10.5, 'mic'), ...say('hi there can you hear me', 9.7, 'sys')] },
      turns: [turn('B', 9, 15, 'sys'), turn('A', 9, 15, 'mic')],
    });
    const r = run(baseDoc(), record);
    expect(lines(r).filter((l) => l.includes('|mic|'))).toEqual([]);
    expect(lines(r)).toEqual(['diar-m-b|sys|B|hi there can you hear me']);
  });

  it('without turns rebuilds only sections with usable words and keeps the others with their voices', () => {
    const voice: Speaker = { id: 'diar-q', name: 'Voice 9', seed: 50, auto: true };
    const doc = baseDoc({
      speakers: [you, anna, voice],
      audio: ['s0', 's1'],
      audioRanges: { s0: [{ from: 0, to: 20 }], s1: [{ from: 20, to: 30 }] },
      sections: [
        section('s0', 'A', [entry(1, 'diar-q', 0, 'old', { src: 'mic', diar: 'q' })]),
        section('s1', 'B', [entry(2, 'diar-q', 21, 'stays', { src: 'sys', diar: 'q' })]),
      ],
      refinement: { results: 'r0', turns: [], turnsFrom: '', voices: { 'diar-q': ['q'] } },
    });
    const record = baseRecord({ turns: [], turnsAudioKey: undefined, turnsId: undefined, sectionWords: { s0: say('new words', 0, 'mic') } });
    const r = run(doc, record);
    expect(r.rebuilt).toEqual(['s0']);
    expect(lines(r)).toEqual(['you|mic||new words', 'diar-q||q|stays']);
    expect(r.speakers.map((s) => s.id)).toEqual(['you', 'sp-1', 'diar-q']);
    expect(r.refinement.voices).toEqual({ 'diar-q': ['q'] });
  });

  it('gives a named speaker with a turn id a stable voice id first', () => {
    const named: Speaker = { id: 'diar-b', name: 'Bea', seed: 44 };
    const doc = baseDoc({
      speakers: [you, named],
      sections: [section('s0', 'A', [entry(1, 'diar-b', 10, 'typed by me', { diar: 'B', edited: true })])],
      segments: [seg('diar-b', 9, 20, true)],
    });
    const r = run(doc, baseRecord());
    expect(r.speakers.slice(0, 2).map((s) => s.id)).toEqual(['you', 'voice-1']);
    expect(r.sections[0].entries.find((e) => e.text === 'typed by me')?.speakerId).toBe('voice-1');
    expect(r.segments[0].speakerId).toBe('voice-1');
  });

  it('suggests the person whose kept lines cover a voice, and lists summaries that predate the lines', () => {
    const doc = baseDoc({
      sections: [
        section('s0', 'A', [entry(1, 'sp-1', 16, 'note by anna during C', { edited: true, ch: 'sys', diar: 'old' })], {
          summary: { text: 'old', actions: [] },
        }),
      ],
    });
    const r = run(doc, baseRecord());
    const c = r.speakers.find((s) => s.id === 'diar-m-c');
    expect(c?.name).toBe('Voice 2');
    expect(r.suggestions).toEqual({ 'diar-m-c': { speakerId: 'sp-1', name: 'Anna' } });
    expect(r.refinement.oldSummaries).toEqual(['s0']);
  });

  it('ignores words and turns made for another recording', () => {
    const doc = baseDoc({ audioRanges: { s0: [{ from: 0, to: 25 }] } });
    const r = run(doc, baseRecord());
    expect(r.rebuilt).toEqual([]);
    expect(lines(r)).toEqual(['you|||old mic line', 'sp-1|||old system line']);
  });
});

describe('refine record', () => {
  it('normalises what it reads and writes "running" as "pending"', () => {
    const text = JSON.stringify({
      version: 7,
      words: { status: 'running', pluginId: 'w', error: 5 },
      speakers: 'odd',
      sectionWords: { s0: [{ word: 'a', start: 0, end: 1, sectionId: 'zz', channel: 'left' }, { word: 'b', start: 'x', end: 1 }], s1: 'no' },
      turns: [{ voice: 'A', start: 0, end: 1, channel: 'sys' }, { voice: 3, start: 0, end: 1 }],
      sectionAudioKey: { s0: 'k', s1: 4 },
      sectionLayout: { s0: 'stereo', s1: 'quad' },
      voices: 2,
      results: 'r',
    });
    const r = readRefineRecord(text);
    expect(r).toEqual({
      version: 1,
      words: { status: 'pending', pluginId: 'w' },
      speakers: { status: 'pending' },
      sectionWords: { s0: [{ word: 'a', start: 0, end: 1, sectionId: 's0', channel: 'mono' }] },
      sectionAudioKey: { s0: 'k' },
      sectionErrors: {},
      turns: [{ voice: 'A', start: 0, end: 1, channel: 'sys' }],
      results: 'r',
      voices: 2,
      sectionLayout: { s0: 'stereo' },
    });
    expect(JSON.parse(writeRefineRecord({ ...emptyRecord(), words: { status: 'running' } })).words).toEqual({ status: 'pending' });
    expect([readRefineRecord('[1]'), readRefineRecord('nope'), readRefineRecord(null)]).toEqual([null, null, null]);
  });

  it.each([
    ['matching key', {}, 's0', '0.00-20.00', true],
    ['another key', {}, 's0', '0.00-21.00', false],
    ['a section error', { sectionErrors: { s0: 'failed' } }, 's0', '0.00-20.00', false],
    ['stereo layout with mono words', { sectionWords: { s0: say('a b', 0, 'mono') } }, 's0', '0.00-20.00', false],
  ])('words with %s usable: %s', (_n, over, id, key, want) => {
    expect(usableWords(baseRecord(over as Partial<RefineRecord>), id, key) !== null).toBe(want);
  });

  // A meeting's room names its sections: an id that every object answers to gets its words
  // from the program's answer, keeps them in the stored record and finds them there again.
  it.each(['constructor', 'toString', '__proto__', 'valueOf'])('the words of a section with the id %s are taken and used', (id) => {
    const words = say('we ship friday', 0, 'mic', id);
    const status = readJobStatus(JSON.parse(`{"state":"done","sectionWords":{${JSON.stringify(id)}:${JSON.stringify(words)}},"sectionErrors":{}}`));
    const ids = { next: () => 'r1' };
    const taken = applyWordsResult(emptyRecord(), [{ sectionId: id, ranges: [{ from: 0, to: 20 }], audioKey: '0.00-20.00' }], status, null, ids);
    const read = readRefineRecord(writeRefineRecord(taken));
    expect(read && usableWords(read, id, '0.00-20.00')).toEqual(words);
    expect(read && Object.hasOwn(read.sectionErrors, id)).toBe(false);
  });

  it.each([
    ['fresh turns', {}, {}, 3],
    ['turns of another recording', { turnsAudioKey: 's0:0.00-19.00' }, {}, 0],
    ['stereo layout with only mono turns', { turns: [turn('A', 0, 1, 'mono')] }, {}, 0],
    ['the document edited these turns', {}, { refinement: { results: '', turns: [turn('Z', 0, 1, 'mic')], turnsFrom: 't1', voices: {} } }, 1],
  ])('%s: %i turns in use', (_n, over, docOver, count) => {
    expect(turnsInUse(baseRecord(over as Partial<RefineRecord>), baseDoc(docOver as Partial<MergeDoc>))).toHaveLength(count);
  });
});
