import { describe, expect, it } from 'vitest';
import { SummaryRefused } from '../../platform/errors';
import type { SummaryOut } from '../../platform/types';
import type { SessionDoc } from '../doc/types';
import { doc, entry, section } from '../testing/fixtures';
import { discloseAndSend, DisclosureQueue, type SummaryPlan } from './disclosure';
import { type SectionSummaryDeps, summaryTaskNote, testSummarizer, writeSectionSummary } from './section';

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('disclosure notices', () => {
  it('answers at once without recipients and waits for the notice otherwise', async () => {
    let changes = 0;
    const q = new DisclosureQueue(() => changes++);
    const none = q.disclose('a', { recipients: [], revision: 'r' });
    expect(await none.shown).toBe(true);
    expect(q.list()).toEqual([]);

    const cancel = () => undefined;
    const one = q.disclose('a', { recipients: ['claude'], revision: 'r' }, { cancel });
    const two = q.disclose(null, { recipients: ['codex'], revision: 'r' });
    expect(q.list()).toEqual([
      { key: 1, session: 'a', recipients: ['claude'], cancel },
      { key: 2, session: null, recipients: ['codex'] },
    ]);
    q.rendered([1]);
    expect(await one.shown).toBe(true);
    two.close();
    expect(await two.shown).toBe(false);
    one.close();
    one.close();
    expect(q.list()).toEqual([]);
    expect(changes).toBe(4);
  });

  it('sends only after the notice was drawn and closes it, also when the send fails', async () => {
    const q = new DisclosureQueue();
    const sent: string[] = [];
    const plan: SummaryPlan = { recipients: ['https://llm.example'], revision: 'rev-9' };
    const p = discloseAndSend(q.disclose, 's', plan, async (rev) => {
      sent.push(rev);
      return 'answer';
    });
    await settle();
    expect(sent).toEqual([]);
    q.rendered(q.list().map((n) => n.key));
    expect(await p).toEqual({ answer: 'answer' });
    expect(sent).toEqual(['rev-9']);
    expect(q.list()).toEqual([]);

    const failing = discloseAndSend(q.disclose, 's', plan, async () => {
      throw new Error('boom');
    });
    await settle();
    q.rendered(q.list().map((n) => n.key));
    await expect(failing).rejects.toThrow('boom');
    expect(q.list()).toEqual([]);
  });
});

