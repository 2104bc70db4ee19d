import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Section } from '../../../session/doc/types';
import type { PageState } from '../../../session/controller/pagePort';
import { fakePort } from '../testing/fakePort';
import { endedCounts, noTranscriptReason, RenameField } from './Cards';
import { consentSentence } from './consent';
import { ListeningCard } from './ListeningCard';

afterEach(cleanup);

describe('the consent sentence', () => {
  it.each([
    ['here, nothing leaves', 'here', [], false, 'I record this conversation with Tavelle Ossler for my notes. It records and writes the transcript on my computer. No other company gets the recording or the transcript. Tell me now if you do not agree.'],
    [
      'remote, two recipients',
      'remote',
      ['OpenAI', 'a local model'],
      false,
      'I record this meeting with Tavelle Ossler for my notes. It records and writes the transcript on my computer. For summaries, it sends the text of the transcript to OpenAI or a local model. The recording stays on my computer. Tell me now if you do not agree.',
    ],
    ['shared live: no claim that nobody gets it', 'both', [], true, 'I record this meeting with Tavelle Ossler for my notes. It records and writes the transcript on my computer. Tell me now if you do not agree.'],
    ['recipients unknown: neither recipient sentence', 'here', null, false, 'I record this conversation with Tavelle Ossler for my notes. It records and writes the transcript on my computer. Tell me now if you do not agree.'],
  ] as const)('%s', (_n, audience, recipients, shared, want) => {
    expect(consentSentence(audience, recipients, shared)).toBe(want);
  });
});

describe('why an ended session has no transcript', () => {
  const failed = { ready: false, model: '/m/notamodel', hint: 'The Ossler could not load the speech model /m/notamodel: the file is not a speech model.' };
  const seedOnly: Section[] = [{ id: 's0', title: 'A', entries: [{ id: 1, speakerId: '', at: 0, text: '## Agenda', src: 'seed' }] }];
  const heard: Section[] = [{ id: 's0', title: 'A', entries: [{ id: 2, speakerId: 'you', at: 3, text: 'hello', src: 'mic' }] }];
  it.each([
    ['the model did not load', seedOnly, failed, `There is no transcript: ${failed.hint}`],
    ['there is no model', [], { ready: false, hint: 'The Ossler has no speech model.' }, 'There is no transcript: The Ossler has no speech model.'],
    ['lines were heard', heard, failed, null],
    ['the engine works', seedOnly, { ready: true, model: '/m/tiny.gguf' }, null],
    ['the engine state is not known', seedOnly, null, null],
  ] as const)('%s', (_n, sections, engine, want) => {
    expect(noTranscriptReason(sections, engine)).toBe(want);
  });
});

describe('the ended card counts', () => {
  it('counts the sections the path lists and every action of every summary', () => {
    const sections: Section[] = [
      { id: 'a', title: 'A', entries: [], summary: { text: 'x', actions: [{ text: '1', done: false }] } },
      { id: 'b', title: 'B', entries: [{ id: 1, speakerId: 'you', at: 0, text: 'hi' }], summary: { text: 'y', actions: [{ text: '2', done: true }, { text: '3', done: false }] } },
    ];
    expect(endedCounts(sections)).toEqual({ sections: 2, actions: 3 });
    // A meeting without a line still has the section its path shows: never "0 sections" beside one.
    expect(endedCounts([{ id: 'c', title: 'C', entries: [] }])).toEqual({ sections: 1, actions: 0 });
  });
});

describe('the consent ask', () => {
  it('comes into view when it opens, and again once its sentence is there', async () => {
    const scrolled: ScrollIntoViewOptions[] = [];
    const was = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (o?: boolean | ScrollIntoViewOptions) {
      if (this instanceof HTMLElement && this.dataset.testid === 'agree-ask') scrolled.push(o as ScrollIntoViewOptions);
    };
    try {
      const port = fakePort({ phase: 'live', engine: { ready: true }, listenAsk: { kind: 'agree', audience: 'here' } });
      render(<ListeningCard port={port} s={port.state.get()} inDesktop />);
      await act(async () => {});
      expect(scrolled.length).toBeGreaterThanOrEqual(1);
      expect(scrolled[0]).toMatchObject({ block: 'nearest' });
      expect(screen.getByTestId('agree-record')).toBeTruthy();
    } finally {
      Element.prototype.scrollIntoView = was;
    }
  });
});

