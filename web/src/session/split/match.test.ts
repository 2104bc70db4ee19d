import { describe, expect, it } from 'vitest';
import type { SessionDoc } from '../doc/types';
import { readJobStatus, type JobStatus, type RefineRequest } from '../refine/job';
import type { VoiceJob } from '../refine/pipeline';
import { line, turn, voiceSession } from '../testing/voiceSession';
import { SomeoneElseDialog } from './flows';
import {
  answerCard,
  applyMatchCommit,
  compareAgain,
  goBack,
  type Group,
  groupCounts,
  type Marked,
  matchPlan,
  type MatchPlan,
  matchRequest,
  NO_QUESTIONS,
  phraseContext,
  questionsFromScores,
} from './match';

const session = voiceSession;

const anna = { speakerId: 'sp-1', name: 'Anna' };
const markDE: Marked = { sectionId: 's0', entryId: 2, from: 0, to: 1 };
const plan = (d = session(), marked = markDE, target: Group = anna) => matchPlan(d, marked, target) as MatchPlan;

describe('match plan', () => {
  it('cuts the voice into phrases, windows the marked words and collects reference audio', () => {
    const p = plan();
    expect(p.channel).toBe('sys');
    expect(p.phrases.map((x) => [x.start, x.end, x.words.map((w) => w.w).join('')])).toEqual([
      [0.85, 2.6, 'abc'],
      [4.85, 6.4, 'de'],
      [19.85, 22, 'fgh'],
    ]);
    expect(p.phrases[0].span).toEqual({ sectionId: 's0', audioStart: 0.85, audioEnd: 2.6, meetingStart: 0.85 });
    expect(p.marked).toMatchObject({ start: 4.85, end: 6.4, spans: [{ sectionId: 's0', audioStart: 4.85, audioEnd: 6.4, meetingStart: 4.85 }] });
    expect(p.markedPhrases).toEqual([1]);
    expect(p.groups).toEqual([anna, { speakerId: 'diar-m-b', name: 'Voice 1' }]);
    expect(p.voiceSpans).toEqual([[{ sectionId: 's0', audioStart: 40, audioEnd: 50, meetingStart: 40 }], []]);
    expect(p.words.map((w) => w.w).join('')).toBe('abcdefghxyz');
    expect(phraseContext(p, p.phrases[1])).toMatchObject({ before: [{ w: 'a' }, { w: 'b' }, { w: 'c' }], after: [{ w: 'f' }, { w: 'g' }, { w: 'h' }, { w: 'x' }, { w: 'y' }, { w: 'z' }] });
  });

  it.each([
    ['without a refinement', (d: SessionDoc) => delete d.refinement, markDE, anna],
    ['for a line that is gone', () => undefined, { ...markDE, entryId: 99 }, anna],
    ['for a line of a named person without labels', (d: SessionDoc) => delete d.refinement!.voices.you, { sectionId: 's0', entryId: 3, from: 0, to: 0 }, anna],
    ['for a range outside the line', () => undefined, { ...markDE, to: 2 }, anna],
    ['when the target is the voice itself', () => undefined, markDE, { speakerId: 'diar-m-b', name: 'Voice 1' }],
    ['without a recording', (d: SessionDoc) => (d.audio = []), markDE, anna],
  ])('refuses %s', (_name, change, marked, target) => {
    const d = session();
    change(d);
    expect(matchPlan(d, marked, target)).toBeNull();
  });

  it('caps the reference audio of a group at 120 s, longest stretches first', () => {
    const d = session();
    d.elapsed = 400;
    d.audioRanges = { s0: [{ from: 0, to: 400 }] };
    d.refinement!.turns = [turn('B', 0, 30), turn('C', 100, 170), turn('C', 200, 290), turn('C', 300, 300.5)];
    expect(plan(d).voiceSpans[0].map((s) => [s.meetingStart, s.audioEnd - s.audioStart])).toEqual([
      [200, 90],
      [100, 30],
    ]);
  });
});

