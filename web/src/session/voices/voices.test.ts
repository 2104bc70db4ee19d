import { describe, expect, it } from 'vitest';
import type { Segment, Speaker } from '../doc/types';
import { entry, section } from '../testing/fixtures';
import { applyVoicesPanel, mergeSpeakers, nameSpeaker, removeAutomaticVoices, renameVoice } from './edits';
import { mergeIntervals, mergedLength, subtract } from './intervals';
import { applyOwner, isYouWord, ownerIdentity, samePerson } from './owner';
import {
  fewerVoicesThanPeople,
  labelsToSpeakers,
  playbackOutput,
  resolveTypedName,
  sessionVoices,
  voicesFromEntries,
  type VoiceDraft,
} from './speakers';

const you: Speaker = { id: 'you', name: 'You', seed: 31 };
const anna: Speaker = { id: 'sp-1', name: 'Anna', seed: 34 };
const v1: Speaker = { id: 'diar-a', name: 'Voice 1', seed: 37, auto: true };
const v2: Speaker = { id: 'diar-b', name: 'Voice 2', seed: 40, auto: true };
const seg = (speakerId: string, from = 0, to: number | null = 10): Segment => ({ from, to, sectionId: 's0', speakerId, tapped: true });

function draft(over: Partial<VoiceDraft> = {}): VoiceDraft {
  return {
    speakers: [you, anna, v1, v2],
    sections: [
      section('s0', 'A', [
        entry(1, 'you', 0, 'hi', { diar: 'm' }),
        entry(2, 'diar-a', 2, 'one', { diar: 'a' }),
        entry(3, 'diar-b', 4, 'two', { diar: 'b' }),
        entry(4, 'sp-1', 6, 'three'),
      ]),
    ],
    segments: [seg('diar-a', 2, 4), seg('sp-1', 6, 8)],
    voices: { you: ['m'], 'diar-a': ['a'], 'diar-b': ['b'] },
    ...over,
  };
}
const owners = (d: VoiceDraft | null | undefined) => d?.sections[0].entries.map((e) => `${e.id}:${e.speakerId}`);
const ids = (d: VoiceDraft | null | undefined) => d?.speakers.map((s) => `${s.id}=${s.name}${s.auto ? '*' : ''}`);

describe('naming and merging', () => {
  it('names an automatic voice with an existing name in other case by merging it', () => {
    const r = nameSpeaker(draft(), 'diar-a', 'ANNA');
    expect(r?.id).toBe('sp-1');
    expect(r?.voicesNamed).toBe(true);
    expect(owners(r?.draft)).toEqual(['1:you', '2:sp-1', '3:diar-b', '4:sp-1']);
    expect(r?.draft.voices['sp-1']).toEqual(['a']);
    expect(r?.draft.segments[0].speakerId).toBe('sp-1');
  });

  it('renames "you" to a name another speaker has and keeps both', () => {
    const r = nameSpeaker(draft(), 'you', 'anna');
    expect(ids(r?.draft)).toEqual(['you=anna', 'sp-1=Anna', 'diar-a=Voice 1*', 'diar-b=Voice 2*']);
    expect(r?.voicesNamed).toBe(false);
  });

  it('gives a named automatic voice a stable voice id', () => {
    const r = nameSpeaker(draft(), 'diar-b', 'Carla');
    expect(r?.id).toBe('voice-1');
    expect(ids(r?.draft)).toEqual(['you=You', 'sp-1=Anna', 'diar-a=Voice 1*', 'voice-1=Carla']);
    expect(owners(r?.draft)).toEqual(['1:you', '2:diar-a', '3:voice-1', '4:sp-1']);
    expect(r?.draft.voices['voice-1']).toEqual(['b']);
  });

  it.each([
    ['itself', 'sp-1', 'sp-1'],
    ['you', 'you', 'sp-1'],
    ['an unknown speaker', 'nope', 'sp-1'],
  ])('refuses to merge %s', (_n, a, b) => {
    expect(mergeSpeakers(draft(), a, b)).toBeNull();
  });

  it('refuses an empty name and leaves plain people with their id', () => {
    expect(nameSpeaker(draft(), 'sp-1', '  ')).toBeNull();
    expect(ids(renameVoice(draft(), 'sp-1', 'Ann'))).toContain('sp-1=Ann');
  });
});

