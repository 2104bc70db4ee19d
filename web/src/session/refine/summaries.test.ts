// The section summaries an improve-transcript run writes, and the notice that must have
// been drawn before any section text leaves the computer.

import { describe, expect, it } from 'vitest';
import { harness, until, type Harness } from './testing/backend';
import { callDoc, SPEAKERS_DONE, say, turn, WORDS_DONE } from './testing/session';

function prepare(h: Harness, recipients: string[], over = {}) {
  h.backend.config = { sendsTo: recipients, plan: 'rev-1' };
  h.sessions.put(callDoc(over));
  h.backend.script = { words: [[WORDS_DONE]], diarize: [[SPEAKERS_DONE]] };
}

const summaries = (h: Harness) => h.sessions.get('sess').sections.map((s) => s.summary?.text ?? null);

describe('summaries after an improvement', () => {
  it('waits until the notice for the recipients was drawn, then writes every rebuilt section', async () => {
    const h = harness();
    prepare(h, ['claude']);
    const run = h.pipeline.startPipeline('sess');
    await until(() => h.pipeline.stateOf('sess')?.summarizing === true);
    expect(h.queue.list()).toMatchObject([{ session: 'sess', recipients: ['claude'] }]);
    expect(h.pipeline.stateOf('sess')?.summariesGoTo).toEqual(['claude']);
    await new Promise((r) => setTimeout(r, 5));
    expect(h.backend.summaries).toEqual([]);

    h.queue.rendered(h.queue.list().map((n) => n.key));
    await run;
    expect(h.backend.summaries.map((s) => [s.title, s.plan])).toEqual([
      ['Status', 'rev-1'],
      ['Plans', 'rev-1'],
    ]);
    expect(h.backend.summaries[0].lines).toEqual([
      { speaker: 'Me', text: 'hello there my friend', t: '0:01' },
      { speaker: 'Anna', text: 'good to see you', t: '0:10' },
    ]);
    expect(h.sessions.get('sess').sections[0].summary).toEqual({
      text: 'About Status',
      actions: [{ text: 'Follow up', done: false }],
      engine: 'plain',
      names: ['Anna', 'Me'],
    });
    expect(h.queue.list()).toEqual([]);
    expect(h.pipeline.stateOf('sess')).toMatchObject({ summariesDone: 2, summariesTotal: 2, summarizing: false });
  });

  it('counts only the sections still due after the section jobs that were running', async () => {
    // A section job that ends meanwhile leaves the user's own summary in the first section.
    const box: { h?: Harness } = {};
    const h = harness({
      sectionJobsDone: async () => {
        box.h!.sessions.get('sess').sections[0].summary = { text: 'Mine.', actions: [], edited: true };
      },
    });
    box.h = h;
    prepare(h, []);
    await h.pipeline.startPipeline('sess');
    expect(summaries(h)).toEqual(['Mine.', 'About Plans']);
    expect(h.pipeline.stateOf('sess')).toMatchObject({ summariesDone: 1, summariesTotal: 1 });
  });

  it('cancels the run when the notice is closed', async () => {
    const h = harness();
    prepare(h, ['https://llm.example/v1']);
    h.backend.script.words = [[{ state: 'running' }]];
    const run = h.pipeline.startPipeline('sess');
    await until(() => h.queue.list().length > 0 && (h.backend.jobs[0]?.polls ?? 0) > 0);
    h.queue.list()[0].cancel?.();
    await run;
    await until(() => h.backend.cancels.length > 0);
    expect(h.backend.cancels).toEqual(['job-1']);
    expect(h.backend.summaries).toEqual([]);
    expect(h.sessions.commits).toBe(0);
    expect(h.queue.list()).toEqual([]);
  });

  it('sends at once when the text stays on this computer', async () => {
    const h = harness();
    prepare(h, []);
    await h.pipeline.startPipeline('sess');
    expect(h.backend.summaries).toHaveLength(2);
    expect(summaries(h)).toEqual(['About Status', 'About Plans']);
  });

  type Case = [name: string, setup: (h: Harness) => void, expected: { sent: number; stored: (string | null)[]; changed?: boolean; unnamed?: boolean }];
  const cases: Case[] = [
    ['automatic summaries are off', (h) => (h.auto.on = false), { sent: 0, stored: [null, null] }],
    [
      'the summarizer changed during the run',
      (h) => {
        const first = h.backend.config;
        let reads = 0;
        h.backend.shell.on('llm_config_get', () => (++reads === 1 ? first : { ...first, plan: 'rev-2' }));
      },
      { sent: 0, stored: [null, null], changed: true },
    ],
    [
      'the back end refuses because the plan changed',
      (h) => h.backend.shell.on('summarize', { reject: { code: 'planChanged', error: 'The summarizer in Settings changed.' } }),
      { sent: 0, stored: [null, null], changed: true },
    ],
    [
      'an automatic voice is left unnamed',
      (h) => {
        h.backend.script.words = [[{ ...WORDS_DONE, sectionWords: { ...WORDS_DONE.sectionWords, s1: [...WORDS_DONE.sectionWords.s1, ...say('who am i', 38.5, 'sys', 's1')] } }]];
        h.backend.script.diarize = [[{ ...SPEAKERS_DONE, turns: [...SPEAKERS_DONE.turns, turn('C', 38.2, 39.8, 'sys')] }]];
      },
      { sent: 0, stored: [null, null], unnamed: true },
    ],
    [
      'the user edited a summary',
      (h) => {
        const d = h.sessions.get('sess');
        d.sections[0].summary = { text: 'Mine.', actions: [], edited: true };
      },
      { sent: 1, stored: ['Mine.', 'About Plans'] },
    ],
    [
      'the user checked an action of a summary',
      (h) => {
        const d = h.sessions.get('sess');
        d.sections[1].summary = { text: 'Old.', actions: [{ text: 'Call', done: true }] };
      },
      { sent: 1, stored: ['About Status', 'Old.'] },
    ],
    [
      'a line changes while the summary is written',
      (h) => {
        h.backend.summaryAnswer = (title) => {
          if (title === 'Status') h.sessions.get('sess').sections[0].entries[0].text = 'hello there my old friend';
          return { summary: `About ${title}`, actions: [], engine: 'plain' };
        };
      },
      { sent: 2, stored: [null, 'About Plans'] },
    ],
    [
      'one summary fails',
      (h) => {
        h.backend.summaryAnswer = (title) => (title === 'Status' ? { reject: 'The endpoint timed out.' } : { summary: 'Fine', actions: [], engine: 'x' });
      },
      { sent: 2, stored: [null, 'Fine'] },
    ],
  ];

  it.each(cases)('writes no summary the user does not want when %s', async (_name, setup, expected) => {
    const h = harness();
    prepare(h, []);
    setup(h);
    await h.pipeline.startPipeline('sess');
    expect(h.sessions.get('sess').refinement).toBeDefined();
    expect(h.backend.summaries).toHaveLength(expected.sent);
    expect(summaries(h)).toEqual(expected.stored);
    expect(h.pipeline.stateOf('sess')?.summarizerChanged).toBe(expected.changed ?? false);
    expect(h.finished).toEqual([{ id: 'sess', unnamed: expected.unnamed ?? false }]);
  });

  it('removes a rewritten section from the summaries that predate the improvement', async () => {
    const h = harness();
    prepare(h, []);
    const d = h.sessions.get('sess');
    d.sections[1].summary = { text: 'Before.', actions: [] };
    await h.pipeline.startPipeline('sess');
    expect(summaries(h)).toEqual(['About Status', 'About Plans']);
    expect(h.sessions.get('sess').refinement?.oldSummaries).toBeUndefined();
  });
});