describe('questions from scores', () => {
  it('asks about phrases another group clearly wins, best margin first', () => {
    const p = plan();
    const scores = [
      [0.7, 0.6],
      [0.9, 0.1],
      [0.61, 0.58],
    ];
    expect(questionsFromScores(p, scores, NO_QUESTIONS)).toEqual({ card: { phrase: 0, group: 0, margin: 0.1 }, list: [], answers: [] });
    expect(questionsFromScores(p, [[0.2, 0.9], [], [0.3, 0.9]], NO_QUESTIONS).card).toBeNull();
  });

  it('leaves out answered phrases and keeps an open card', () => {
    const p = plan();
    const scores = [
      [0.9, 0.5],
      [0.9, 0.1],
      [0.8, 0.5],
    ];
    let q = questionsFromScores(p, scores, NO_QUESTIONS);
    expect(q.card?.phrase).toBe(0);
    expect(q.list.map((x) => x.phrase)).toEqual([2]);
    q = answerCard(q, 'yes');
    expect(q).toEqual({ card: { phrase: 2, group: 0, margin: 0.3 }, list: [], answers: [{ phrase: 0, group: 0, margin: 0.4, answer: 'yes' }] });
    expect(questionsFromScores(p, scores, q)).toEqual({ ...q, list: [] });
    expect(groupCounts(p, q.answers)).toEqual([2, 0]);
    const back = goBack(q);
    expect(back).toEqual({ card: { phrase: 0, group: 0, margin: 0.4 }, list: [{ phrase: 2, group: 0, margin: 0.3 }], answers: [] });
    expect(goBack(NO_QUESTIONS)).toBe(NO_QUESTIONS);
  });

  it.each([
    [1, 0, true],
    [1, 9_999, true],
    [1, 10_000, false],
    [2, 30_000, false],
    [3, 30_000, true],
  ])('compares again after %s yes when the last comparison took %s ms: %s', (yes, ms, expected) => {
    expect(compareAgain(yes, ms)).toBe(expected);
  });

  it('builds the match request from the answers', () => {
    const p = plan();
    expect(matchRequest('sess', p, [])).toEqual({
      sessionId: 'sess',
      steps: ['match'],
      channel: 'sys',
      match: {
        phrases: p.phrases.map((x) => x.span),
        groups: [[...p.marked.spans, ...p.voiceSpans[0]], [p.phrases[0].span, p.phrases[2].span]],
      },
    });
    const after = matchRequest('sess', p, [{ phrase: 0, group: 0, margin: 0.1, answer: 'yes' }]);
    expect(after?.match?.groups).toEqual([[...p.marked.spans, ...p.voiceSpans[0], p.phrases[0].span], [p.phrases[2].span]]);
    const none = matchRequest('sess', p, [
      { phrase: 0, group: 0, margin: 0.1, answer: 'yes' },
      { phrase: 2, group: 0, margin: 0.1, answer: 'yes' },
    ]);
    expect(none).toBeNull();
  });
});

describe('moving the confirmed words', () => {
  let ids = 500;
  const nextId = () => ++ids;

  it('moves the marked words and the confirmed phrases with their turn time', () => {
    const d = session();
    const p = plan(d);
    const change = applyMatchCommit(d, p, [{ phrase: 0, group: 0, margin: 0.1, answer: 'yes' }], nextId);
    expect(change?.sections[0].entries.map((e) => `${e.id}|${e.speakerId}|${e.diar ?? ''}|${e.text}|${e.edited ? 'edited' : ''}`)).toEqual([
      '1|sp-1|C|a b c|edited',
      '2|sp-1|C|d e|edited',
      '3|you||my own line|',
      '4|diar-m-b|B|f g h|',
      '5|sp-1|C|x y z|',
    ]);
    expect(change?.refinement.turns).toEqual([
      turn('B', 0, 0.85),
      turn('C', 0.85, 2.6),
      turn('B', 2.6, 4.85),
      turn('C', 4.85, 6.4),
      turn('B', 6.4, 30),
      turn('A', 7, 9, 'mic'),
      turn('C', 40, 50),
    ]);
    expect(change?.voicesNamed).toBe(true);
  });

  it('cuts a line where only some of its words move and creates a new person by name', () => {
    const d = session();
    const p = plan(d, { sectionId: 's0', entryId: 1, from: 1, to: 1 }, { speakerId: null, name: 'Ben' });
    const change = applyMatchCommit(d, p, [], nextId);
    expect(change?.speakers.map((s) => `${s.id}=${s.name}:${s.seed}:${s.channel}`)).toEqual([
      'you=Me:31:undefined',
      'sp-1=Anna:34:sys',
      'diar-m-b=Voice 1:37:sys',
      'voice-1=Ben:42:sys',
    ]);
    const entries = change?.sections[0].entries.slice(0, 3);
    expect(entries?.map((e) => [e.speakerId, e.text, e.at, e.words?.length, e.diar])).toEqual([
      ['diar-m-b', 'a', 1, 1, 'B'],
      ['voice-1', 'b', 1.3, 1, 'm:v1'],
      ['diar-m-b', 'c', 1.6, 1, 'B'],
    ]);
    expect(entries?.[0].id).toBe(1);
    expect(change?.refinement.voices['voice-1']).toEqual(['m:v1']);
  });

  // A meeting's room names its participants: such an id gets its new label like any other.
  it.each(['__proto__', 'constructor'])('gives the person %s a label of its own when the words move to it', (id) => {
    const d = session();
    d.speakers.push({ id, name: 'Ben', seed: 40, channel: 'sys' });
    const p = plan(d, { sectionId: 's0', entryId: 1, from: 1, to: 1 }, { speakerId: id, name: 'Ben' });
    const change = applyMatchCommit(d, p, [], nextId);
    expect(change?.sections[0].entries[1].speakerId).toBe(id);
    const voices = JSON.parse(JSON.stringify(change?.refinement.voices)) as Record<string, string[]>;
    expect(Object.hasOwn(voices, id) && voices[id]).toEqual(['m:v1']);
  });

  it('refuses when the marked words moved since the plan was made', () => {
    const d = session();
    const p = plan(d);
    const changed = structuredClone(d);
    (changed.sections[0].entries[1].words as { t: number }[])[0].t = 5.05;
    (changed.sections[0].entries[1].words as { t: number }[])[1].t = 5.45;
    expect(applyMatchCommit(changed, p, [], nextId)).toBeNull();
  });
});

