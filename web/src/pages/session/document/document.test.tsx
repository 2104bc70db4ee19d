import { act, cleanup, fireEvent, render as renderBare, screen } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Section, SessionDoc } from '../../../session/doc/types';
import { IdCounter } from '../../../session/ids';
import { mergeNoteEdit } from '../../../session/note/mergeEdit';
import { renderNoteSnapshot } from '../../../session/note/render';
import type { EditRecord } from '../../../session/note/references';
import { idleView } from '../../../session/refine/view';
import { NoteEditor } from '../editor/NoteEditor';
import { SessionPiecesContext, type SessionPieces } from '../pieces';
import { fakePort } from '../testing/fakePort';
import { buttonTitle, capabilitiesOf, sectionWorkOf } from './capabilities';
import { DocumentPanel } from './DocumentPanel';
import { RefineRow, retryStep } from './RefineRow';
import { SummaryCard } from './SummaryCard';

// The session pieces the root would hand down; a test gives what improving can do.
let given: SessionPieces = {};
const givePieces = (more: SessionPieces) => void (given = { ...given, ...more });
const WithPieces = ({ children }: { children: ReactNode }) => <SessionPiecesContext.Provider value={given}>{children}</SessionPiecesContext.Provider>;
const render = (ui: ReactElement) => renderBare(ui, { wrapper: WithPieces });

afterEach(cleanup);

const withEntries: Section = { id: 'a', title: 'A', entries: [{ id: 1, speakerId: 'you', at: 0, text: 'hi' }], summary: { text: 'Gist', actions: [] } };
const summaryOnly: Section = { id: 'b', title: 'B', entries: [], summary: { text: 'Gist', actions: [] } };

describe('processing capabilities of a section', () => {
  const ready = { engine: { ready: true }, isAttachedMeeting: false, refineAvailable: true };
  it.each([
    ['stored recording, engine ready', ready, withEntries, true, ['available', 'available', 'available']],
    ['no stored recording: neither retranscribe nor refine', ready, withEntries, false, ['unavailable', 'unavailable', 'available']],
    ['an attached meeting: neither retranscribe nor refine', { ...ready, isAttachedMeeting: true }, withEntries, true, ['unavailable', 'unavailable', 'available']],
    ['a summary but no entries: no summarize', ready, summaryOnly, true, ['available', 'available', 'unavailable']],
    ['engine starting: retranscribe and refine blocked', { ...ready, engine: null }, withEntries, true, ['blocked', 'blocked', 'available']],
    ['refine switched off', { ...ready, refineAvailable: false }, withEntries, true, ['available', 'unavailable', 'available']],
  ] as const)('%s', (_n, s, section, stored, want) => {
    const caps = capabilitiesOf(s, section, stored);
    expect([caps.retranscribe.state, caps.refine.state, caps.summarize.state]).toEqual(want);
  });

  it('without a speech model that works, refine waits like retranscribe and says why', () => {
    const hint = 'The Ossler has no speech model. Settings, Transcripts shows the models it can use.';
    const caps = capabilitiesOf({ engine: { ready: false, hint }, isAttachedMeeting: false, refineAvailable: true }, withEntries, true);
    expect(caps.refine).toEqual({ state: 'blocked', reason: hint });
    expect(buttonTitle('refine', caps.refine, false, true)).toBe(hint);
  });

  it.each([
    ['the browser view, where the second model is chosen', true, "Transcribe this section's recording again with the model for the second transcription. Choose it in Settings → Transcripts."],
    ['the desktop window, which has no such choice', false, "Transcribe this section's recording again with the current model."],
  ])('names where the refine model is chosen only where it can be: %s', (_n, modelChoice, title) => {
    expect(buttonTitle('refine', { state: 'available' }, false, modelChoice)).toBe(title);
  });

  it('the desktop window does not point at a choice it hides', () => {
    const port = Object.assign(fakePort({ sections: [withEntries], audioSections: ['a'], refineAvailable: true, engine: { ready: true } }), { inDesktopShell: true });
    render(<DocumentPanel port={port} />);
    const refine = screen.getAllByRole('button').find((b) => b.dataset.kind === 'refine');
    expect(refine?.title).toBe("Transcribe this section's recording again with the current model.");
  });

  it('names the running kind and the section error', () => {
    const s = { summarizing: ['a'], retranscribing: [], refining: [], retranscribeError: null, refineError: null, summarizeError: { section: 'a', message: 'no engine' } };
    expect(sectionWorkOf(s, 'a')).toEqual({ running: 'summarize', error: 'Summary failed: no engine' });
  });

  it('labels a section with a summary "Re-summarize" and one without none', () => {
    render(<DocumentPanel port={fakePort({ sections: [withEntries, summaryOnly], speakers: [{ id: 'you', name: 'You', seed: 31 }] })} />);
    const buttons = screen.getAllByRole('button').filter((b) => b.dataset.kind === 'summarize');
    expect(buttons.map((b) => b.textContent)).toEqual(['Re-summarize']);
  });
});