describe('applyVoicesPanel', () => {
  it('resolves two automatic voices assigned to each other to the one listed first', () => {
    const r = applyVoicesPanel(draft(), [
      { voiceId: 'diar-a', targetId: 'diar-b' },
      { voiceId: 'diar-b', targetId: 'diar-a' },
    ]);
    expect(ids(r)).toEqual(['you=You', 'sp-1=Anna', 'diar-a=Voice 1*']);
    expect(owners(r)).toEqual(['1:you', '2:diar-a', '3:diar-a', '4:sp-1']);
    expect(r.voices['diar-a']).toEqual(['a', 'b']);
  });

  it('creates one fresh person per typed name and follows chains through moved voices', () => {
    const r = applyVoicesPanel(draft(), [
      { voiceId: 'diar-a', name: 'Dora' },
      { voiceId: 'diar-b', name: ' dora ' },
    ]);
    expect(ids(r)).toEqual(['you=You', 'sp-1=Anna', 'voice-1=Dora']);
    expect(owners(r)).toEqual(['1:you', '2:voice-1', '3:voice-1', '4:sp-1']);
    expect(r.voices['voice-1']).toEqual(['a', 'b']);
    expect(r.segments[0].speakerId).toBe('voice-1');
  });

  it('moves only the labelled lines of a named voice and keeps the speaker with other lines', () => {
    const d = draft({ sections: [section('s0', 'A', [entry(1, 'you', 0, 'hi', { diar: 'm' }), entry(2, 'you', 1, 'typed')])] });
    const r = applyVoicesPanel(d, [{ voiceId: 'you', targetId: 'sp-1' }]);
    expect(owners(r)).toEqual(['1:sp-1', '2:you']);
    expect(ids(r)).toContain('you=You');
    expect(r.voices['sp-1']).toEqual(['m']);
  });

  it('skips a named person without labels', () => {
    expect(applyVoicesPanel(draft(), [{ voiceId: 'sp-1', targetId: 'you' }])).toEqual(draft());
  });
});

describe('removeAutomaticVoices', () => {
  it('gives their lines the segment speaker at the time, else the fallback, and trims the refinement', () => {
    const d = draft({ segments: [seg('sp-1', 1.97, 3), seg('diar-b', 4, 5)] });
    const r = removeAutomaticVoices(d, {
      results: 'r',
      turnsFrom: 't',
      turns: [
        { start: 0, end: 1, voice: 'm', channel: 'mono' },
        { start: 2, end: 5, voice: 'a', channel: 'mono' },
      ],
      voices: d.voices,
      suggestions: { 'diar-a': { speakerId: 'sp-1', name: 'Anna' } },
    });
    expect(owners(r?.draft)).toEqual(['1:you', '2:sp-1', '3:you', '4:sp-1']);
    expect(r?.draft.sections[0].entries.map((e) => e.diar)).toEqual(['m', undefined, undefined, undefined]);
    expect(r?.draft.segments.map((g) => g.speakerId)).toEqual(['sp-1', 'you']);
    expect(r?.refinement).toEqual({ results: 'r', turnsFrom: '', turns: [{ start: 0, end: 1, voice: 'm', channel: 'mono' }], voices: { you: ['m'] } });
    expect(removeAutomaticVoices(draft({ speakers: [you, anna] }), undefined)).toBeNull();
  });
});

