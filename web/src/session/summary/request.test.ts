import { describe, expect, it } from 'vitest';
import type { SessionDoc } from '../doc/types';
import { doc, entry, section } from '../testing/fixtures';
import { applySummaryAnswer, sectionEndWork, sectionFingerprint, sectionNames, summaryRequest, summaryState, waitingSummaries } from './request';

const base = (over: Partial<SessionDoc> = {}) =>
  doc({
    speakers: [
      { id: 'you', name: 'Me', seed: 31 },
      { id: 'sp-1', name: 'Anna', seed: 34 },
    ],
    sections: [
      section('s0', 'Status', [
        entry(1, 'you', 0, 'Agenda', { src: 'seed' }),
        entry(2, 'sp-1', 65, 'We ship Friday.'),
        entry(3, 'gone', 3600, 'Who was that?'),
        entry(4, '', 3725, 'Applause', { src: 'room' }),
      ], { prompt: 'Where are we?' }),
      section('s1', 'Seeds only', [entry(5, 'you', 0, 'Notes', { src: 'seed' })]),
    ],
    ...over,
  });

describe('summary request of a section', () => {
  it('sends every line but the seed lines, with speaker names and clock times', () => {
    expect(summaryRequest(base(), 's0', 'Room')).toEqual({
      title: 'Status',
      prompt: 'Where are we?',
      lines: [
        { speaker: 'Anna', text: 'We ship Friday.', t: '1:05' },
        { speaker: '?', text: 'Who was that?', t: '1:00:00' },
        { speaker: 'Room', text: 'Applause', t: '1:02:05' },
      ],
    });
    expect(summaryRequest(base(), 's1', 'Room')).toEqual({ title: 'Seeds only', lines: [] });
    expect(summaryRequest(base(), 'nope', 'Room')).toBeNull();
  });

  it('names the speakers of a section without the room fallback', () => {
    expect(sectionNames(base(), 's0')).toEqual(['?', 'Anna']);
  });
});

describe('storing an answer', () => {
  const answer = { text: 'Shipping Friday.', actions: [{ text: 'Tell sales', done: false }], engine: 'plain' };

  it('stores the answer with the names when the section did not change', () => {
    const d = base({ refinement: { results: '', turns: [], turnsFrom: '', voices: {}, oldSummaries: ['s0'] } });
    const out = applySummaryAnswer(d, 's0', sectionFingerprint(d, 's0') as string, answer);
    expect(out?.sections[0].summary).toEqual({ ...answer, names: ['?', 'Anna'] });
    expect(out?.refinement).not.toHaveProperty('oldSummaries');
  });

  it.each([
    ['a line was edited', (d: SessionDoc) => (d.sections[0].entries[1].text = 'We ship Monday.')],
    ['a line was added', (d: SessionDoc) => d.sections[0].entries.push(entry(9, 'you', 70, 'Agreed.'))],
    ['a speaker was renamed', (d: SessionDoc) => (d.speakers[1].name = 'Anne')],
    ['the summary was written meanwhile', (d: SessionDoc) => (d.sections[0].summary = { text: 'Other.', actions: [] })],
    ['an action was checked', (d: SessionDoc) => (d.sections[0].summary = { text: 'S', actions: [{ text: 'a', done: true }] })],
    ['the section was deleted', (d: SessionDoc) => d.sections.splice(0, 1)],
  ])('drops the answer when %s', (_name, change) => {
    const before = base({ sections: base().sections.map((s, i) => (i === 0 ? { ...s, summary: { text: 'S', actions: [{ text: 'a', done: false }] } } : s)) });
    const fingerprint = sectionFingerprint(before, 's0') as string;
    const after = structuredClone(before);
    change(after);
    expect(applySummaryAnswer(after, 's0', fingerprint, answer)).toBeNull();
  });

  it('keeps the answer when only another section changed', () => {
    const d = base();
    const fingerprint = sectionFingerprint(d, 's0') as string;
    const after = structuredClone(d);
    after.sections[1].entries[0].text = 'Changed notes';
    expect(applySummaryAnswer(after, 's0', fingerprint, answer)?.sections[0].summary).toEqual({ ...answer, names: ['?', 'Anna'] });
  });
});

describe('summary state of a section', () => {
  const withSummary = (summary: object, over: Partial<SessionDoc> = {}) =>
    base({ sections: base().sections.map((s, i) => (i === 0 ? { ...s, summary: { actions: [], ...summary } as never } : s)), ...over });
  const improved = (ids: string[]) => ({ refinement: { results: '', turns: [], turnsFrom: '', voices: {}, oldSummaries: ids } });

  it.each([
    ['no summary', base(), null],
    ['a current one', withSummary({ text: 'S', names: ['?', 'Anna'] }), null],
    ['one written before a rename', withSummary({ text: 'S', names: ['?', 'Anne'] }), 'names'],
    ['one without names', withSummary({ text: 'S' }), null],
    ['one that predates the improvement', withSummary({ text: 'S', names: ['?', 'Anna'] }, improved(['s0'])), 'stale'],
    ['an edited one that predates it', withSummary({ text: 'S', edited: true }, improved(['s0'])), 'kept'],
    ['a checked one that predates it', withSummary({ text: 'S', actions: [{ text: 'a', done: true }] }, improved(['s0'])), 'kept'],
  ])('rates %s', (_name, d, expected) => {
    expect(summaryState(d, 's0')).toBe(expected);
  });

  it('waits for names while an automatic voice with lines is unnamed, then for writing', () => {
    const voice = { id: 'diar-m-a', name: 'Voice 1', seed: 37, auto: true as const };
    const d = base({
      speakers: [...base().speakers, voice],
      refinement: { results: '', turns: [], turnsFrom: '', voices: { 'diar-m-a': ['A'] } },
    });
    d.sections[0].entries.push(entry(6, 'diar-m-a', 80, 'Hi.', { src: 'refine', diar: 'A' }));
    expect(waitingSummaries(d, true)).toEqual({ sections: ['s0'], stage: 'names' });
    expect(waitingSummaries(d, false)).toEqual({ sections: [], stage: null });
    const named = { ...d, speakers: d.speakers.map((s) => (s.id === voice.id ? { id: 'voice-1', name: 'Ben', seed: 37 } : s)) };
    named.sections = d.sections.map((s) => ({ ...s, entries: s.entries.map((e) => (e.speakerId === voice.id ? { ...e, speakerId: 'voice-1' } : e)) }));
    expect(waitingSummaries(named, true)).toEqual({ sections: ['s0'], stage: 'write' });
    expect(waitingSummaries(base(), true)).toEqual({ sections: [], stage: null });
    // Not improved: only summaries written before new lines (a new transcription, an edit) are listed.
    const edited = withSummary({ text: 'S' }, { refinement: { results: '', turns: [], turnsFrom: '', voices: {}, oldSummaries: ['s0'] } });
    expect(summaryState(edited, 's0')).toBe('stale');
    expect(waitingSummaries(edited, true)).toEqual({ sections: [], stage: null });
  });

  it('decides the work at the end of a live section', () => {
    const d = base();
    const live = { live: true, attached: false, midMeetingWords: true, recorder: true };
    expect(sectionEndWork(d.sections[0], live)).toEqual({ words: true, summary: true });
    expect(sectionEndWork(d.sections[1], { ...live, attached: true })).toEqual({ words: false, summary: false });
    expect(sectionEndWork({ ...d.sections[0], summary: { text: '', actions: [] } }, { ...live, midMeetingWords: false })).toEqual({ words: false, summary: false });
  });
});
