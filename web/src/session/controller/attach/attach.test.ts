import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AttachPort, AttachSessionLike, AttachSessionOptions, AttachSink, DoorState, SummonHooks } from '../ports';
import { harness, inTab, otherPages, settle, type Harness } from '../testing/harness';
import { mergeMeetingSections } from './attach';
import { identityKeyOf, tokenSubject } from './identity';
import { rms } from '../../audio/pcm';
import { component, sine } from '../../testing/pcm';
import { RemoteVoiceRecorder } from './remoteRecorder';
import { joinScope } from './summons';

const T0 = Date.UTC(2026, 0, 5, 10, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  vi.useRealTimers();
});

const b64url = (o: unknown) => btoa(String.fromCharCode(...new TextEncoder().encode(JSON.stringify(o)))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const TOKEN = `h.${b64url({ sub: 'user-7' })}.sig`;

class FakeAttach implements AttachPort {
  pairingValue = 1;
  private pairingListeners = new Set<() => void>();
  sessions: { options: AttachSessionOptions; sink: AttachSink; detached: { leave: boolean }[] }[] = [];
  door: DoorState | null = 'adjourned';
  doorReads = 0;
  startFails: unknown = null;
  pairing = {
    current: () => this.pairingValue,
    subscribe: (l: () => void) => {
      this.pairingListeners.add(l);
      return () => this.pairingListeners.delete(l);
    },
    token: () => TOKEN,
  };

  parseInvite(link: string) {
    const m = /^(https?:\/\/[^/]+)\/room\/([A-Za-z0-9-]+)$/.exec(link);
    return m ? { inviteUrl: link, roomOrigin: m[1], sessionId: m[2] } : null;
  }
  agentIdentity = async () => 'agent-1';
  resolveService = async () => 'https://svc.example';
  trust = async () => undefined;
  loadMedia = async () => ({});
  errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
  readDoor = async () => {
    this.doorReads += 1;
    return this.door;
  };
  createSession(options: AttachSessionOptions): AttachSessionLike {
    const rec = { options, sink: options.sink, detached: [] as { leave: boolean }[] };
    this.sessions.push(rec);
    return {
      start: async () => {
        if (this.startFails) throw this.startFails;
        options.sink.phase('attached');
      },
      detach: async (o) => {
        rec.detached.push(o);
        options.sink.phase('detached');
      },
    };
  }
  changePairing(): void {
    this.pairingValue += 1;
    for (const l of this.pairingListeners) l();
  }
  get sink(): AttachSink {
    return this.sessions[this.sessions.length - 1].sink;
  }
}

const LINK = 'https://room.example/room/meet-42';

async function attached(h: Harness, port: FakeAttach, start = T0 - 60_000): Promise<string> {
  expect(await h.controller.attachToMeeting(LINK)).toBeNull();
  port.sink.session({ start, title: 'Weekly sync', sections: [{ id: 'a', title: 'Intro' }, { id: 'b', title: 'Plans' }] });
  await settle();
  return h.controller.st().sessionId as string;
}

describe('attaching to an online meeting', () => {
  it('refuses while a local meeting is live and changes nothing', async () => {
    const port = new FakeAttach();
    const h = harness({ attach: port });
    h.controller.newMeeting();
    h.controller.begin();
    const before = h.controller.st().sessionId;
    expect(await h.controller.attachToMeeting(LINK)).toBe('The Ossler is in another session. End that session, then invite the Ossler again.');
    expect(port.sessions).toHaveLength(0);
    expect(h.controller.st()).toMatchObject({ sessionId: before, attach: null });
  });

  it('a link without /room/ is not an invite', async () => {
    const port = new FakeAttach();
    const h = harness({ attach: port });
    const answer = await h.controller.attachToMeeting('https://room.example/lobby');
    expect(answer).toContain('not a meeting invite link');
    expect(h.controller.st().attach).toMatchObject({ phase: 'detached', error: answer });
    expect(h.controller.st().active).toBe(false);
  });

  it('records the meeting as a live session on meeting time and stores it when detached', async () => {
    const port = new FakeAttach();
    const h = harness({ attach: port });
    const id = await attached(h, port);
    expect(id).toMatch(/^2026-01-05-weekly-sync-/);
    let s = h.controller.st();
    expect(s).toMatchObject({ phase: 'live', active: true, attachedFlag: true, currentSection: 'a', currentSpeaker: 'you' });
    expect(s.sections.map((x) => x.title)).toEqual(['Intro', 'Plans']);
    expect(h.controller.now()).toBeCloseTo(60, 3);
    expect(port.sessions[0].options).toMatchObject({ service: 'https://svc.example', meetingId: 'meet-42', identity: 'agent-1', token: TOKEN, name: 'Ossler' });
    expect(h.calls('capture_alive').length).toBeGreaterThan(0);

    const sink = port.sink;
    sink.speaker({ id: 'p-1', name: 'Mia', cursor: 1 });
    sink.entry({ cursor: 2, sectionId: 'a', speakerId: 'p-1', text: 'Welcome all', at: 61, words: [{ w: 'Welcome', t0: 0, t1: 200 }, { w: 'all', t0: 300, t1: 500 }] });
    sink.sectionChange('b');
    sink.entry({ cursor: 3, sectionId: 'b', speakerId: 'you', text: 'Plans first', at: 70 });
    sink.notice('one');
    sink.notice('two');
    s = h.controller.st();
    expect(s.sections.map((x) => x.entries.map((e) => [e.text, e.src]))).toEqual([[['Welcome all', 'room']], [['Plans first', 'room']]]);
    expect(s.sections[0].entries[0].words).toEqual([
      { w: 'Welcome', t: 61 },
      { w: 'all', t: 61.3 },
    ]);
    expect(s.attach?.notices).toEqual(['one', 'two']);
    expect(h.controller.menubarNow(Date.now()).heard).toEqual(['Mia', 'You']);
    // The card's recording chip follows what the attach session says it keeps.
    expect(s.attach?.recording).toBe(false);
    sink.recording(true);
    expect(h.controller.st().attach?.recording).toBe(true);
    sink.recording(false);
    expect(h.controller.st().attach?.recording).toBe(false);

    // Listening locally does nothing while attached; ending detaches with leave.
    await h.controller.toggleListening({ agreed: true });
    expect(h.mic.starts).toBe(0);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle(60);
    expect(h.dialogs.asked[0].title).toBe('Detach from the meeting?');
    expect(port.sessions[0].detached).toEqual([{ leave: true }]);
    s = h.controller.st();
    expect(s).toMatchObject({ phase: 'done', active: false });
    const doc = h.vault.doc(id);
    expect(doc).toMatchObject({ phase: 'done', attached: true });
    expect(doc?.speakers.map((x) => x.name)).toEqual(['You', 'Mia']);
    expect(h.holds().at(-1)).toBe(false);
  });

  it('a pairing change during the attach aborts it', async () => {
    const port = new FakeAttach();
    const h = harness({ attach: port });
    port.trust = async () => {
      port.changePairing();
    };
    const answer = await h.controller.attachToMeeting(LINK);
    expect(answer).toBe('The account changed while the Ossler attached. Attach again.');
    expect(h.controller.st().attach).toMatchObject({ phase: 'detached', error: answer });
    expect(port.sessions).toHaveLength(0);
  });

  it('cancelled while it connects, before the meeting is asked, the attach stops there', async () => {
    const port = new FakeAttach();
    const h = harness({ attach: port });
    let identityRead: (id: string) => void = () => undefined;
    port.agentIdentity = () => new Promise<string>((ok) => (identityRead = ok));
    const answer = h.controller.attachToMeeting(LINK);
    await settle();
    expect(h.controller.st().attach?.phase).toBe('connecting');
    await h.controller.detachFromMeeting({ leave: true });
    expect(h.controller.st().attach).toBeNull();
    identityRead('agent-1');
    expect(await answer).toBeNull();
    expect(port.sessions).toHaveLength(0);
    expect(h.controller.st()).toMatchObject({ attach: null, active: false });
  });

  it('a failing start shows the attach error and leaves nothing active', async () => {
    const port = new FakeAttach();
    port.startFails = new Error('The meeting refused the Ossler.');
    const h = harness({ attach: port });
    expect(await h.controller.attachToMeeting(LINK)).toBe('The meeting refused the Ossler.');
    expect(h.controller.st()).toMatchObject({ active: false, phase: 'home' });
    expect(h.holds().at(-1)).toBe(false);
  });
});

// The window and every browser tab share one microphone: no door of a page attaches while
// another page runs the program's meeting.
describe('attaching while another page runs the meeting', () => {
  const REFUSED = 'The meeting “Plan” is live in a browser tab. End it there before you attach to another meeting.';

  function page(now: ReturnType<typeof inTab> | null, known = now) {
    let hooks: SummonHooks | null = null;
    const port = new FakeAttach();
    const live = otherPages(now, known);
    const h = harness({ attach: port, live, summons: (k) => ((hooks = k), { start: () => undefined, stop: () => undefined }) });
    return { h, port, live, hooks: hooks as unknown as SummonHooks };
  }

  const doors = {
    'an invite link': (t: ReturnType<typeof page>) => t.h.controller.attachToMeeting(LINK),
    'a summons': (t: ReturnType<typeof page>) => t.hooks.attach({ sessionId: 'meet-42', roomOrigin: 'https://room.example' }),
  };

  it.each([
    ['an invite link', 'nothing live anywhere', null, null, null],
    ['a summons', 'nothing live anywhere', null, null, null],
    ['an invite link', 'a tab runs a meeting', inTab('Plan'), inTab('Plan'), REFUSED],
    ['a summons', 'a tab runs a meeting', inTab('Plan'), inTab('Plan'), REFUSED],
    // The last reading had nothing yet: the claim is what refuses it.
    ['an invite link', 'a tab began one since the last reading', inTab('Plan'), null, REFUSED],
    ['a summons', 'a tab began one since the last reading', inTab('Plan'), null, REFUSED],
  ] as const)('%s, %s', async (door, _n, now, known, refused) => {
    const t = page(now, known);
    const answer = await doors[door](t);
    expect(t.live.taken).toEqual([{ session: '', title: '', kind: 'attached' }]);
    expect(answer).toBe(refused);
    expect(t.port.sessions).toHaveLength(refused ? 0 : 1);
    expect(t.h.controller.st()).toMatchObject(refused ? { active: false, attach: { phase: 'detached', error: refused } } : { active: true });
  });

  it('the summons poll is told before it asks the service, with the same line', () => {
    expect(page(inTab('Plan')).hooks.refusal()).toBe(REFUSED);
    expect(page(null).hooks.refusal()).toBeNull();
  });

  it('the claim names the meeting the account is in when the summons is for it', async () => {
    const t = page(null);
    t.hooks.meeting({ sessionId: 'meet-42', roomOrigin: 'https://room.example', title: 'Weekly sync' });
    await t.hooks.attach({ sessionId: 'meet-42', roomOrigin: 'https://room.example' });
    expect(t.live.taken).toEqual([{ session: '', title: 'Weekly sync', kind: 'attached' }]);
  });

  it('an adjourned meeting that continues is not attached again while a tab runs a meeting', async () => {
    const t = page(null);
    await attached(t.h, t.port);
    t.port.sink.phase('detached', null, 'adjourned');
    await settle(60);
    t.live.now = inTab('Plan');
    t.port.door = 'open';
    vi.advanceTimersByTime(10_000);
    await settle(60);
    expect(t.port.sessions).toHaveLength(1);
    expect(t.h.controller.st()).toMatchObject({ active: false, attach: { phase: 'detached', error: REFUSED } });
    expect(t.h.controller.menubarNow(Date.now()).reopenWait).toBe(false);
  });
});

describe('an adjourned meeting that continues', () => {
  it('is attached again by the door watch and continues the same session without repeating lines', async () => {
    const port = new FakeAttach();
    const h = harness({ attach: port });
    const id = await attached(h, port);
    const sink = port.sink;
    sink.entry({ cursor: 1, sectionId: 'a', speakerId: 'you', text: 'First part', at: 60 });
    sink.phase('detached', null, 'adjourned');
    await settle(60);
    expect(h.controller.st()).toMatchObject({ phase: 'done', sessionId: id });
    expect(h.controller.menubarNow(Date.now())).toMatchObject({ reopenWait: true, reopenTitle: 'Weekly sync' });
    // The section's summary: an unedited one goes when a new line arrives, an edited one stays.
    await h.controller.voices.editSummaryText('b', 'kept by the user');
    await h.controller.access.commit(id, (d) => ({ ...d, sections: d.sections.map((x) => (x.id === 'a' ? { ...x, summary: { text: 'auto', actions: [] } } : x)) }));

    vi.advanceTimersByTime(10_000);
    await settle();
    expect(port.doorReads).toBe(1);
    expect(port.sessions).toHaveLength(1);
    port.door = 'open';
    vi.advanceTimersByTime(10_000);
    await settle(60);
    expect(port.sessions).toHaveLength(2);
    const again = port.sink;
    again.session({ start: T0 - 60_000, title: 'Weekly sync', sections: [{ id: 'a', title: 'Intro' }, { id: 'c', title: 'New' }, { id: 'b', title: 'Plans' }] });
    await settle();
    const s = h.controller.st();
    expect(s).toMatchObject({ phase: 'live', sessionId: id });
    expect(s.sections.map((x) => x.id)).toEqual(['a', 'c', 'b']);
    again.entry({ cursor: 1, sectionId: 'a', speakerId: 'you', text: 'First part', at: 60 });
    again.entry({ cursor: 2, sectionId: 'a', speakerId: 'you', text: 'After the break', at: 85 });
    again.entry({ cursor: 3, sectionId: 'b', speakerId: 'you', text: 'More plans', at: 90 });
    const after = h.controller.st().sections;
    expect(after[0].entries.map((e) => e.text)).toEqual(['First part', 'After the break']);
    expect(after[0].summary).toBeUndefined();
    expect(after[2].summary?.text).toBe('kept by the user');
  });

  it('the door answering "ended" stops the watch and says so', async () => {
    const port = new FakeAttach();
    const h = harness({ attach: port });
    await attached(h, port);
    port.sink.phase('detached', null, 'adjourned');
    await settle(60);
    port.door = 'ended';
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(h.controller.menubarNow(Date.now()).reopenWait).toBe(false);
    expect(h.controller.st().attach?.reason).toBe('The meeting ended.');
    vi.advanceTimersByTime(30_000);
    await settle();
    expect(port.doorReads).toBe(1);
  });
});

describe('meeting pieces', () => {
  it('inserts the meeting sections a document lacks after their nearest known predecessor', () => {
    const doc = [
      { id: 'a', title: 'A', entries: [] },
      { id: 'b', title: 'B', entries: [] },
    ];
    expect(mergeMeetingSections(doc, [{ id: 'x', title: 'X' }, { id: 'a', title: 'A' }, { id: 'y', title: 'Y' }, { id: 'b', title: 'B' }, { id: 'z', title: 'Z' }]).map((s) => s.id)).toEqual(['x', 'a', 'y', 'b', 'z']);
  });

  it.each([
    ['token with a subject', TOKEN, 'agent-1\u0000user-7'],
    ['no token', null, 'agent-1\u0000'],
    ['token without a subject', `h.${b64url({ name: 'x' })}.s`, null],
    ['unreadable token', 'not-a-token', null],
  ])('identity key: %s', (_n, token, key) => {
    expect(identityKeyOf('agent-1', token)).toBe(key);
  });

  it('reads a base64url subject with characters that differ from base64', () => {
    expect(tokenSubject(`h.${b64url({ sub: 'ü>?~' })}.s`)).toBe('ü>?~');
  });

  it.each([
    [{ transcript: true, notes: true, change: false }, ['runtime', 'meta', 'transcript', 'doc'], ['runtime.propose', 'whisper.post', 'doc.suggest_patch']],
    [{ transcript: false, notes: false, change: false }, ['runtime', 'meta'], ['runtime.propose', 'whisper.post']],
  ])('the room switches give the topics and commands of a join', (switches, topics, commands) => {
    expect(joinScope(switches)).toEqual({ topics, commands });
  });

  it('change on adds the meeting commands that change the room', () => {
    const { commands } = joinScope({ transcript: true, notes: false, change: true });
    expect(commands).toContain('session.advance');
    expect(commands).not.toContain('doc.suggest_patch');
  });
});

describe('the recorder of meeting voices', () => {
  it.each([
    // 13 kHz lies above what 16 kHz holds: a box average folded it to 3 kHz at 0.017 (48 kHz) and
    // 0.012 (44.1 kHz); cut anew in each block, it also lost a sample of every 4096, which drifts
    // 1 kHz away from the clock (0.092 of its 0.1 in the second).
    [44100, 1000, 0.1],
    [44100, 13000, 0],
    [48000, 1000, 0.1],
    [48000, 13000, 0],
  ])('brings a voice at %i Hz to 16 kHz, block after block: %i Hz comes out at %f', (rate, hz, level) => {
    const r = new RemoteVoiceRecorder(() => 10);
    const voice = sine(hz, 1, rate);
    for (let at = 0; at < voice.length; at += 4096) r.feed('a', voice.subarray(at, at + 4096), rate);
    const stored = Float32Array.from(r.slice([{ from: 0, to: 100 }])?.pcm ?? [], (v) => v / 32768);
    // The converter holds back under a millisecond, waiting for more input.
    expect(stored.length).toBeGreaterThan(16000 - 16);
    const settled = stored.subarray(800, 15200);
    expect(component(settled, hz)).toBeCloseTo(level, 2);
    expect(rms(settled)).toBeCloseTo(level / Math.SQRT2, 2);
  });

  it('places chunks on the clock, keeps a lane going within 2 s and mixes the voices', () => {
    let clock = 10;
    const r = new RemoteVoiceRecorder(() => clock);
    const tone = (n: number, v: number) => Int16Array.from({ length: n }, () => v);
    const scaled = (v: number) => Math.trunc((v / 32768) * 32767);
    r.feed('a', tone(16000, 1000), 16000);
    r.feed('b', tone(48000, 2000), 48000);
    clock = 11.5;
    // Half a second late: within 2 s the lane goes on where it was.
    r.feed('a', tone(8000, 1000), 16000);
    const slice = r.slice([{ from: 0, to: 100 }]);
    expect(slice?.ranges).toEqual([{ from: 10, to: 11.5 }]);
    expect(slice?.pcm.length).toBe(24000);
    expect(Math.abs((slice?.pcm[100] ?? 0) - scaled(3000))).toBeLessThanOrEqual(1);
    expect(slice?.pcm[16000 + 10]).toBe(scaled(1000));
    clock = 20;
    r.feed('a', tone(1600, 1000), 16000);
    expect(r.clip([{ from: 19.95, to: 20.05 }])).toEqual([]);
    expect(r.slice([{ from: 19, to: 21 }])?.ranges).toEqual([{ from: 19, to: 20.1 }]);
  });
});
