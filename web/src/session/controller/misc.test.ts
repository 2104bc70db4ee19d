import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import type { SessionDoc } from '../doc/types';
import { idlePipeline, type PipelinePort, type ShareConnection, type ShareEdit, type SharePort, type Summon, type SummonHooks } from './ports';
import { doc as baseDoc } from '../testing/fixtures';
import { translate } from '../texts';
import { harness, inTab, otherPages, settle, type Harness } from './testing/harness';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 0, 5, 9));
});

afterEach(() => {
  vi.useRealTimers();
});

const done = (id: string, title: string): SessionDoc =>
  baseDoc({
    id,
    title,
    createdAt: '2026-01-01T09:00:00.000Z',
    updatedAt: '2026-01-01T09:00:00.000Z',
    elapsed: 10,
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', text: 'hi', at: 1, src: 'mic' }] }],
  });

describe('the engine state', () => {
  // The browser view asks over HTTP, one request each: a slow answer may come after a newer one.
  it('an answer that comes back after a newer one does not replace it', async () => {
    const answers: Array<(status: unknown) => void> = [];
    const h = harness({}, (shell) => shell.on('engine_status', () => new Promise((done) => answers.push(done))));
    await settle();
    // The first ask is the controller's own, at its start; the model is changed, and it asks again.
    void h.controller.refreshEngine();
    await settle();
    expect(answers).toHaveLength(2);
    answers[1]({ ready: true, flavor: 'parakeet', model: '/m/new.gguf' });
    await settle();
    answers[0]({ ready: true, flavor: 'moonshine', model: '/m/old.gguf' });
    await settle();
    expect(h.controller.st().engine).toMatchObject({ model: '/m/new.gguf' });
  });
});

describe('moving the vault', () => {
  it.each([
    ['while a meeting is live', 'live', 'End the meeting “Plan” before you move the vault.'],
    ['while a finished session is open', 'done', 'Close the session “Plan” before you move the vault.'],
    ['at home', 'home', null],
  ] as const)('is refused %s', async (_n, where, block) => {
    const h = harness({}, (shell) => shell.on('vault_set_dir', null));
    if (where !== 'home') {
      h.vault.put({ ...done('2026-01-01-plan-aaaa', 'Plan'), phase: where });
      await h.controller.openSession('2026-01-01-plan-aaaa');
    }
    expect(h.controller.st().folderBlock).toBe(block);
    if (block) await expect(h.controller.moveVault('/elsewhere')).rejects.toThrow(block);
    else {
      const version = h.controller.st().listVersion;
      expect(await h.controller.moveVault('/elsewhere')).toBe('/home/user/Sessions');
      expect(h.calls('vault_set_dir')).toEqual([{ dir: '/elsewhere' }]);
      expect(h.controller.st().listVersion).toBeGreaterThan(version);
    }
  });
});

describe('the vault folder shown', () => {
  // Each ask of the folder is a task of its own on the program's side; one asked before a
  // move may answer after it.
  it('a folder read before a move that answers after it does not bring the old folder back', async () => {
    let folder = '/home/user/Sessions';
    const reads: Array<() => void> = [];
    const h = harness({}, (shell) =>
      shell
        .on('vault_path', () => {
          const seen = folder;
          return new Promise((done) => reads.push(() => done(seen)));
        })
        .on('vault_set_dir', (a: Record<string, unknown>) => void (folder = a.dir as string)),
    );
    await settle();
    // The controller's own read at its start, and one of the sessions page.
    const early = h.controller.checkVault();
    await settle();
    expect(reads).toHaveLength(2);
    const moved = h.controller.moveVault('/elsewhere');
    await settle();
    reads[2]();
    expect(await moved).toBe('/elsewhere');
    for (const answer of reads.slice(0, 2)) answer();
    await early;
    await settle();
    expect(h.controller.st().vaultDir).toBe('/elsewhere');
  });
});