describe('the summary card', () => {
  afterEach(() => {
    document.documentElement.lang = 'en';
  });
  it.each([
    ['en', 'Summary · Plain extract'],
    ['de', 'Zusammenfassung · Einfacher Auszug'],
  ])('names the engine that wrote it in the page language (%s), the stored name unchanged', (lang, kicker) => {
    document.documentElement.lang = lang;
    const summary = { text: 'Gist', actions: [], engine: 'plain extract' };
    render(<SummaryCard section={{ ...withEntries, summary }} summary={summary} edits={null} refreshing={false} />);
    expect(screen.getByTestId('summary-card').querySelector('.app-kicker')?.textContent).toBe(kicker);
    expect(summary.engine).toBe('plain extract');
  });
});

describe('editing a summary while a new one lands', () => {
  // A summary asked for earlier can arrive while the person edits the one shown.
  const edited = (typed: string | null) => {
    const saved: [string, string][] = [];
    const edits = { setSummaryText: (id: string, text: string) => void saved.push([id, text]), patchAction: () => undefined, addAction: () => undefined };
    const first = { text: 'Gist', actions: [] };
    const card = (summary: typeof first) => <SummaryCard section={{ ...withEntries, summary }} summary={summary} edits={edits} refreshing={false} />;
    const view = render(card(first));
    fireEvent.click(screen.getByText('Gist'));
    const area = screen.getByRole('textbox');
    fireEvent.focus(area);
    if (typed !== null) fireEvent.change(area, { target: { value: typed } });
    view.rerender(card({ text: 'A newer gist', actions: [] }));
    fireEvent.blur(screen.getByRole('textbox'));
    return { saved, open: screen.queryByRole('textbox') !== null };
  };
  it.each([
    ['what was typed is saved', 'My own gist', [['a', 'My own gist']]],
    ['a field left untouched writes nothing over the new one', null, []],
  ] as const)('%s', (_n, typed, want) => {
    const { saved, open } = edited(typed);
    expect(saved).toEqual(want);
    expect(open).toBe(false);
  });
});

describe('the empty section while listening', () => {
  const empty: Section = { id: 's0', title: 'Notes', entries: [] };
  it.each([
    ['waits for the transcript', { listening: true, heardNoText: false }, 'Listening. The transcript appears here.'],
    [
      'says when speech was heard and no text came back',
      { listening: true, heardNoText: true },
      'The Ossler hears sound, but the speech model found no words in it. If someone is speaking, move closer to the microphone, or choose another speech model in Settings → Transcripts.',
    ],
    ['asks to listen when it does not', { listening: false, heardNoText: true }, 'Press Listen to start the transcript.'],
    // Without a speech model that works the audio is recorded and no transcript comes.
    ['records without a transcript when the engine is not ready', { listening: true, heardNoText: false, engine: { ready: false } }, 'Recording the audio. No live transcript: the speech engine is not ready.'],
    ['asks to listen for the recording alone when the engine is not ready', { listening: false, heardNoText: false, engine: { ready: false } }, 'Press Listen to record the audio.'],
    // A line being heard takes the placeholder's place.
    ['gives way to a line being heard', { listening: true, heardNoText: false, partials: { mic: 'cat cat cat', sys: '' } }, undefined],
  ])('%s', (_n, over, text) => {
    render(<DocumentPanel port={fakePort({ phase: 'live', currentSection: 's0', sections: [empty], ...over })} />);
    expect(screen.getByTestId('transcript-editor').dataset.placeholder).toBe(text);
  });
});

