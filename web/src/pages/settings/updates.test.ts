import { describe, expect, it } from 'vitest';
import type { UpdateStatus } from '../../platform/types';
import { ManualTimers, settle } from './testing';
import { bannerShown, UpdateStore, versionHint, type UpdateView } from './updates';

const status = (state: UpdateStatus['state'], next: string | null = null, error: string | null = null): UpdateStatus => ({ state, current: '1.4.0', next, error });

function rig(first: UpdateStatus, polls = true) {
  const timers = new ManualTimers();
  const sent: string[] = [];
  let current = first;
  let restartFails: string | null = null;
  const store = new UpdateStore(
    {
      updateStatus: async () => {
        sent.push('status');
        return current;
      },
      updateCheck: async () => void sent.push('check'),
      updateRestart: async () => {
        sent.push('restart');
        if (restartFails) throw new Error(restartFails);
      },
    },
    polls,
    timers,
  );
  return {
    store,
    timers,
    sent,
    setStatus: (s: UpdateStatus) => void (current = s),
    failRestart: (m: string) => void (restartFails = m),
  };
}

describe('update store', () => {
  it('reads every 30 s, and every second while a check, download or install runs', async () => {
    const r = rig(status('current'));
    r.store.subscribe(() => {});
    await settle();
    expect(r.timers.delays()).toEqual([30_000]);
    r.setStatus(status('downloading', '1.5.0'));
    r.timers.fire();
    await settle();
    expect(r.timers.delays()).toEqual([1000]);
  });

  it('of two status reads, an answer stays unless a later read answered; a later read that failed keeps it', async () => {
    const answers: Array<{ ok: (s: UpdateStatus) => void; fail: (e: Error) => void }> = [];
    const store = new UpdateStore(
      {
        updateStatus: () => new Promise<UpdateStatus>((ok, fail) => void answers.push({ ok, fail })),
        updateCheck: async () => undefined,
        updateRestart: async () => undefined,
      },
      true,
      new ManualTimers(),
    );
    store.subscribe(() => {});
    void store.check();
    await settle();
    expect(answers).toHaveLength(2);
    answers[1].fail(new Error('The Ossler did not answer.'));
    await settle();
    answers[0].ok(status('ready', '1.5.0'));
    await settle();
    expect(store.get()).toEqual(status('ready', '1.5.0'));
    // An older answer never replaces a newer one.
    void store.refresh();
    void store.refresh();
    await settle();
    answers[3].ok(status('current'));
    await settle();
    answers[2].ok(status('downloading', '1.6.0'));
    await settle();
    expect(store.get()).toEqual(status('current'));
  });

  it('outside the desktop program reads nothing on its own', async () => {
    const r = rig(status('current'), false);
    r.store.subscribe(() => {});
    await settle();
    expect(r.sent).toEqual([]);
    expect(r.timers.delays()).toEqual([]);
  });

  it('a restart refused because a meeting is active shows the reason until the next version changes or the user checks again', async () => {
    const r = rig(status('ready', '1.5.0'));
    r.store.subscribe(() => {});
    await settle();
    const why = await r.store.restart(async () => 'A meeting is active. End it before you restart the Ossler.');
    expect(why).toBe('A meeting is active. End it before you restart the Ossler.');
    expect(r.sent).not.toContain('restart');
    expect(versionHint(r.store.view(), null)).toBe('A meeting is active. End it before you restart the Ossler.');
    r.setStatus(status('ready', '1.6.0'));
    await r.store.refresh();
    expect(versionHint(r.store.view(), null)).toBe('Version 1.6.0 is ready. Restart the Ossler to use it.');
    r.setStatus(status('ready', '1.5.0'));
    await r.store.refresh();
    expect(versionHint(r.store.view(), null)).toBe('A meeting is active. End it before you restart the Ossler.');
    await r.store.check();
    expect(r.store.view().refusal).toBeNull();
  });

  it('a failed restart becomes the refusal with its text, and pressed ends', async () => {
    const r = rig(status('installed', '1.5.0'));
    r.store.subscribe(() => {});
    await settle();
    r.failRestart('The new version could not be installed.');
    expect(await r.store.restart(async () => null)).toBe('The new version could not be installed.');
    expect(r.store.view()).toMatchObject({ pressed: false, refusal: { why: 'The new version could not be installed.', version: '1.5.0' } });
  });
});

describe('version hint and banner', () => {
  const view = (over: Partial<UpdateView>): UpdateView => ({ status: null, refusal: null, pressed: false, later: null, ...over });
  const hints: Array<[string, UpdateView, string | null, string | null]> = [
    ['off shows nothing', view({ status: status('off') }), null, null],
    ['current', view({ status: status('current') }), null, 'The Ossler checks for a new version every six hours.'],
    ['checking', view({ status: status('checking') }), null, 'The Ossler checks for a new version.'],
    ['the gate blocks only while a restart is offered', view({ status: status('current') }), 'Block', 'The Ossler checks for a new version every six hours.'],
    ['the gate before the status error', view({ status: status('ready', '2.0.0', 'Disk full') }), 'Block', 'Block'],
    ['the status error before the line', view({ status: status('current', null, 'No network') }), null, 'No network'],
    ['a refusal for another version is not shown', view({ status: status('ready', '2.0.0'), refusal: { why: 'Old', version: '1.9.0' } }), null, 'Version 2.0.0 is ready. Restart the Ossler to use it.'],
  ];
  it.each(hints)('%s', (_n, v, block, hint) => expect(versionHint(v, block)).toBe(hint));

  const banners: Array<[string, UpdateView, boolean, boolean]> = [
    ['ready and idle', view({ status: status('ready', '2.0.0') }), false, true],
    ['not while a session is active', view({ status: status('ready', '2.0.0') }), true, false],
    ['not for a version put off with Later', view({ status: status('installed', '2.0.0'), later: '2.0.0' }), false, false],
    ['again for a newer version after Later', view({ status: status('installed', '2.1.0'), later: '2.0.0' }), false, true],
    ['a refusal brings it back after Later', view({ status: status('ready', '2.0.0'), later: '2.0.0', refusal: { why: 'x', version: '2.0.0' } }), false, true],
    ['not while downloading', view({ status: status('downloading', '2.0.0') }), false, false],
  ];
  it.each(banners)('%s', (_n, v, active, shown) => expect(bannerShown(v, active)).toBe(shown));
});