describe('voices from lines', () => {
  it('maps labels to the speaker with the most line time, or to their own diar speaker', () => {
    const sections = [
      section('s0', 'A', [
        entry(1, 'sp-1', 0, 'a b c', { diar: 'x' }),
        entry(2, 'you', 1, 'long line of words here', { diar: 'x' }),
        entry(3, 'diar-y', 20, 'mine', { diar: 'y' }),
        entry(4, 'sp-1', 30, 'edited', { diar: 'y', edited: true }),
        entry(5, '', 40, 'nobody', { diar: 'z' }),
      ]),
    ];
    expect(voicesFromEntries(sections)).toEqual({ you: ['x'], 'diar-y': ['y'] });
  });

  it('maps labels greedily to tapped speakers and leaves untapped labels unmapped', () => {
    const tapped = (t: number) => (t < 10 ? 'sp-1' : t < 20 ? 'you' : null);
    const m = labelsToSpeakers(
      [
        { label: 'a', start: 0, end: 8 },
        { label: 'b', start: 8, end: 9 },
        { label: 'b', start: 12, end: 13 },
        { label: 'c', start: 25, end: 30 },
      ],
      tapped,
    );
    expect([...m]).toEqual([
      ['a', 'sp-1'],
      ['b', 'you'],
    ]);
  });

  it('lists voices with lines and counts the unnamed ones', () => {
    const r = sessionVoices(draft());
    expect(r.voices.map((v) => v.id)).toEqual(['you', 'diar-a', 'diar-b']);
    expect(r.unnamed).toBe(2);
  });

  // A meeting's room names its participants: an id that every object answers to is no voice.
  it.each(['constructor', 'hasOwnProperty', 'isPrototypeOf'])('does not take the participant %s for a voice', (id) => {
    const ana: Speaker = { id, name: 'Ana', seed: 43 };
    const r = sessionVoices(draft({ speakers: [you, ana, v1], sections: [section('s0', 'A', [entry(1, id, 0, 'hi', { diar: 'z' }), entry(2, 'diar-a', 2, 'one', { diar: 'a' })])] }));
    expect(r.voices.map((v) => v.id)).toEqual(['diar-a']);
  });

  it('reports fewer voices than listed people', () => {
    const speakers = [you, anna, { id: 'sp-2', name: 'Ben', seed: 1 }, { id: 'sp-3', name: 'Cem', seed: 2 }, v1];
    const sections = [section('s0', 'A', [entry(1, 'sp-1', 0, 'a', { diar: 'x' }), entry(2, 'diar-a', 1, 'b', { diar: 'y' })])];
    expect(fewerVoicesThanPeople(speakers, sections)).toEqual({ listed: 4, found: 2 });
    expect(fewerVoicesThanPeople([you, v1], sections)).toBeNull();
  });
});

describe('small helpers', () => {
  it.each([
    ['', null],
    [' anna ', null],
    ['ANNA', { speakerId: 'sp-1', name: 'Anna' }],
    [' Ben ', { speakerId: null, name: 'Ben' }],
  ])('typed name %j resolves to %o', (typed, want) => {
    const current = typed.trim() === 'anna' ? 'sp-1' : null;
    expect(resolveTypedName([you, anna], typed, current)).toEqual(want);
  });

  it.each([
    ['mic', 'call', 'mic'],
    ['mono', 'call', 'both'],
    [null, 'call', 'sys'],
    [null, 'room', 'both'],
  ] as const)('a line on %s in a %s plays on %s', (ch, mode, out) => {
    expect(playbackOutput(ch, mode)).toBe(out);
  });

  it('subtracts and merges intervals', () => {
    expect(subtract({ from: 0, to: 10 }, [{ from: 2, to: 3 }, { from: 9.96, to: 12 }])).toEqual([
      { from: 0, to: 2 },
      { from: 3, to: 9.96 },
    ]);
    expect(mergeIntervals([{ from: 5, to: 6 }, { from: 0, to: 1 }, { from: 1.0005, to: 2 }])).toEqual([
      { from: 0, to: 2 },
      { from: 5, to: 6 },
    ]);
    expect(mergedLength([{ from: 0, to: 2 }, { from: 1, to: 3 }])).toBe(3);
  });
});