describe('note lines of a section', () => {
  it('shows a typed note line as the user’s text, not as a spoken line of the room', () => {
    const section: Section = {
      id: 's0',
      title: 'Plans',
      entries: [
        { id: 1, speakerId: 'you', at: 6, text: 'We plan.', src: 'mic' },
        { id: 2, speakerId: '', at: 6, text: 'A note typed in another app.', src: 'seed' },
      ],
    };
    render(<DocumentPanel port={fakePort({ phase: 'done', sections: [section] })} />);
    expect(screen.getByTestId('note-line').textContent).toBe('A note typed in another app.');
    const transcript = screen.getByTestId('transcript-editor').textContent ?? '';
    expect(transcript).toContain('We plan.');
    expect(transcript).not.toContain('A note typed in another app.');
  });
});

describe('the improve action', () => {
  afterEach(() => givePieces({ useImprovable: undefined }));
  const recorded = { sections: [withEntries], audioSections: ['a'] };
  it.each([
    ['a words model or the separator is usable: offered', 'ready', { shown: true, enabled: true, hint: false }],
    ['one can still be installed: shown disabled with the reason', 'install', { shown: true, enabled: false, hint: true }],
    ['neither can run here: not offered', 'none', { shown: false, enabled: false, hint: false }],
    ['the plugin list is not known: not offered', 'unknown', { shown: false, enabled: false, hint: false }],
  ] as const)('%s', (_n, state, want) => {
    givePieces({ useImprovable: () => state });
    const port = fakePort(recorded);
    render(<DocumentPanel port={port} />);
    const button = screen.queryByTestId('improve-transcript') as HTMLButtonElement | null;
    expect(!!button).toBe(want.shown);
    expect(!!button && !button.disabled).toBe(want.enabled);
    expect(!!screen.queryByText(/install a words model or the speaker separator/)).toBe(want.hint);
    if (want.enabled) {
      fireEvent.click(button!);
      expect(port.calls.some((c) => c.op === 'startImproveTranscript')).toBe(true);
    }
  });

  it('asks about the separator only for speakers of its own: room lines need a words model', () => {
    const seen: boolean[] = [];
    givePieces({ useImprovable: (hosted) => (seen.push(hosted), 'ready') });
    render(<DocumentPanel port={fakePort({ ...recorded, sections: [{ ...withEntries, entries: [{ ...withEntries.entries[0], src: 'room' }] }] })} />);
    expect(seen.at(-1)).toBe(true);
  });
});