describe('summary of one section', () => {
  const out = (over: Partial<SummaryOut> = {}): SummaryOut => ({ summary: 'Ships Friday.', actions: [{ text: 'Tell sales', done: false }], engine: 'plain', ...over });

  function setup(over: Partial<SectionSummaryDeps> = {}, recipients: string[] = []) {
    let current: SessionDoc = doc({
      sections: [section('s0', 'Status', [entry(1, 'sp-1', 3, 'We ship Friday.'), entry(2, '', 7, 'Applause', { src: 'room' })])],
    });
    const notes: (string | null)[] = [];
    const logs: string[] = [];
    const calls: unknown[][] = [];
    const queue = new DisclosureQueue(() => queue.rendered(queue.list().map((n) => n.key)));
    let now = 0;
    let tick: () => void = () => undefined;
    const deps: SectionSummaryDeps = {
      read: async () => structuredClone(current),
      commit: async (change) => {
        const next = change(structuredClone(current));
        if (next) current = next;
        return next;
      },
      readPlan: async () => ({ recipients, revision: 'rev-1' }),
      disclose: queue.disclose,
      summarize: async (...a) => {
        calls.push(a);
        now += 2500;
        tick();
        return out();
      },
      note: (t) => notes.push(t),
      now: () => now,
      every: (fn) => {
        tick = fn;
        return () => (tick = () => undefined);
      },
      log: (l) => logs.push(l),
      ...over,
    };
    return { deps, notes, logs, calls, get doc() { return current; }, set doc(d: SessionDoc) { current = d; } };
  }

  it('writes the summary, notes the recipients and the seconds taken, and logs', async () => {
    const t = setup({}, ['claude', 'codex']);
    expect(await writeSectionSummary(t.deps, 'sess', 's0')).toEqual({ status: 'stored' });
    expect(t.calls).toEqual([
      ['Status', null, [{ speaker: 'Anna', text: 'We ship Friday.', t: '0:03' }, { speaker: 'Room', text: 'Applause', t: '0:07' }], { plan: 'rev-1', signal: undefined }],
    ]);
    expect(t.doc.sections[0].summary).toEqual({ text: 'Ships Friday.', actions: [{ text: 'Tell sales', done: false }], engine: 'plain', names: ['Anna'] });
    expect(t.notes).toEqual([
      'The Ossler sends the text of this section to claude or codex to write the summary.',
      'The Ossler sends the text of this section to claude or codex to write the summary. 2 seconds elapsed.',
      null,
    ]);
    expect(t.logs).toEqual(['[ossler] summarize s0 ("Status") 2 lines', '[ossler] summarize s0: done in 3s via plain']);
  });

  it.each([
    [0.5, [], 'Writing the summary'],
    [1, [], 'Writing the summary. 1 second elapsed. A local or CLI model can take several minutes.'],
    [61.9, [], 'Writing the summary. 61 seconds elapsed. A local or CLI model can take several minutes.'],
    [1, ['x'], 'The Ossler sends the text of this section to x to write the summary. 1 second elapsed.'],
  ])('notes a summary running for %s s', (seconds, recipients, text) => {
    expect(summaryTaskNote(recipients, seconds)).toBe(text);
  });

  it('reports an answer for a section that changed meanwhile, unless quiet', async () => {
    for (const quiet of [false, true]) {
      const t = setup();
      t.deps.summarize = async () => {
        const d = structuredClone(t.doc);
        d.sections[0].entries[0].text = 'We ship Monday.';
        t.doc = d;
        return out();
      };
      const result = await writeSectionSummary(t.deps, 'sess', 's0', { quiet });
      expect(result).toEqual(
        quiet
          ? { status: 'stopped' }
          : { status: 'failed', message: 'This section changed while the Ossler wrote the summary. The Ossler did not save the summary. Summarize the section again.' },
      );
      expect(t.doc.sections[0].summary).toBeUndefined();
    }
  });

  it.each([
    ['a refusal because the plan changed', new SummaryRefused('planChanged', 'The summarizer in Settings changed. The Ossler did not send the text.'), { status: 'failed', message: 'The summarizer in Settings changed. The Ossler did not send the text.' }],
    ['a cancelled summary', new SummaryRefused('cancelled', 'The summary was cancelled.'), { status: 'stopped' }],
    ['an engine failure', new Error('endpoint timed out'), { status: 'failed', message: 'Endpoint timed out.' }],
  ])('ends on %s', async (_name, error, expected) => {
    const t = setup({
      summarize: async () => {
        throw error;
      },
    });
    expect(await writeSectionSummary(t.deps, 'sess', 's0')).toEqual(expected);
    expect(t.notes[t.notes.length - 1]).toBeNull();
  });

  it('sends nothing for a section without lines and fails when the notice is closed first', async () => {
    const t = setup();
    t.doc = doc({ sections: [section('s0', 'Only notes', [entry(1, 'you', 0, 'Agenda', { src: 'seed' })])] });
    expect(await writeSectionSummary(t.deps, 'sess', 's0')).toEqual({ status: 'nothing' });
    expect(t.calls).toEqual([]);

    const c = setup({}, ['claude']);
    const q = new DisclosureQueue();
    c.deps.disclose = (...a) => {
      const d = q.disclose(...a);
      d.close();
      return d;
    };
    expect(await writeSectionSummary(c.deps, 'sess', 's0')).toEqual({ status: 'failed', message: 'The summary was cancelled.' });
    expect(c.calls).toEqual([]);
  });

  it('stores nothing once the session part changed', async () => {
    let part = 1;
    const t = setup({ current: () => part === 1 });
    t.deps.summarize = async () => {
      part = 2;
      return out();
    };
    expect(await writeSectionSummary(t.deps, 'sess', 's0')).toEqual({ status: 'stopped' });
    expect(t.doc.sections[0].summary).toBeUndefined();
  });
});

describe('summarizer test', () => {
  const plan = { recipients: ['claude'], revision: 'r' };

  it('saves, discloses and sends the test lines', async () => {
    const q = new DisclosureQueue(() => q.rendered(q.list().map((n) => n.key)));
    const sent: unknown[][] = [];
    const result = await testSummarizer({
      save: async () => undefined,
      readPlan: async () => plan,
      disclose: q.disclose,
      summarize: async (...a) => {
        sent.push(a);
        return { summary: 'ok', actions: [], engine: 'claude' };
      },
    });
    expect(result).toEqual({ outcome: 'answered', engine: 'claude', recipients: ['claude'] });
    expect(sent).toEqual([['Settings test', null, [{ speaker: 'You', text: 'We will test the summarizer connection now.', t: '0:05' }], { plan: 'r' }]]);
  });

  it.each([
    ['the settings cannot be saved', () => Promise.reject(new Error('read-only folder')), true, { outcome: 'notSaved', error: 'Read-only folder.' }],
    ['the notice is closed first', () => Promise.resolve(), false, { outcome: 'notShown' }],
  ])('sends nothing when %s', async (_name, save, shows, expected) => {
    const q = new DisclosureQueue();
    const sent: unknown[] = [];
    const result = await testSummarizer({
      save,
      readPlan: async () => plan,
      disclose: (...a) => {
        const d = q.disclose(...a);
        if (shows) q.rendered(q.list().map((n) => n.key));
        else d.close();
        return d;
      },
      summarize: async (...a) => {
        sent.push(a);
        return { summary: '', actions: [], engine: '' };
      },
    });
    expect(result).toEqual(expected);
    expect(sent).toEqual([]);
  });
});