describe('owner', () => {
  it.each([
    ['  Anna   Berg ', null, 'Anna Berg'],
    ['', { name: 'Bo', email: 'BO@X.ORG ' }, 'Bo'],
    ['', { name: 'bo@x.org', email: 'bo@x.org' }, ''],
    ['x'.repeat(90), null, 'x'.repeat(80)],
  ])('identity of %j and %o has the name %j', (stored, account, name) => {
    expect(ownerIdentity(stored, account).name).toBe(name);
  });

  it('knows the You word of every locale and compares people by e-mail, else folded name', () => {
    expect(['You', 'Du', 'Sie'].map(isYouWord)).toEqual([true, true, true]);
    expect(isYouWord('you')).toBe(false);
    expect(samePerson({ name: 'A', email: 'a@x' }, { name: 'B', email: 'a@x' })).toBe(true);
    expect(samePerson({ name: 'Ａnna  Berg', email: '' }, { name: 'anna berg', email: 'z@x' })).toBe(true);
    expect(samePerson({ name: '', email: '' }, { name: '', email: '' })).toBe(false);
  });

  const doc = (attached?: true) => ({
    speakers: [you, { id: 'sp-4', name: 'Anna Berg', seed: 40, channel: 'mic' as const }],
    sections: [section('s0', 'A', [entry(1, 'sp-4', 0, 'hello')])],
    segments: [seg('sp-4')],
    ...(attached ? { attached } : {}),
  });

  it('folds a participant with the owner name into "you" after pairing', () => {
    const r = applyOwner(doc(), ownerIdentity('', { name: 'Anna Berg', email: 'a@b' }), '', 'en');
    expect(r.speakers).toEqual([{ id: 'you', name: 'Anna Berg', seed: 31, channel: 'mic' }]);
    expect(r.sections[0].entries[0].speakerId).toBe('you');
    expect(r.segments[0].speakerId).toBe('you');
  });

  it('leaves participants alone in a session of an online meeting', () => {
    const r = applyOwner(doc(true), ownerIdentity('Anna Berg'), '', 'en');
    expect(r.speakers.map((s) => s.name)).toEqual(['Anna Berg', 'Anna Berg']);
  });

  it('renames "you" from the previous owner name and keeps a name the user chose', () => {
    const named = { ...doc(), speakers: [{ ...you, name: 'Old Me' }] };
    expect(applyOwner(named, ownerIdentity('New Me'), 'Old Me', 'en').speakers[0].name).toBe('New Me');
    expect(applyOwner(named, ownerIdentity('New Me'), 'Other', 'en').speakers[0].name).toBe('Old Me');
    expect(applyOwner({ ...doc(), speakers: [you] }, ownerIdentity(''), '', 'de').speakers[0].name).toBe('Du');
  });
});

describe('buildVoicesChange', () => {
  it('answers nothing for no change and drops suggestions of vanished speakers', async () => {
    const { buildVoicesChange } = await import('./panel');
    const d = draft();
    const doc = {
      sections: d.sections,
      segments: d.segments,
      speakers: d.speakers,
      refinement: {
        results: 'r',
        turns: [],
        turnsFrom: 't',
        voices: d.voices,
        suggestions: { 'diar-a': { speakerId: 'sp-1', name: 'Anna' }, 'diar-b': { speakerId: 'sp-1', name: 'Anna' } },
      },
    };
    expect(buildVoicesChange(doc, [])).toBeNull();
    const change = buildVoicesChange(doc, [{ voiceId: 'diar-a', targetId: 'sp-1' }]);
    expect(change?.voicesNamed).toBe(true);
    expect(change?.refinement.suggestions).toEqual({ 'diar-b': { speakerId: 'sp-1', name: 'Anna' } });
    expect(change?.refinement.voices['sp-1']).toEqual(['a']);
    expect(change?.speakers.map((s) => s.id)).toEqual(['you', 'sp-1', 'diar-b']);
  });
});

describe('buildVoicesChange without a stored refinement', () => {
  it('derives the voices from the lines and changes nothing without choices', async () => {
    const { buildVoicesChange } = await import('./panel');
    const d = draft();
    expect(buildVoicesChange({ sections: d.sections, segments: d.segments, speakers: d.speakers }, [])).toBeNull();
    const change = buildVoicesChange({ sections: d.sections, segments: d.segments, speakers: d.speakers }, [{ voiceId: 'diar-b', name: 'Bo' }]);
    expect(change?.refinement).toEqual({ results: '', turnsFrom: '', turns: [], voices: { you: ['m'], 'diar-a': ['a'], 'voice-1': ['b'] } });
  });
});