describe('the update restart gate', () => {
  it('is blocked while a session is active and lets the hold go when nothing blocks', async () => {
    const h = harness();
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    const active = translate('ossler.update.blockActive');
    expect(h.controller.restartGate.block).toBe(active);
    expect(await h.controller.restartGate.prepare()).toBe(active);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle(60);
    expect(await h.controller.restartGate.prepare()).toBeNull();
    expect(h.holds().at(-1)).toBe(false);
  });
});

describe('closing the window', () => {
  it.each([
    ['keep hides to the panel', true, 'keep', 'menubar_hide'],
    ['quit while idle quits without asking again', true, 'quit', 'session_quit'],
    ['quit without a panel quits too', false, 'quit', 'session_quit'],
  ] as const)('%s', async (_n, panel, choice, cmd) => {
    const h = harness({}, (shell) => shell.on('menubar_shown', panel));
    h.dialogs.answer(choice);
    await h.controller.closeWindow();
    expect(h.dialogs.asked[0].title).toBe('Quit the Ossler?');
    expect(h.dialogs.asked).toHaveLength(1);
    expect(h.calls(cmd)).toHaveLength(1);
  });

  // Hidden while no panel shows the menubar item, the window could only come back by starting
  // the program again: the question then offers no hiding, and says so.
  it.each([
    ['idle with a panel', null, true, ['quit', 'keep'], 'The Ossler can keep running from its icon in the panel. Once it is paired with your account, a meeting can invite it while it runs.'],
    ['idle without a panel', null, false, ['quit', 'stay'], 'No panel of this desktop shows the Ossler’s icon, so the Ossler cannot keep running without its window.'],
    ['live with a panel', 'listening', true, ['keep', 'quit'], 'The Ossler is listening to “Standup”. It can keep listening from its icon in the panel.'],
    ['live without a panel', 'listening', false, ['stay', 'quit'], 'The Ossler is listening to “Standup”. It keeps listening while its window stays open.'],
    // Held but not listening (paused, the microphone gone, Listen not pressed yet): not said to listen.
    ['live, not listening, with a panel', 'held', true, ['keep', 'quit'], 'The meeting “Standup” is still open. The Ossler is not listening now. It can keep the meeting open from its icon in the panel.'],
    ['live, not listening, without a panel', 'held', false, ['stay', 'quit'], 'The meeting “Standup” is still open. The Ossler is not listening now. The meeting stays open while the window stays open.'],
  ] as const)('offers hiding only where a panel shows the item: %s', async (_n, live, panel, choices, lede) => {
    const h = harness({}, (shell) => shell.on('menubar_shown', panel));
    if (live) {
      h.controller.newMeeting();
      h.controller.setTitle('Standup');
      h.controller.begin();
      await settle();
      h.controller.forceState({ listening: live === 'listening' });
    }
    h.dialogs.answer(choices[0] === 'quit' ? choices[1] : choices[0]);
    await h.controller.closeWindow();
    expect(h.dialogs.asked.at(-1)).toMatchObject({ kind: 'choose', lede, choices: [...choices] });
    // Keeping the program without a panel leaves the window where it is.
    expect(h.calls('menubar_hide')).toHaveLength(panel ? 1 : 0);
    expect(h.calls('session_quit')).toHaveLength(0);
    expect(h.controller.st().active).toBe(live !== null);
  });
});

