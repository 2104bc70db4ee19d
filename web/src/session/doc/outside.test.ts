import { describe, expect, it } from 'vitest';
import { IdCounter } from '../ids';
import { renderNote } from '../note/render';
import { SaveQueue } from '../save/queue';
import { summaryState } from '../summary/request';
import { FakeVault } from '../testing/fakeVault';
import { doc, entry, section } from '../testing/fixtures';
import { outsideNoteOf, sessionFromLoaded, storedFingerprintOf } from './outside';
import { serializeSidecar } from './sidecar';
import type { SessionDoc } from './types';

const stored = doc({ sections: [section('s0', 'Plans', [entry(1, 'sp-1', 20, 'We plan.')])] });
const own = renderNote(stored);
const typed = own.replace('**Anna** (0:20): We plan.\n', '**Anna** (0:20): We plan.\n**Anna** (1:06): The budget is approved.\n');
const texts = (d: SessionDoc | null) => d?.sections.flatMap((s) => s.entries.map((e) => e.text));

function load(md: string | null, sidecar: string | null, noteState?: 'changed' | 'unreadable' | 'alone', keptIn?: 'trash' | 'folder') {
  const ids = new IdCounter();
  return sessionFromLoaded({ md, sidecar, noteState, keptIn }, stored.id, ids);
}

describe('sessionFromLoaded', () => {
  it('takes in a note the vault reports as changed, and the save queue writes it', async () => {
    const got = load(typed, serializeSidecar(stored), 'changed', 'trash');
    expect(texts(got)).toEqual(['We plan.', 'The budget is approved.']);
    expect(outsideNoteOf(stored.id)).toEqual({ state: 'changed', keptIn: 'trash' });
    // Opened, the session counts as differing from what the vault holds: its next save writes.
    const vault = new FakeVault();
    vault.autoDoc = true;
    const queue = new SaveQueue({ saveDoc: vault.saveDoc, saveAudio: vault.saveAudio });
    queue.opened(got as SessionDoc);
    queue.observe(got as SessionDoc);
    await queue.save(stored.id);
    expect(vault.docs).toHaveLength(1);
    expect(texts(vault.docs[0].doc)).toEqual(['We plan.', 'The budget is approved.']);
  });

  it.each<[string, Parameters<typeof load>, string[] | undefined, unknown]>([
    // A note of an older copy carries no mark, so the vault reports nothing: it is left alone.
    ['an older note without the mark', [typed, serializeSidecar(stored)], ['We plan.'], null],
    ['a note the vault wrote itself', [own, serializeSidecar(stored)], ['We plan.'], null],
    ['a changed file that is no note of this session', ['# Shopping\n\n- milk\n', serializeSidecar(stored), 'changed', 'folder'], ['We plan.'], { state: 'unreadable', keptIn: 'folder' }],
    ['a file that is no UTF-8 text', ['## Plans\n\uFFFD\uFFFD', serializeSidecar(stored), 'unreadable', 'trash'], ['We plan.'], { state: 'unreadable', keptIn: 'trash' }],
    ['a note without its sidecar', [typed, null, 'alone', 'trash'], ['We plan.', 'The budget is approved.'], { state: 'alone', keptIn: 'trash' }],
  ])('%s', (_name, args, want, note) => {
    expect(texts(load(...args))).toEqual(want);
    expect(outsideNoteOf(stored.id)).toEqual(note);
    expect(storedFingerprintOf(stored.id)).toBeNull();
  });

  it('drops the vault mark from the document', () => {
    const sidecar = serializeSidecar(stored).replace(/}$/, `,"noteMark":{"rev":2,"sha256":"${'0'.repeat(64)}"},"rev":2}`);
    expect(load(own, sidecar)).not.toHaveProperty('noteMark');
  });
});

describe('sessionFromLoaded with what the note file changed', () => {
  const summed = doc({
    sections: [section('s0', 'Plans', [entry(1, 'sp-1', 20, 'We plan.'), entry(2, 'you', 30, 'Agreed.')], { summary: { text: 'They plan.', actions: [], engine: 'plain' } })],
  });
  const note = renderNote(summed);
  const loadChanged = (md: string, from: SessionDoc = summed) => sessionFromLoaded({ md, sidecar: serializeSidecar(from), noteState: 'changed', keptIn: 'trash' }, from.id, new IdCounter());

  it.each([
    ['a changed transcript line', note.replace('(0:20): We plan.', '(0:20): We plan the budget.'), 'stale'],
    ['a typed transcript line', note.replace('**You** (0:30): Agreed.\n', '**You** (0:30): Agreed.\n**Anna** (0:40): Done.\n'), 'stale'],
    ['a typed note line', note.replace('**You** (0:30): Agreed.\n', '**You** (0:30): Agreed.\nA note typed in another app.\n'), null],
  ])('%s: the summary reads as %s', (_name, md, want) => {
    const got = loadChanged(md);
    expect(got && summaryState(got, 's0')).toBe(want);
  });

  it('a typed sentence stays the user’s note line, not a spoken one', () => {
    const got = loadChanged(note.replace('**You** (0:30): Agreed.\n', '**You** (0:30): Agreed.\nA note typed in another app.\n'));
    const typed = got?.sections[0].entries.find((e) => e.text === 'A note typed in another app.');
    expect(typed?.src).toBe('seed');
  });

  it('front matter that is not YAML: the body is taken in and the line that fails is named', () => {
    const md = note.replace('title: Q3 Planning', 'title: Q3: Planning').replace('(0:20): We plan.', '(0:20): We plan more.');
    const got = loadChanged(md);
    expect(got?.title).toBe('Q3 Planning');
    expect(texts(got)).toEqual(['We plan more.', 'Agreed.']);
    expect(outsideNoteOf(summed.id)).toEqual({ state: 'changed', keptIn: 'trash', properties: { line: 4, text: 'title: Q3: Planning' } });
  });

  it('a note alone whose front matter is not YAML keeps the id the vault holds it under', () => {
    const md = note.replace('title: Q3 Planning', 'title: [Q3 Planning').replace(`id: ${summed.id}\n`, '');
    const got = sessionFromLoaded({ md, sidecar: null, noteState: 'alone', keptIn: 'folder' }, summed.id, new IdCounter());
    expect(got?.id).toBe(summed.id);
    expect(texts(got)).toEqual(['We plan.', 'Agreed.']);
    expect(outsideNoteOf(summed.id)?.properties?.line).toBe(4);
  });
});
