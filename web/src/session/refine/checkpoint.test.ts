import { describe, expect, it } from 'vitest';
import type { ConfirmQuestion } from '../../kit/ask';
import { checkpointPipeline } from './checkpoint';

type Answer = 'go' | 'stay' | 'open';

function setup(saved: boolean | 'slow', answers: Answer[]) {
  let finishSave: (ok: boolean) => void = () => undefined;
  let timeUp: () => void = () => undefined;
  const asked: { title: string; lede?: string; label: string; aborted: () => boolean }[] = [];
  let discarded = 0;
  const pipeline = {
    saveAndCancelAll: () => (saved === 'slow' ? new Promise<boolean>((r) => (finishSave = r)) : Promise.resolve(saved)),
    discardUnsaved: () => void discarded++,
  };
  const confirm = (q: ConfirmQuestion) => {
    asked.push({ title: q.title, lede: q.lede, label: q.label, aborted: () => q.signal?.aborted === true });
    const a = answers.shift();
    if (a === 'open') return new Promise<boolean>((r) => q.signal?.addEventListener('abort', () => r(false)));
    return Promise.resolve(a === 'go');
  };
  const wait = () => new Promise<void>((r) => (timeUp = r));
  return { pipeline, confirm, wait, asked, discarded: () => discarded, finishSave: (ok: boolean) => finishSave(ok), timeUp: () => timeUp() };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('checkpoint before quitting', () => {
  it('goes on without a question when everything is saved in time', async () => {
    const t = setup(true, []);
    expect(await checkpointPipeline(t.pipeline, t.confirm, 'quit', { wait: t.wait })).toBe(true);
    expect(t.asked).toEqual([]);
  });

  it('shows the waiting question after the grace time and closes it when saving ends', async () => {
    const t = setup('slow', ['open']);
    const p = checkpointPipeline(t.pipeline, t.confirm, 'restart', { wait: t.wait });
    t.timeUp();
    await tick();
    expect(t.asked.map((a) => [a.title, a.lede, a.label])).toEqual([
      [
        'The Ossler saves the finished parts',
        'The Ossler restarts when the parts are saved. If you restart now, the Ossler does these parts again when you continue.',
        'Restart now',
      ],
    ]);
    t.finishSave(true);
    expect(await p).toBe(true);
    expect(t.asked[0].aborted()).toBe(true);
  });

  it.each([
    ['quits at once when the user does not wait', 'slow', ['go'], true, 1, 1],
    ['stays when the user closes the waiting question', 'slow', ['stay'], false, 1, 0],
    ['asks again when saving failed and goes on when told', false, ['go'], true, 1, 1],
    ['stays when saving failed and the user stays', false, ['stay'], false, 1, 0],
  ] as const)('%s', async (_name, saved, answers, expected, questions, discards) => {
    const t = setup(saved, [...answers]);
    const p = checkpointPipeline(t.pipeline, t.confirm, 'quit', { wait: t.wait });
    if (saved === 'slow') t.timeUp();
    expect(await p).toBe(expected);
    expect(t.asked).toHaveLength(questions);
    expect(t.discarded()).toBe(discards);
    if (saved === false) {
      expect(t.asked[0]).toMatchObject({
        title: 'The Ossler could not save the finished parts',
        lede: 'If you quit now, the Ossler does these parts again when you continue.',
        label: 'Quit now',
      });
    }
  });
});