describe('"someone else" dialog', () => {
  function dialog(scores: number[][][], opts: { slowMs?: number; commit?: 'saved' | 'locked' | 'failed' } = {}) {
    let current = session();
    const requests: RefineRequest[] = [];
    const commits: unknown[] = [];
    const confirms: string[] = [];
    let clock = 0;
    let finish: ((s: JobStatus | null) => void) | null = null;
    const startJob = (req: RefineRequest): VoiceJob => {
      requests.push(req);
      const result = new Promise<JobStatus | null>((r) => (finish = r));
      return { result, cancel: () => finish?.(null) };
    };
    const d = new SomeoneElseDialog(
      {
        sessionId: 'sess',
        read: () => current,
        startJob,
        commit: async (c) => {
          commits.push(c);
          return opts.commit ?? 'saved';
        },
        confirm: async (q) => {
          confirms.push(q.title);
          return true;
        },
        nextId: () => 900,
        onChange: () => undefined,
        now: () => clock,
      },
      markDE,
    );
    const answerNext = async () => {
      const next = scores.shift();
      clock += opts.slowMs ?? 100;
      finish?.(readJobStatus({ state: 'done', scores: next }));
      await new Promise((r) => setTimeout(r, 0));
    };
    return { d, requests, commits, confirms, answerNext, set doc(v: SessionDoc) { current = v; } };
  }

  it('asks who, compares, asks about a phrase and compares again after a yes', async () => {
    const t = dialog([
      [
        [0.8, 0.3],
        [0.9, 0.1],
        [0.61, 0.58],
      ],
      [
        [0.8, 0.3],
        [0.9, 0.1],
        [0.61, 0.58],
      ],
    ]);
    expect(t.d.view.step).toBe('who');
    t.d.choose(anna);
    expect(t.d.view.step).toBe('compare');
    await t.answerNext();
    expect(t.d.view).toMatchObject({ step: 'card', questions: { card: { phrase: 0, group: 0 } }, counts: ['1 phrase goes to Anna.'] });
    t.d.answer('yes');
    expect(t.d.view).toMatchObject({ step: 'end', comparing: true, counts: ['2 phrases go to Anna.'] });
    expect(t.requests).toHaveLength(2);
    await t.answerNext();
    expect(t.d.view).toMatchObject({ step: 'end', comparing: false });
    t.d.back();
    expect(t.d.view.step).toBe('card');
    t.d.answer('yes');
    await t.answerNext();
    expect(await t.d.done()).toBe(true);
    expect(t.commits).toHaveLength(1);
    expect(t.d.view.closed).toBe(true);
  });

  it('waits for three yes answers between slow comparisons', async () => {
    const rows = [
      [0.9, 0.1],
      [0.9, 0.1],
      [0.9, 0.1],
    ];
    const d = session();
    d.sections[0].entries.push(line(6, 'diar-m-b', 25, 'i j', 0.3), line(7, 'diar-m-b', 28, 'k l', 0.3));
    const t = dialog([[...rows, [0.9, 0.1], [0.2, 0.9]]], { slowMs: 12_000 });
    t.doc = d;
    t.d.choose(anna);
    await t.answerNext();
    expect(t.d.view.questions.card).not.toBeNull();
    t.d.answer('yes');
    t.d.answer('yes');
    expect(t.requests).toHaveLength(1);
    t.d.answer('yes');
    expect(t.requests).toHaveLength(2);
  });

  it('shows why a comparison failed and what Done still does', async () => {
    const t = dialog([]);
    t.d.choose(anna);
    await t.answerNext();
    expect(t.d.view.error).toBe('The Ossler could not compare the voices. Select Done to move the words that you selected.');
  });

  it.each([
    ['locked', 'The Ossler is improving the transcript. You can edit it when this is done.'],
    ['failed', 'The Ossler could not save the change. Your answers are still here. Select Done again.'],
  ] as const)('stays open when the save is %s', async (result, message) => {
    const t = dialog([[[0.8, 0.3]]], { commit: result });
    t.d.choose(anna);
    await t.answerNext();
    expect(await t.d.done()).toBe(false);
    expect(t.d.view).toMatchObject({ closed: false, doneError: message, saving: false });
  });

  it('tells when the plan cannot be made, asks before closing with answers, and closes when the voice is gone', async () => {
    const t = dialog([[[0.8, 0.3]]]);
    t.d.choose({ speakerId: 'diar-m-b', name: 'Voice 1' });
    expect(t.d.view.planError).toBe('This line changed. Close this window and select the words again.');
    t.d.choose(anna);
    await t.answerNext();
    t.d.answer('no');
    expect(await t.d.close()).toBe(true);
    expect(t.confirms).toEqual(['Close without saving?']);

    const u = dialog([]);
    u.d.choose(anna);
    const gone = session();
    gone.speakers = gone.speakers.filter((s) => s.id !== 'diar-m-b');
    u.doc = gone;
    u.d.check();
    expect(u.d.view.closed).toBe(true);
  });
});