describe('quitting from the window while a browser tab runs the meeting', () => {
  // The tab's claim holds the program, so the shell asks the window's page, which runs nothing itself.
  const quitAsked = async (h: Harness) => {
    h.shell.emit('ossler-close-requested');
    await settle(60);
  };

  it.each([
    ['No keeps the program and the tab’s meeting', inTab('Plan'), null, [false], 'The meeting “Plan” is live in a browser tab. Closing the Ossler stops it there, and what was not saved there yet is lost.', 0],
    ['Yes quits', inTab('Plan'), null, [true], 'The meeting “Plan” is live in a browser tab. Closing the Ossler stops it there, and what was not saved there yet is lost.', 1],
    ['a meeting begun since the last reading is asked about too', inTab('Plan'), 'stale', [false], 'The meeting “Plan” is live in a browser tab. Closing the Ossler stops it there, and what was not saved there yet is lost.', 0],
    ['an untitled meeting is named as the other pages name it', inTab('  '), null, [false], 'The meeting “Meeting” is live in a browser tab. Closing the Ossler stops it there, and what was not saved there yet is lost.', 0],
    ['nothing live anywhere quits without a question', null, null, [], null, 1],
  ] as const)('%s', async (_n, rec, reading, answers, lede, quits) => {
    const live = otherPages(rec, reading === 'stale' ? null : rec);
    const h = harness({ live });
    h.dialogs.answer(...answers);
    await quitAsked(h);
    expect(h.dialogs.asked.map((q) => q.lede)).toEqual(lede ? [lede] : []);
    expect(h.calls('session_quit')).toHaveLength(quits);
  });

  // The German texts name no one (du or Sie), so the formal pages read them as they stand.
  it.each(['de', 'de-x-sie'])('the questions in German (%s)', async (lang) => {
    document.documentElement.lang = lang;
    onTestFinished(() => {
      document.documentElement.lang = 'en';
    });
    const h = harness({ live: otherPages(inTab('Plan')) }, (shell) => shell.on('menubar_shown', true));
    h.dialogs.answer('quit', false);
    await h.controller.closeWindow();
    await quitAsked(h);
    expect(h.dialogs.asked.map((q) => [q.title, q.lede])).toEqual([
      ['Das Meeting weiterlaufen lassen?', 'Das Meeting „Plan“ läuft in einem Browser-Tab. Wird der Ossler beendet, bricht es dort ab. Der Ossler kann über sein Symbol in der Leiste weiterlaufen.'],
      ['Den Ossler schließen?', 'Das Meeting „Plan“ läuft in einem Browser-Tab. Beim Schließen des Osslers bricht es dort ab, und was dort noch nicht gespeichert ist, geht verloren.'],
    ]);
    expect(h.calls('session_quit')).toHaveLength(1);
  });

  it('a reading that does not come back in time goes by the last one', async () => {
    const live = otherPages(inTab('Plan'));
    live.refresh = () => new Promise<void>(() => undefined);
    const h = harness({ live });
    h.dialogs.answer(false);
    const quitting = h.controller.quit(false);
    await settle();
    expect(h.dialogs.asked).toHaveLength(0);
    vi.advanceTimersByTime(1500);
    await quitting;
    expect(h.dialogs.asked.map((q) => q.title)).toEqual(['Close the Ossler?']);
    expect(h.calls('session_quit')).toHaveLength(0);
  });

  it.each([
    ['with a panel', true, ['keep', 'quit'], 'The meeting “Plan” is live in a browser tab. Quitting the Ossler stops it there. The Ossler can keep running from its icon in the panel.'],
    ['without a panel', false, ['stay', 'quit'], 'The meeting “Plan” is live in a browser tab. Quitting the Ossler stops it there. The meeting keeps running while this window stays open.'],
  ] as const)('closing the window names the tab’s meeting and offers keeping first, %s', async (_n, panel, choices, lede) => {
    const h = harness({ live: otherPages(inTab('Plan')) }, (shell) => shell.on('menubar_shown', panel));
    h.dialogs.answer(choices[0]);
    await h.controller.closeWindow();
    expect(h.dialogs.asked).toEqual([expect.objectContaining({ kind: 'choose', title: 'Keep the meeting running?', lede, choices: [...choices] })]);
    expect(h.calls('menubar_hide')).toHaveLength(panel ? 1 : 0);
    expect(h.calls('session_quit')).toHaveLength(0);
  });

  it('Quit in that question quits without asking again', async () => {
    const h = harness({ live: otherPages(inTab('Plan')) });
    h.dialogs.answer('quit');
    await h.controller.closeWindow();
    expect(h.dialogs.asked.map((q) => q.title)).toEqual(['Keep the meeting running?']);
    expect(h.calls('session_quit')).toHaveLength(1);
  });

  it('a tab that began its meeting while the idle question was up is asked about before the quit', async () => {
    const live = otherPages(null);
    const h = harness({ live });
    const closing = h.controller.closeWindow();
    await settle();
    expect(h.dialogs.asked.map((q) => q.title)).toEqual(['Quit the Ossler?']);
    live.now = inTab('Plan');
    h.dialogs.open.shift()?.resolve('quit');
    await settle(60);
    expect(h.dialogs.asked.map((q) => q.title)).toEqual(['Quit the Ossler?', 'Close the Ossler?']);
    h.dialogs.open.shift()?.resolve(false);
    await closing;
    expect(h.calls('session_quit')).toHaveLength(0);
  });
});