describe('the refine row', () => {
  it.each([
    ['a failed words step retries words even when the run could continue', { words: { status: 'failed' as const }, canContinue: true }, 'words'],
    ['a section error retries words', { sectionErrors: { a: 'x' } }, 'words'],
    ['a failed speaker step retries speakers', { speakers: { status: 'failed' as const } }, 'speakers'],
    ['nothing failed: no retry', { canContinue: true }, null],
  ])('%s', (_n, over, want) => {
    expect(retryStep({ ...idleView('s1'), ...over })).toBe(want);
  });

  it('offers Retry, not Continue, after a failed words step', () => {
    givePieces({ useImprovable: () => 'ready' });
    render(<DocumentPanel port={fakePort({ pipelineView: { ...idleView('s1'), words: { status: 'failed', error: 'boom' }, canContinue: true } })} />);
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Continue improving' })).toBeNull();
    givePieces({ useImprovable: undefined });
  });

  it.each(['none', 'install'] as const)('offers neither Retry nor Continue when improving can do nothing here (%s)', (state) => {
    givePieces({ useImprovable: () => state });
    render(<DocumentPanel port={fakePort({ pipelineView: { ...idleView('s1'), words: { status: 'failed', error: 'boom' }, canContinue: true } })} />);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Continue improving' })).toBeNull();
    givePieces({ useImprovable: undefined });
  });

  // What a run leaves where the words model is missing and this build cannot separate speakers.
  const skipped = {
    ...idleView('s1'),
    words: { status: 'skipped' as const, detail: 'The words model is not installed.' },
    speakers: { status: 'skipped' as const, detail: 'This copy of the Ossler was built without speaker separation.' },
    missingPlugins: ['words' as const],
  };
  const rowProps = { attached: false, sections: [], unnamedVoices: false, summaryWait: null, canOpenSettings: true, onCancel() {}, onStart() {}, onNameVoices() {}, onOpenTranscripts() {} };
  it.each([
    ['nothing can improve here: no row', skipped, 'none', false, null],
    ['the plugin list is not known yet: no row', skipped, 'unknown', false, null],
    ['a words model can be installed: the reasons and the install hint', skipped, 'install', true, ['The words model is not installed.', 'This copy of the Ossler was built without speaker separation.', 'Install models in Settings']],
    ['words can improve, the missed model cannot be installed: the reasons, no install hint', skipped, 'ready', false, ['The words model is not installed.']],
    ['a run going where nothing can improve still shows its progress', { ...idleView('s1'), running: true }, 'none', false, ['Improving the transcript']],
  ] as const)('%s', (_n, view, improvable, canInstall, says) => {
    const { container } = render(<RefineRow {...rowProps} view={view} improvable={improvable} canInstall={canInstall} />);
    const row = container.querySelector('[data-testid="refine-row"]');
    if (!says) {
      expect(row).toBeNull();
      return;
    }
    for (const text of says) expect(row?.textContent).toContain(text);
    expect(row?.textContent?.includes('Install models')).toBe(canInstall);
  });

  it('shows the locked note in Markdown mode while the transcript improves', () => {
    render(<DocumentPanel port={fakePort({ pipelineRunningForCurrent: true, sections: [withEntries] })} />);
    fireEvent.click(screen.getByTestId('mode-markdown'));
    expect(screen.getByText('The Ossler is improving the transcript. You can edit it when this is done.')).toBeTruthy();
    expect(screen.queryByTestId('note-editor')).toBeNull();
  });
});

describe('Markdown mode keeps lines that arrive during an edit', () => {
  const base: SessionDoc = {
    id: 'n1',
    title: 'Notes',
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    phase: 'live',
    elapsed: 60,
    mode: 'room',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', at: 5, text: 'First line', src: 'mic' }] }],
    segments: [],
    activity: [],
    audio: [],
  };
  const arrived: SessionDoc = {
    ...base,
    sections: [{ ...base.sections[0], entries: [...base.sections[0].entries, { id: 2, speakerId: 'you', at: 20, text: 'Arrived meanwhile', src: 'mic' }] }],
  };

  it.each([
    ['the new line arrives while the user edits: the old snapshot stays and the merge keeps both', true, ['First line, edited', 'Arrived meanwhile']],
    ['the new line arrives before the edit: the area takes it', false, ['First line, edited', 'Arrived meanwhile']],
  ])('%s', async (_n, whileEditing, texts) => {
    const commits: EditRecord[] = [];
    const first = renderNoteSnapshot(base);
    const view = render(<NoteEditor snapshot={first} onCommit={(e) => commits.push(e)} />);
    const area = screen.getByTestId('note-editor') as HTMLTextAreaElement;
    if (!whileEditing) view.rerender(<NoteEditor snapshot={renderNoteSnapshot(arrived)} onCommit={(e) => commits.push(e)} />);
    act(() => area.focus());
    const at = area.value.indexOf('First line') + 'First line'.length;
    area.setSelectionRange(at, at);
    fireEvent.change(area, { target: { value: `${area.value.slice(0, at)}, edited${area.value.slice(at)}`, selectionStart: at + 8, selectionEnd: at + 8 } });
    if (whileEditing) view.rerender(<NoteEditor snapshot={renderNoteSnapshot(arrived)} onCommit={(e) => commits.push(e)} />);
    act(() => area.blur());
    expect(commits).toHaveLength(1);
    expect(commits[0].snapshot.text.includes('Arrived meanwhile')).toBe(!whileEditing);
    const merged = mergeNoteEdit(arrived, commits[0], new IdCounter());
    expect(merged?.sections[0].entries.map((e) => e.text)).toEqual(texts);
    expect(merged?.sections[0].entries.map((e) => e.id)).toEqual([1, 2]);
  });
});

