import { describe, expect, it } from 'vitest';
import { renderNote } from '../note/render';
import { doc, entry, section } from '../testing/fixtures';
import { sessionFromVault } from './load';
import { fingerprint, parseSidecar, serializeSidecar } from './sidecar';
import type { Level } from './types';

const levels = (n: number): Level[] => Array.from({ length: n }, (_, i) => ({ t: i, v: 0.5, src: 'mic' }));

describe('serializeSidecar', () => {
  it('writes keys in order, leaves absent options out and never writes rev', () => {
    const text = serializeSidecar({ ...doc({ elapsed: 12.7, attached: undefined }), rev: 7, voicesNamed: undefined });
    expect(Object.keys(JSON.parse(text))).toEqual([
      'id', 'title', 'createdAt', 'updatedAt', 'phase', 'elapsed', 'mode', 'lang', 'speakers', 'sections', 'segments', 'activity', 'audio',
    ]);
    expect(JSON.parse(text).elapsed).toBe(12);
    expect(text).not.toMatch(/null|false|\s"|rev/);
  });

  it('keeps only the newest 8000 level points', () => {
    const stored = parseSidecar(serializeSidecar(doc({ activity: levels(12000) })));
    expect(stored?.activity).toHaveLength(8000);
    expect(stored?.activity[0].t).toBe(4000);
  });

  it('stores per-section formats only where they differ from the document format', () => {
    const same = doc({ audio: ['s0', 's1'], audioFormat: 'm4a', audioFormats: { s0: 'm4a', s1: 'm4a' } });
    expect(JSON.parse(serializeSidecar(same))).not.toHaveProperty('audioFormats');
    const mixed = { ...same, audioFormats: { s0: 'm4a', s1: 'wav', gone: 'wav' } as const };
    expect(JSON.parse(serializeSidecar(mixed)).audioFormats).toEqual({ s1: 'wav' });
    const read = parseSidecar(serializeSidecar({ ...mixed, sections: [section('s0', 'A'), section('s1', 'B')] }));
    expect(renderNote(read as never)).toContain('/s1.wav]]');
    expect(renderNote(read as never)).toContain('/s0.m4a]]');
  });

  it('writes half a character (a title or name from an online meeting) as the replacement character', () => {
    // The program's JSON reader refuses an escaped lone surrogate, so such a
    // sidecar would be read there as no record at all.
    const broken = doc({
      title: 'Weekly \ud83d',
      speakers: [{ id: 'sp-\udc00', name: '\ud800Anna', seed: 31 }],
      sections: [section('s0', 'Intro \udfff', [entry(1, 'sp-\udc00', 2, 'Hi \ud83d\ude00 \ud83d')])],
    });
    const text = serializeSidecar(broken);
    expect(text).not.toMatch(/\\ud[89a-f][0-9a-f]{2}/iu);
    const back = JSON.parse(text);
    expect(back.title).toBe('Weekly \ufffd');
    expect(back.speakers[0]).toMatchObject({ id: 'sp-\ufffd', name: '\ufffdAnna' });
    expect(back.sections[0].entries[0].text).toBe('Hi \ud83d\ude00 \ufffd');
  });
});

describe('parseSidecar', () => {
  it('reads a stored rev like a document without it', () => {
    const d = doc();
    const withRev = `${serializeSidecar(d).slice(0, -1)},"rev":7}`;
    const read = parseSidecar(withRev);
    expect(read).not.toHaveProperty('rev');
    expect(fingerprint(read as never)).toBe(fingerprint(d));
  });

  it.each([
    ['not JSON', '{"id":', null],
    ['an array', '[1,2]', null],
    ['without sections', JSON.stringify({ ...doc(), sections: undefined }), null],
    ['an entry without a number id', JSON.stringify(doc({ sections: [{ id: 's0', title: 'A', entries: [{ id: 'x', text: 't', at: 1 }] } as never] })), null],
  ])('refuses %s', (_name, text, want) => {
    expect(parseSidecar(text)).toBe(want);
  });

  it('fills what readers rely on', () => {
    const raw = {
      ...doc(),
      phase: 'paused',
      audio: undefined,
      attached: false,
      voicesNamed: 'yes',
      speakers: [
        { id: 'you', name: 'A', seed: 31 },
        { id: 'you', name: 'B', seed: 32 },
      ],
      sections: [section('s0', 'A', [entry(1, 'sp-9', 3, 'from the room', { src: 'room' })])],
    };
    const d = parseSidecar(JSON.stringify(raw));
    expect(d).toMatchObject({ phase: 'done', audio: [], attached: true, speakers: [{ id: 'you', name: 'A', seed: 31 }] });
    expect(d).not.toHaveProperty('voicesNamed');
  });

  it('gives a document that never stored a recording an empty list and no format or ranges', () => {
    const d = parseSidecar(serializeSidecar(doc()));
    expect(d?.audio).toEqual([]);
    expect(d).not.toHaveProperty('audioFormat');
    expect(d).not.toHaveProperty('audioRanges');
  });
});

describe('sessionFromVault', () => {
  const md = renderNote(doc({ sections: [section('s0', 'Notes', [entry(1, 'sp-1', 5, 'hi')])] }));
  it.each([
    ['a good sidecar', md, serializeSidecar(doc({ title: 'From sidecar' })), 'From sidecar'],
    ['a broken sidecar', md, '{oops', 'Q3 Planning'],
    ['no sidecar', md, null, 'Q3 Planning'],
    ['nothing', null, null, null],
  ])('reads %s', (_name, note, sidecar, title) => {
    expect(sessionFromVault(note, sidecar)?.title ?? null).toBe(title);
  });

  it('numbers note entries so later entries get larger ids', () => {
    const d = sessionFromVault(md, null);
    expect(d?.sections[0].entries.map((e) => [e.id, e.speakerId])).toEqual([[1, 'sp1']]);
  });
});