describe('export', () => {
  it.each([
    ['a saved path', '/home/user/q3-planning.md', { text: 'Saved to /home/user/q3-planning.md.', failed: false }],
    ['a cancelled dialog', null, null],
    ['a failure', { reject: 'no permission' }, { text: 'The export failed: no permission', failed: true }],
  ])('downloads the note under a name from the title: %s', async (_n, answer, notice) => {
    const h = harness({}, (shell) => shell.on('export_markdown', answer));
    h.controller.newMeeting();
    h.controller.setTitle('Q3  Planning');
    h.controller.begin();
    await h.controller.note.download();
    expect(h.calls('export_markdown')[0]).toMatchObject({ filename: 'q3-planning.md' });
    expect(h.calls('export_markdown')[0].content).toContain('Q3  Planning');
    const shown = h.controller.st().exportNote;
    if (notice === null) expect(shown).toBeNull();
    else expect(shown?.failed).toBe(notice.failed);
    vi.advanceTimersByTime(4000);
    expect(h.controller.st().exportNote).toBeNull();
  });

  // A title cleared while the meeting runs must not name the file ".md", which a file
  // manager hides.
  it.each([
    ['an empty title', '', 'meeting.md'],
    ['a blank title', '   ', 'meeting.md'],
  ])('names the exported note after the placeholder for %s', async (_n, title, filename) => {
    const h = harness({}, (shell) => shell.on('export_markdown', '/home/user/x.md'));
    h.controller.newMeeting();
    h.controller.begin();
    h.controller.setTitle(title);
    await h.controller.note.download();
    expect(h.calls('export_markdown')[0]).toMatchObject({ filename });
  });
});

describe('the owner', () => {
  it('names "you" after the owner and merges a listed speaker with the owner\'s name', async () => {
    let identity = { name: '', email: '' };
    const listeners = new Set<() => void>();
    const owner = { identity: () => identity, subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)) };
    const h = harness({ owner });
    h.controller.newMeeting();
    h.controller.addSpeaker('Ada Lovelace');
    h.controller.begin();
    expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['You', 'Ada Lovelace']);
    identity = { name: 'Ada Lovelace', email: '' };
    for (const l of listeners) l();
    expect(h.controller.st().speakers.map((s) => [s.id, s.name])).toEqual([['you', 'Ada Lovelace']]);
  });
});

describe('the owner renamed while the transcript is improved', () => {
  // The naming waits for the improvement, then names "you" as it would have.
  it('names "you" after the new owner name once the improvement ended', async () => {
    let identity = { name: 'Ada', email: '' };
    const listeners = new Set<() => void>();
    const owner = { identity: () => identity, subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)) };
    let running = false;
    const pipe: PipelinePort = { ...idlePipeline, isRunning: () => running };
    const h = harness({ owner, pipeline: () => pipe });
    h.vault.put(done('2026-01-01-plan-aaaa', 'Plan'));
    await h.controller.openSession('2026-01-01-plan-aaaa');
    await settle();
    expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['Ada']);
    running = true;
    identity = { name: 'Ada King', email: '' };
    for (const l of listeners) l();
    expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['Ada']);
    running = false;
    for (const l of listeners) l();
    expect(h.controller.st().speakers.map((s) => s.name)).toEqual(['Ada King']);
  });
});