describe('a live line heard again and changed', () => {
  const two: Section = {
    id: 'a',
    title: 'A',
    entries: [
      { id: 1, speakerId: 'you', at: 0, text: 'Could you share the numbers?', src: 'mic' },
      { id: 2, speakerId: 'you', at: 4, text: 'The budget is ready.', src: 'mic' },
    ],
    summary: { text: '', actions: [] },
  };
  it.each<[string, number[], string[]]>([
    ['is marked on its time, with a text for screen readers', [2], ['2']],
    ['is no longer marked once the moment passed', [], []],
  ])('%s', (_n, revisedLines, marked) => {
    const port = fakePort({ phase: 'live', sections: [two], currentSection: 'a', revisedLines });
    const { container } = render(<DocumentPanel port={port} />);
    const chips = [...container.querySelectorAll<HTMLElement>('.ts-chip[data-revised]')];
    expect(chips.map((c) => c.dataset.entry)).toEqual(marked);
    for (const c of chips) expect(c.getAttribute('aria-description')).toBe('Heard again: the Ossler changed this line.');
  });
});

describe('an edit in progress when another session comes up in its place', () => {
  const reviewLines: Section = { id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', at: 5, text: 'Budget first', src: 'mic' }] };
  const otherLines: Section = { id: 's0', title: 'Notes', entries: [{ id: 7, speakerId: 'you', at: 2, text: 'Hiring plan', src: 'mic' }] };
  const flowCalls = (port: ReturnType<typeof fakePort>) => port.calls.filter((c) => c.op === 'applyFlow');
  const texts = (call: { args: unknown[] }) => (call.args[1] as { items: { text: string }[] }).items.map((i) => i.text);

  it.each([
    ['the transcript', 'transcript-editor'],
    ['the Markdown note', 'note-editor'],
  ])('of %s goes to the session it was typed in, never into the one shown now', async (_n, testId) => {
    const port = fakePort({ sessionId: 'review', sections: [reviewLines] });
    const markdown = testId === 'note-editor';
    if (markdown) {
      const snap = (lines: Section) => renderNoteSnapshot({ ...docOf(lines), id: port.state.get().sessionId as string });
      (port as unknown as { noteSnapshot: () => unknown }).noteSnapshot = () => snap(port.state.get().sections[0]);
    }
    render(<DocumentPanel port={port} />);
    if (markdown) fireEvent.click(screen.getByTestId('mode-markdown'));
    const area = screen.getByTestId(testId);
    act(() => area.focus());
    if (markdown) {
      const el = area as HTMLTextAreaElement;
      const at = el.value.indexOf('Budget first') + 'Budget first'.length;
      el.setSelectionRange(at, at);
      fireEvent.change(el, { target: { value: `${el.value.slice(0, at)}, then hiring${el.value.slice(at)}`, selectionStart: at + 13, selectionEnd: at + 13 } });
    } else {
      const text = [...area.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.includes('Budget first')) as Text;
      text.textContent = `${text.textContent}, then hiring`;
      fireEvent.input(area);
    }
    act(() => port.store.set({ ...port.store.get(), sessionId: 'other', sections: [otherLines] }));
    act(() => area.blur());
    cleanup();
    const op = markdown ? 'applyMarkdown' : 'applyFlow';
    const calls = port.calls.filter((c) => c.op === op);
    expect(calls).toHaveLength(1);
    expect(calls[0].args.at(-1)).toBe('review');
    if (!markdown) expect(texts(flowCalls(port)[0])).toEqual(['Budget first, then hiring']);
    else expect((calls[0].args[0] as EditRecord).text).toContain('Budget first, then hiring');
  });
});

function docOf(section: Section): SessionDoc {
  return {
    id: 'x',
    title: 'Review',
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    phase: 'done',
    elapsed: 60,
    mode: 'room',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [section],
    segments: [],
    activity: [],
    audio: [],
  };
}