describe('the listening card', () => {
  const live = (over: Partial<PageState>) => {
    const port = fakePort({ phase: 'live', engine: { ready: true }, ...over });
    render(<ListeningCard port={port} s={port.state.get()} inDesktop />);
    return port;
  };
  const radio = (name: RegExp | string) => screen.queryByRole('radio', { name }) as HTMLButtonElement | null;

  it.each<[string, Partial<PageState>, { record: string | null; recordDisabled?: boolean; micChoice: boolean; kindDisabled: boolean; echo: RegExp | null; noModel: boolean; failed?: boolean; gone?: boolean }]>([
    ['offline: no microphone choice, no echo hint', { online: false, listening: true, micAec: true }, { record: 'Pause', micChoice: false, kindDisabled: true, echo: null, noModel: false }],
    ['online while listening: kinds locked, echo cancellation hint', { online: true, listening: true, micAec: true }, { record: 'Pause', micChoice: true, kindDisabled: true, echo: /Echo cancellation removes/, noModel: false }],
    ['online, echo filter removing lines', { online: true, listening: true, micAec: false, echoFiltered: true }, { record: 'Pause', micChoice: true, kindDisabled: true, echo: /removes the duplicate words/, noModel: false }],
    ['engine state unknown: Listen disabled', { engine: null }, { record: 'Listen', recordDisabled: true, micChoice: false, kindDisabled: false, echo: null, noModel: false }],
    ['no model: Listen still works, the hint shows', { engine: { ready: false } }, { record: 'Listen', recordDisabled: false, micChoice: false, kindDisabled: false, echo: null, noModel: true }],
    [
      'a model that did not load: Listen still records, the hint says the model failed, not that there is none',
      { engine: { ready: false, model: '/models/broken.gguf', hint: 'The Ossler could not load the speech model /models/broken.gguf.' } },
      { record: 'Listen', recordDisabled: false, micChoice: false, kindDisabled: false, echo: null, noModel: false, failed: true },
    ],
    [
      'the program does not answer: the hint says so, not that there is no model',
      { listening: true, engine: { ready: false, unreachable: true, hint: 'The Ossler did not answer.' } },
      { record: 'Pause', micChoice: false, kindDisabled: true, echo: null, noModel: false, gone: true },
    ],
    ['the consent ask hides the record button', { listenAsk: { kind: 'agree', audience: 'here' } }, { record: null, micChoice: false, kindDisabled: false, echo: null, noModel: false }],
  ])('%s', (_n, state, want) => {
    live(state);
    const rec = screen.queryByTestId('record-button') as HTMLButtonElement | null;
    expect(rec?.textContent ?? null).toBe(want.record);
    if (want.recordDisabled !== undefined) expect(rec?.disabled).toBe(want.recordDisabled);
    expect(!!radio('Microphone hears only you')).toBe(want.micChoice);
    expect(radio('Offline meeting')?.disabled).toBe(want.kindDisabled);
    const hints = screen.getByTestId('listening-card').textContent ?? '';
    if (want.echo) expect(hints).toMatch(want.echo);
    else expect(hints).not.toMatch(/Echo cancellation|duplicate words|records the remote people/);
    expect(hints.includes('this computer has no speech model')).toBe(want.noModel);
    expect(hints.includes('the speech model did not load')).toBe(want.failed ?? false);
    expect(hints.includes('The Ossler does not answer')).toBe(want.gone ?? false);
  });
});

describe('the listening card in German', () => {
  afterEach(() => {
    document.documentElement.lang = 'en';
  });
  it.each(['de', 'de-x-sie'])('%s: its heading does not say it listens while nothing is heard', (lang) => {
    document.documentElement.lang = lang;
    const port = fakePort({ phase: 'live', engine: { ready: true }, listening: false });
    render(<ListeningCard port={port} s={port.state.get()} inDesktop />);
    const heading = screen.getByTestId('listening-card').querySelector('h3')?.textContent ?? '';
    expect(heading).not.toBe('');
    expect(heading).not.toMatch(/^Hört zu$/);
  });
});

describe('renaming a speaker', () => {
  // The rail draws again while the name is typed (the meeting clock moves every second),
  // each time with new callbacks: leaving the field must still save the name and close it.
  it('saves the name typed when the rail draws again before the field is left', () => {
    const done: string[] = [];
    const speaker = { id: 'sp-1', name: 'Ana', seed: 34 };
    const field = (n: number) => <RenameField speaker={speaker} onSave={(name) => done.push(`${n} save ${name}`)} onClose={() => done.push(`${n} close`)} />;
    const { rerender } = render(field(1));
    const input = screen.getByTestId('rename-field') as HTMLInputElement;
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: 'Anabel' } });
    rerender(field(2));
    fireEvent.blur(input);
    expect(done).toEqual(['2 save Anabel', '2 close']);
  });

  // The meeting can rename its participant while the field is open.
  it('a field left untouched writes nothing over a name that changed meanwhile', () => {
    const done: string[] = [];
    const field = (name: string) => <RenameField speaker={{ id: 'sp-1', name, seed: 34 }} onSave={(n) => done.push(`save ${n}`)} onClose={() => done.push('close')} />;
    const { rerender } = render(field('Ana'));
    const input = screen.getByTestId('rename-field') as HTMLInputElement;
    fireEvent.focus(input);
    rerender(field('Ana Lopez'));
    fireEvent.blur(input);
    expect(done).toEqual(['close']);
  });
});