describe('the live share', () => {
  it('keeps only the later connection when started twice quickly', async () => {
    const conns: { room: string; destroyed: boolean; docs: number }[] = [];
    const pending: ((c: ShareConnection) => void)[] = [];
    let room = 0;
    const port: SharePort = {
      newRoomId: () => `room-${++room}`,
      link: (r) => `https://share.example/ossler/share/${r}`,
      connect: (r) =>
        new Promise((resolve) => {
          const rec = { room: r, destroyed: false, docs: 0 };
          conns.push(rec);
          pending.push(() =>
            resolve({
              writeMeta: () => undefined,
              writeDoc: () => void (rec.docs += 1),
              writeEntryText: () => undefined,
              peers: () => 1,
              onPeers: () => () => undefined,
              onEdits: () => () => undefined,
              destroy: () => void (rec.destroyed = true),
            }),
          );
        }),
    };
    const h = harness({ share: port });
    h.vault.put(done('2026-01-01-plan-aaaa', 'Plan'));
    await h.controller.openSession('2026-01-01-plan-aaaa');
    void h.controller.sharing.start();
    void h.controller.sharing.start();
    pending[1](null as never);
    pending[0](null as never);
    await settle();
    expect(conns.map((c) => [c.room, c.destroyed])).toEqual([
      ['room-1', true],
      ['room-2', false],
    ]);
    expect(h.controller.st().share).toMatchObject({ room: 'room-2', live: true });
    expect(conns[1].docs).toBe(1);
    h.controller.sharing.stop();
    expect(conns[1].destroyed).toBe(true);
    expect(h.controller.st().share).toMatchObject({ live: false, ended: true });
  });
});

describe('the live share of a meeting', () => {
  /** A connection that keeps the line texts of every document written to it. */
  function recordingPort() {
    const written: string[][] = [];
    const port: SharePort = {
      newRoomId: () => 'room-1',
      link: (r) => `https://share.example/ossler/share/${r}`,
      connect: async () => ({
        writeMeta: () => undefined,
        writeDoc: (doc: SessionDoc) => void written.push(doc.sections.flatMap((s) => s.entries.map((e) => e.text))),
        writeEntryText: () => undefined,
        peers: () => 1,
        onPeers: () => () => undefined,
        onEdits: () => () => undefined,
        destroy: () => undefined,
      }),
    };
    return { port, written };
  }

  // While the meeting listens, its clock and levels change the state several times a second;
  // a line heard meanwhile still reaches the participants.
  it.each([
    ['a state change every 300 ms', 300],
    ['a state change every 100 ms', 100],
  ])('writes a new line while the meeting runs on: %s', async (_n, every) => {
    const { port, written } = recordingPort();
    const h = harness({ share: port });
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    await h.controller.sharing.start();
    await settle();
    const section = h.controller.st().currentSection!;
    h.controller.appendEntry(section, 'you', 'The budget is capped', 1, 'mic');
    for (let t = 0; t < 4000; t += every) {
      h.controller.forceState({ elapsed: 2 + t / 1000 });
      vi.advanceTimersByTime(every);
    }
    expect(written.some((lines) => lines.includes('The budget is capped'))).toBe(true);
  });
});

describe('a participant\'s summary edit', () => {
  // A summary read from a note or a stored file keeps the keys of its actions in the order
  // they were written there; the share writes them in its own.
  it.each<[string, Record<string, unknown>[], { text: string; done: boolean; mark?: string }[]]>([
    ['keys in the same order', [{ text: 'Send the deck', done: true }], [{ text: 'Send the deck', done: true }]],
    ['keys in another order', [{ done: false, text: 'Send the deck' }], [{ text: 'Send the deck', done: false }]],
    ['a marked box with keys in another order', [{ mark: '/', done: false, text: 'Send the deck' }], [{ text: 'Send the deck', done: false, mark: '/' }]],
  ])('that gives the summary back as it stands leaves it unedited: %s', async (_n, stored, theirs) => {
    let edits: ((e: ShareEdit[]) => void) | null = null;
    const port: SharePort = {
      newRoomId: () => 'room-1',
      link: (r) => `https://share.example/ossler/share/${r}`,
      connect: async () => ({
        writeMeta: () => undefined,
        writeDoc: () => undefined,
        writeEntryText: () => undefined,
        peers: () => 1,
        onPeers: () => () => undefined,
        onEdits: (l) => ((edits = l), () => undefined),
        destroy: () => undefined,
      }),
    };
    const h = harness({ share: port });
    const d = done('2026-01-01-plan-aaaa', 'Plan');
    d.sections[0].summary = { text: 'We agreed.', actions: stored as never };
    h.vault.put(d);
    await h.controller.openSession('2026-01-01-plan-aaaa');
    await h.controller.sharing.start();
    await settle();
    h.controller.sharing.toggleEdits(true);
    (edits as unknown as (e: ShareEdit[]) => void)([{ kind: 'summary', sectionId: 's0', text: 'We agreed.', actions: theirs }]);
    await settle();
    expect(h.controller.st().sections[0].summary?.edited).toBeUndefined();
  });
});

describe('summons', () => {
  it('is busy while a session is active; a join asks with the agent\'s room switches', async () => {
    let hooks: SummonHooks | null = null;
    const h = harness(
      { summons: (k) => ((hooks = k), { start: () => undefined, stop: () => undefined }) },
      (shell) =>
        shell
          .on('local_agents_status', { agents: [{ id: 'claude', ready: true }, { id: 'codex', ready: false }] })
          .on('local_agents_settings_get', { claude: { room: { transcript: false, notes: true, change: false } } })
          .on('local_agent_join', null),
    );
    const k = hooks as unknown as SummonHooks;
    expect(k.busy()).toBe(false);
    expect(await k.readyAgents()).toEqual(['claude']);
    expect(await k.readyAgents()).toEqual(['claude']);
    expect(h.calls('local_agents_status')).toHaveLength(1);
    const summon: Summon = { sessionId: 'meet-1', roomOrigin: 'https://room.example', harness: 'claude' };
    await k.join(summon, 'https://svc.example');
    expect(h.calls('local_agent_join')[0]).toEqual({
      sessionId: 'meet-1',
      harness: 'claude',
      service: 'https://svc.example',
      topics: ['runtime', 'meta', 'doc'],
      commands: ['runtime.propose', 'whisper.post', 'doc.suggest_patch'],
    });
    h.controller.newMeeting();
    h.controller.begin();
    expect(k.busy()).toBe(true);
  });

  it('a meeting found while listening locally pauses and offers to attach; it goes when the meeting does', async () => {
    let hooks: SummonHooks | null = null;
    const h = harness({ summons: (k) => ((hooks = k), { start: () => undefined, stop: () => undefined }) });
    h.controller.newMeeting();
    h.controller.begin();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    const meeting = { sessionId: 'meet-1', roomOrigin: 'https://room.example', title: 'Sync' };
    (hooks as unknown as SummonHooks).meeting(meeting);
    expect(h.controller.st()).toMatchObject({ listening: false, listenAsk: { kind: 'room', meeting }, tavelleMeeting: meeting });
    (hooks as unknown as SummonHooks).meeting(null);
    expect(h.controller.st()).toMatchObject({ listenAsk: null, tavelleMeeting: null });
  });
});
