// A page that goes away in the middle of a meeting (closed, reloaded, crashed): the recording
// grows in the vault while the meeting runs, the page asks before it leaves, and the meeting
// can be ended or continued from another page with everything recorded so far.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLogSink } from '../../platform/log';
import { encodeWav } from '../audio/pcm';
import { storedChannels } from '../audio/wav';
import { recordingTimeOf } from '../recorder/ranges';
import type { PageEvents } from './controller';
import { harness, MemoryVault, settle, type Harness } from './testing/harness';

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const RATE = 16000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  vi.useRealTimers();
});

/** Listens for `seconds` of a steady tone, a second at a time, as a microphone delivers it. */
async function speak(h: Harness, seconds: number, amp = 0.2): Promise<void> {
  for (let i = 0; i < seconds; i++) {
    h.mic.pcm(1, amp);
    await vi.advanceTimersByTimeAsync(1000);
  }
  await settle();
}

/** A meeting that listened for `seconds` on a page that then went away without a word. */
async function meetingLeftBehind(vault: MemoryVault, seconds = 12): Promise<string> {
  const h = harness({ growMs: 5000 }, () => undefined, vault);
  h.controller.newMeeting();
  h.controller.begin();
  await settle();
  await h.controller.toggleListening({ agreed: true });
  await settle();
  await speak(h, seconds);
  const id = h.controller.st().sessionId as string;
  // Gone: nothing the page would still send arrives.
  vault.failWrites = 'the page is gone';
  h.controller.dispose();
  await settle();
  vault.failWrites = null;
  return id;
}

/** The meeting left behind, opened on another page that listens on for `seconds` of a louder tone. */
async function continuedElsewhere(seconds: number) {
  const vault = new MemoryVault();
  const id = await meetingLeftBehind(vault);
  const h = harness({ growMs: 5000 }, () => undefined, vault);
  await h.controller.openSession(id);
  const resumedAt = h.controller.now();
  await h.controller.toggleListening({ agreed: true });
  await settle();
  await speak(h, seconds, 0.5);
  return { vault, id, h, resumedAt };
}

/** Another page opens the meeting and listens; the first round of growing lands 5 s into it. */
async function takeOver(vault: MemoryVault, id: string, over: Parameters<typeof harness>[0] = {}) {
  const h = harness({ growMs: 5000, ...over }, () => undefined, vault);
  await h.controller.openSession(id);
  const resumedAt = h.controller.now();
  await h.controller.toggleListening({ agreed: true });
  await settle();
  return { h, resumedAt };
}

/** The samples of a stored section recording, per channel. */
function samplesOf(vault: MemoryVault, id: string, section: string): Float32Array[] {
  const bytes = vault.sessions.get(id)?.audio.get(section);
  return (bytes && storedChannels(bytes)) ?? [];
}

describe('a page that goes away mid-meeting', () => {
  it('leaves the recording in the vault up to the last seconds, and the note knows it', async () => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    // Grown at 5 s and 10 s, each time up to a second before the clock.
    const [mic] = samplesOf(vault, id, 's0');
    expect(mic.length).toBe(9 * RATE);
    expect(mic.every((v) => Math.abs(v) > 0.19)).toBe(true);
    expect(vault.doc(id)).toMatchObject({ phase: 'live', audio: ['s0'], audioFormat: 'wav', audioRanges: { s0: [{ from: 0, to: 9 }] } });
  });

  it('ends from another page with what was recorded, finished into the normal recording', async () => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    const h = harness({}, () => undefined, vault);
    expect(await h.controller.openSession(id)).toBe(true);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    expect(h.calls('vault_append_audio').map((a) => [a.section, a.finish])).toEqual([['s0', true]]);
    expect(vault.doc(id)).toMatchObject({ phase: 'done', audio: ['s0'], audioFormats: { s0: 'm4a' }, audioRanges: { s0: [{ from: 0, to: 9 }] } });
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(9 * RATE);
  });

  it('continues on another page and stores the earlier audio with the new at the end', async () => {
    const { vault, id, h, resumedAt } = await continuedElsewhere(3);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    const whole = h.calls('vault_save_audio');
    expect(whole.map((a) => a.section)).toEqual(['s0']);
    const [mic] = storedChannels(Uint8Array.from(atob(whole[0].wavB64 as string), (c) => c.charCodeAt(0))) ?? [];
    // The earlier 9 s as they were, then the new run; the seconds lost with the page are not
    // counted as recorded, and the ranges put the new run back at its time.
    const ranges = vault.doc(id)?.audioRanges?.s0 ?? [];
    expect(ranges).toEqual([
      { from: 0, to: 9 },
      { from: resumedAt, to: resumedAt + 3 },
    ]);
    expect(mic.length).toBe(12 * RATE);
    expect(mic.subarray(0, 9 * RATE).every((v) => Math.abs(v) > 0.19 && Math.abs(v) < 0.21)).toBe(true);
    const later = mic.subarray(Math.round(recordingTimeOf(ranges, resumedAt) * RATE));
    expect(later.length).toBe(3 * RATE);
    expect(later.every((v) => Math.abs(v) > 0.49)).toBe(true);
    expect(vault.doc(id)).toMatchObject({ phase: 'done', audio: ['s0'] });
  });

  it('grows the continued recording without the seconds lost with the page', async () => {
    const { vault, id, resumedAt } = await continuedElsewhere(6);
    // Grown 5 s into the new run, up to a second before the clock.
    expect(vault.doc(id)?.audioRanges?.s0).toEqual([
      { from: 0, to: 9 },
      { from: resumedAt, to: resumedAt + 4 },
    ]);
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(13 * RATE);
  });

  it('leaves both sides of every grown second when system audio reaches the page late', async () => {
    const vault = new MemoryVault();
    const h = harness({ growMs: 5000 }, () => undefined, vault);
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    // The other side's first seconds come on time, then three seconds behind the microphone.
    const block = () => {
      let text = '';
      for (const b of new Uint8Array(new Int16Array(RATE).fill(3000).buffer)) text += String.fromCharCode(b);
      return { b64: btoa(text) };
    };
    for (let t = 0; t < 12; t++) {
      h.mic.pcm(1, 0.2);
      if (t < 2 || t >= 5) h.shell.emit('sys-pcm', block());
      await vi.advanceTimersByTimeAsync(1000);
    }
    await settle();
    const id = h.controller.st().sessionId as string;
    vault.failWrites = 'the page is gone';
    h.controller.dispose();
    await settle();
    const [mic, sys] = samplesOf(vault, id, 's0');
    expect(sys?.length).toBeGreaterThan(0);
    expect(mic.length).toBe(sys.length);
    const silent: number[] = [];
    for (let s = 0; s * RATE < sys.length; s++) if (sys.subarray(s * RATE, (s + 1) * RATE).every((v) => v === 0)) silent.push(s);
    expect(silent).toEqual([]);
  });

  it("goes on growing a section whose append its own recording for the section's words overtook", async () => {
    const vault = new MemoryVault();
    vault.fenced = true;
    const h = harness({ growMs: 5000, midMeetingWords: () => true }, () => undefined, vault);
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    await speak(h, 6);
    const id = h.controller.st().sessionId as string;
    // The round at 10 s is slow to reach the vault; the next section begins meanwhile, and the
    // section's recording for its words lands first.
    vault.holdAppends();
    await speak(h, 5);
    h.controller.addSectionNow('Next');
    await settle();
    expect(h.calls('vault_save_audio').map((a) => a.section)).toEqual(['s0']);
    vault.releaseAppends();
    await settle();
    await speak(h, 3);
    h.controller.pickSection('s0');
    await speak(h, 11, 0.5);
    const [mic] = samplesOf(vault, id, 's0');
    const ranges = vault.doc(id)?.audioRanges?.s0 ?? [];
    expect(ranges).toHaveLength(2);
    // What the section heard after it was taken up again is in the vault, behind the earlier part.
    expect(mic.length).toBeGreaterThan(Math.round((ranges[0].to - ranges[0].from) * RATE) + 5 * RATE);
    expect(mic.subarray(mic.length - 5 * RATE).every((v) => Math.abs(v) > 0.49)).toBe(true);
  });

  it("leaves a section's recording for its words as it is while the section gains no audio", async () => {
    const vault = new MemoryVault();
    vault.fenced = true;
    const h = harness({ growMs: 5000, midMeetingWords: () => true }, () => undefined, vault);
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    await speak(h, 8);
    const id = h.controller.st().sessionId as string;
    h.controller.addSectionNow('Next');
    await settle();
    const [cut] = h.calls('vault_save_audio');
    expect(cut.section).toBe('s0');
    const appended = h.calls('vault_append_audio').length;
    await speak(h, 12);
    // The words job reads the recording of that generation: nothing replaced it.
    expect(h.calls('vault_append_audio').slice(appended).map((a) => a.section)).not.toContain('s0');
    expect(vault.fences.get(`${id}/s0`)).toBe(cut.generation);
  });

  it("grows no section while its recording for its words is being stored, so that recording is not refused", async () => {
    const vault = new MemoryVault();
    vault.fenced = true;
    const h = harness({ growMs: 5000, midMeetingWords: () => true }, () => undefined, vault);
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    await speak(h, 8);
    const id = h.controller.st().sessionId as string;
    // The recording for the words takes a while to convert; a round of growing comes meanwhile.
    vault.holdSaves();
    h.controller.addSectionNow('Next');
    await settle();
    await speak(h, 4);
    vault.releaseSaves();
    await settle();
    const [cut] = h.calls('vault_save_audio');
    expect(cut.section).toBe('s0');
    expect(vault.fences.get(`${id}/s0`)).toBe(cut.generation);
  });

  it('stores the whole recording at the end while an append to the growing one never answers', async () => {
    const vault = new MemoryVault();
    vault.fenced = true;
    const h = harness({ growMs: 5000 }, () => undefined, vault);
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    await speak(h, 6);
    const id = h.controller.st().sessionId as string;
    vault.holdAppends();
    await speak(h, 6);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await vi.advanceTimersByTimeAsync(60_000);
    await settle();
    expect(h.calls('vault_save_audio').map((a) => a.section)).toEqual(['s0']);
    expect(vault.doc(id)).toMatchObject({ phase: 'done', audio: ['s0'], audioRanges: { s0: [{ from: 0, to: 12 }] } });
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(12 * RATE);
    // The append answers at last: the vault keeps the whole recording.
    vault.releaseAppends();
    await settle();
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(12 * RATE);
  });

  it('asks before the page leaves while a meeting runs, and not after it ended', async () => {
    const listeners = new Map<string, (e: Event) => void>();
    const page: PageEvents = {
      addEventListener: (type, l) => listeners.set(type, l),
      removeEventListener: (type) => listeners.delete(type),
      hidden: () => false,
    };
    const h = harness({ page });
    const leave = () => {
      const e = new Event('beforeunload', { cancelable: true });
      listeners.get('beforeunload')?.(e);
      return e.defaultPrevented;
    };
    expect(leave()).toBe(false);
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    expect(leave()).toBe(true);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    expect(leave()).toBe(false);
  });
});

describe('a page that takes over a growing recording', () => {
  it('goes on at the end of the file, so nothing acknowledged is lost when that page goes away too', async () => {
    const vault = new MemoryVault();
    // Grown up to 39 s: more than one part, were it sent again from its start.
    const id = await meetingLeftBehind(vault, 40);
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(39 * RATE);
    const { h } = await takeOver(vault, id);
    // Gone after its first append.
    vault.appendsLeft = 1;
    await speak(h, 6, 0.5);
    expect(h.calls('vault_append_audio').map((a) => a.offset)).toEqual([39 * RATE]);
    const [mic] = samplesOf(vault, id, 's0');
    expect(mic).toHaveLength(43 * RATE);
    expect(mic.subarray(0, 39 * RATE).every((v) => Math.abs(v) > 0.19 && Math.abs(v) < 0.21)).toBe(true);
    expect(mic.subarray(39 * RATE).every((v) => Math.abs(v) > 0.49)).toBe(true);
  });

  it.each([
    [
      // The page before went away after its last append landed, before the note recorded it.
      'the note holds fewer ranges than the file',
      (vault: MemoryVault, id: string) => {
        const rec = vault.sessions.get(id)!;
        rec.sidecar = JSON.stringify({ ...vault.doc(id), audioRanges: { s0: [{ from: 0, to: 4 }] } });
      },
      {},
      8,
    ],
    [
      'the vault serves a converted recording',
      (vault: MemoryVault, id: string) => {
        vault.growing.clear();
        vault.sessions.get(id)!.audio.set('s0', new TextEncoder().encode('....ftypM4A '));
      },
      { decode: async () => [new Float32Array(9 * RATE).fill(0.2)] },
      13,
    ],
  ])('sends the section from its start when %s', async (_n, change, over, seconds) => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    change(vault, id);
    const { h } = await takeOver(vault, id, over);
    await speak(h, 6, 0.5);
    expect(h.calls('vault_append_audio').map((a) => a.offset)).toEqual([0]);
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(seconds * RATE);
  });

  // The window's decoder drops the last coder frame of a converted recording: the vault
  // decodes it there, so the section put back holds every sample it was recorded with.
  it('puts a converted recording back whole in the window, as the vault decodes it', async () => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    vault.growing.clear();
    vault.sessions.get(id)!.audio.set('s0', new TextEncoder().encode('....ftypM4A '));
    vault.decodedAs.set(`${id}/s0`, encodeWav(new Int16Array(9 * RATE).fill(6554)));
    const { h } = await takeOver(vault, id, { decode: async () => [new Float32Array(9 * RATE - 1024).fill(0.2)] });
    await speak(h, 6, 0.5);
    expect(h.calls('vault_append_audio').map((a) => a.offset)).toEqual([0]);
    const [mic] = samplesOf(vault, id, 's0');
    expect(mic).toHaveLength(13 * RATE);
    expect(mic.subarray(0, 9 * RATE).every((v) => Math.abs(v - 0.2) < 1e-3)).toBe(true);
    expect(h.calls('vault_load_audio')).toEqual([{ id, section: 's0', decoded: true }]);
  });

  // A converted recording cannot be continued: the new file replaces it, and a page that goes
  // away after its first part must leave no less of the earlier audio than there was.
  it('replaces a converted recording longer than one request with no less than it held', async () => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault, 40);
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(39 * RATE);
    vault.growing.clear();
    vault.sessions.get(id)!.audio.set('s0', new TextEncoder().encode('....ftypM4A '));
    const { h } = await takeOver(vault, id, { decode: async () => [new Float32Array(39 * RATE).fill(0.2)] });
    vault.appendsLeft = 1;
    await speak(h, 6, 0.5);
    const [mic] = samplesOf(vault, id, 's0');
    expect(mic.length).toBeGreaterThanOrEqual(39 * RATE);
    expect(mic.subarray(0, 39 * RATE).every((v) => Math.abs(v - 0.2) < 1e-3)).toBe(true);
    expect(vault.doc(id)?.audioRanges?.s0?.[0]).toEqual({ from: 0, to: 39 });
  });

  /** The stored recording of the section as the end of the meeting sent it, per channel. */
  function endRecording(h: Harness): Float32Array[] {
    const whole = h.calls('vault_save_audio');
    expect(whole.map((a) => a.section)).toEqual(['s0']);
    return storedChannels(Uint8Array.from(atob(whole[0].wavB64 as string), (c) => c.charCodeAt(0))) ?? [];
  }

  it.each([
    ['ends the meeting', 0, 12],
    ['listens on after a pause, growing the section again, and ends', 6, 18],
  ])('keeps the new audio of a section whose recording did not answer once, when it %s', async (_n, again, total) => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    vault.failAudioReads = 1;
    const { h } = await takeOver(vault, id);
    await speak(h, 3, 0.5);
    if (again > 0) {
      await h.controller.toggleListening();
      await settle();
      await vi.advanceTimersByTimeAsync(1000);
      await h.controller.toggleListening({ agreed: true });
      await settle();
      await speak(h, again, 0.5);
      // Grown with the earlier audio in it: a page that goes away now keeps both.
      expect(samplesOf(vault, id, 's0')[0].length).toBeGreaterThan(12 * RATE);
    }
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    const [mic] = endRecording(h);
    expect(mic.length).toBe(total * RATE);
    expect(mic.subarray(0, 9 * RATE).every((v) => Math.abs(v) > 0.19 && Math.abs(v) < 0.21)).toBe(true);
    expect(mic.subarray(9 * RATE).every((v) => Math.abs(v) > 0.49)).toBe(true);
  });

  // Without a line the section's lines cannot tell whose audio it holds; the levels of the
  // sources that the session stored can.
  it.each([
    ['with a line of the other side', true],
    ['with no line at all', false],
  ])("puts a recording of the other side alone back on the other side's channel: %s", async (_n, withLine) => {
    const vault = new MemoryVault();
    const first = harness({ growMs: 5000 }, () => undefined, vault);
    first.controller.newMeeting();
    first.controller.begin();
    await settle();
    await first.controller.toggleListening({ agreed: true });
    await settle();
    // Only system audio reaches this page (its microphone hands out nothing).
    const block = (level: number) => {
      let text = '';
      for (const b of new Uint8Array(new Int16Array(RATE).fill(level).buffer)) text += String.fromCharCode(b);
      return { b64: btoa(text) };
    };
    for (let t = 0; t < 12; t++) {
      first.shell.emit('sys-pcm', block(6000));
      first.shell.emit('sys-level', { v: 0.2 });
      await vi.advanceTimersByTimeAsync(1000);
    }
    if (withLine) first.segs.final('sys', 'words of the other side', 1);
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    const id = first.controller.st().sessionId as string;
    vault.failWrites = 'the page is gone';
    first.controller.dispose();
    await settle();
    vault.failWrites = null;
    const grown = samplesOf(vault, id, 's0');
    expect(grown).toHaveLength(1);
    const earlier = grown[0].length;
    expect(earlier).toBeGreaterThan(9 * RATE);

    const { h } = await takeOver(vault, id);
    for (let t = 0; t < 3; t++) {
      h.mic.pcm(1, 0.5);
      h.shell.emit('sys-pcm', block(3000));
      await vi.advanceTimersByTimeAsync(1000);
    }
    await settle();
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    const [mic, sys] = endRecording(h);
    expect(sys).toHaveLength(mic.length);
    expect(mic.subarray(0, earlier).every((v) => v === 0)).toBe(true);
    expect(sys.subarray(0, earlier).every((v) => Math.abs(v - 6000 / 32768) < 1e-3)).toBe(true);
  });

  it('stores nothing over a recording it can never read, and finishes it as it is', async () => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    vault.failAudioReads = 1000;
    const { h } = await takeOver(vault, id);
    await speak(h, 6, 0.5);
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    expect(h.calls('vault_save_audio')).toEqual([]);
    expect(h.calls('vault_append_audio').map((a) => [a.section, a.finish])).toEqual([['s0', true]]);
    expect(samplesOf(vault, id, 's0')[0]).toHaveLength(9 * RATE);
  });
});

describe('the end of a meeting', () => {
  /** A meeting that has heard 2 s from the microphone. */
  async function meetingUnderWay(h: ReturnType<typeof harness>): Promise<void> {
    h.controller.newMeeting();
    h.controller.begin();
    await settle();
    await h.controller.toggleListening({ agreed: true });
    await settle();
    await speak(h, 2);
  }

  it('a quit right after the end waits until the recordings are stored', async () => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    // The first section's recording cannot be read back: it is finished as the vault holds it.
    vault.failAudioReads = 1000;
    const { h } = await takeOver(vault, id);
    h.controller.addSectionNow('Next');
    await speak(h, 6, 0.5);
    // Finishing that recording takes long (a long conversion).
    vault.holdAppends();
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    expect(h.calls('vault_append_audio').at(-1)).toMatchObject({ section: 's0', finish: true });
    // An update restart waits as well.
    expect(h.controller.restartGate.block).not.toBeNull();
    const quit = h.controller.quit(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.calls('session_quit')).toHaveLength(0);
    vault.releaseAppends();
    await vi.advanceTimersByTimeAsync(1000);
    await quit;
    expect(h.calls('vault_save_audio').map((a) => a.section)).toEqual([h.controller.st().sections[1].id]);
    expect(h.calls('session_quit')).toHaveLength(1);
    expect(h.controller.restartGate.block).toBeNull();
  });

  it('stores the other recordings when finishing a grown one never answers', async () => {
    const vault = new MemoryVault();
    const id = await meetingLeftBehind(vault);
    vault.failAudioReads = 1000;
    const { h } = await takeOver(vault, id);
    h.controller.addSectionNow('Next');
    await speak(h, 6, 0.5);
    vault.holdAppends();
    h.dialogs.answer(true);
    await h.controller.endSession();
    await vi.advanceTimersByTimeAsync(301_000);
    await settle();
    const next = h.controller.st().sections[1].id;
    expect(h.calls('vault_save_audio').map((a) => a.section)).toEqual([next]);
    expect(vault.doc(id)).toMatchObject({ phase: 'done', audio: ['s0', next] });
  });

  it("waits for the last window's line, so the stored note and the section's summary have it", async () => {
    const h = harness({}, (shell) => shell.on('summarize', { text: 'summary', actions: [], engine: 'extract' }));
    await meetingUnderWay(h);
    h.segs.onFlush = async (o) => {
      if (o.gate === undefined) return; // the microphone's segmenter (system audio has no gate)
      await new Promise((r) => setTimeout(r, 800));
      o.onFinal('the very last words', 0.1, 1, o.meta?.());
    };
    h.dialogs.answer(true);
    const ended = h.controller.endSession();
    await vi.advanceTimersByTimeAsync(1000);
    await ended;
    await settle(100);
    const id = h.controller.st().sessionId as string;
    expect(h.vault.doc(id)?.phase).toBe('done');
    expect(h.vault.doc(id)?.sections[0].entries.map((e) => e.text)).toEqual(['the very last words']);
    expect(h.calls('summarize')).toHaveLength(1);
  });

  it('waits while the decodes of the last windows keep answering, however long they take together', async () => {
    // A busy machine: each of the last windows takes 10 s to decode, 30 s in all.
    const h = harness({}, (shell) =>
      shell
        .on('summarize', { text: 'summary', actions: [], engine: 'extract' })
        .on('transcribe_chunk', () => new Promise((r) => setTimeout(() => r({ text: '', words: [] }), 10_000))),
    );
    await meetingUnderWay(h);
    const last = ['the first of the last', 'the second of the last', 'the very last words'];
    h.segs.onFlush = async (o) => {
      if (o.gate === undefined) return; // the microphone's segmenter (system audio has no gate)
      for (const [i, text] of last.entries()) {
        await o.transcribe(new Uint8Array(44), 'en');
        o.onFinal(text, 0.1, i, o.meta?.());
      }
    };
    h.dialogs.answer(true);
    const ended = h.controller.endSession();
    await vi.advanceTimersByTimeAsync(31_000);
    await ended;
    await settle(100);
    const id = h.controller.st().sessionId as string;
    expect(h.vault.doc(id)?.phase).toBe('done');
    expect(h.vault.doc(id)?.sections[0].entries.map((e) => e.text)).toEqual(last);
    const asked = h.calls('summarize');
    expect(asked).toHaveLength(1);
    expect((asked[0].lines as { text: string }[]).map((l) => l.text)).toEqual(last);
  });

  it('ends 15 s after the last decode answer when the next one never comes', async () => {
    const h = harness({}, (shell) =>
      shell.on('transcribe_chunk', (args: Record<string, unknown>) =>
        (args.wavB64 as string).length > 100 ? new Promise(() => undefined) : { text: '', words: [] },
      ),
    );
    await meetingUnderWay(h);
    h.segs.onFlush = async (o) => {
      if (o.gate === undefined) return;
      await o.transcribe(new Uint8Array(44), 'en');
      o.onFinal('heard before the hang', 0.1, 0, o.meta?.());
      await o.transcribe(new Uint8Array(400), 'en'); // the engine never answers this one
    };
    h.dialogs.answer(true);
    const ended = h.controller.endSession();
    await vi.advanceTimersByTimeAsync(14_000);
    expect(h.controller.st().phase).toBe('live');
    await vi.advanceTimersByTimeAsync(2000);
    await ended;
    await settle(100);
    const id = h.controller.st().sessionId as string;
    expect(h.vault.doc(id)?.phase).toBe('done');
    expect(h.vault.doc(id)?.sections[0].entries.map((e) => e.text)).toEqual(['heard before the hang']);
  });

  it.each([
    ['the ended meeting, after its summary', true, (_h: Harness) => undefined],
    [
      'a new meeting begun meanwhile',
      false,
      (h: Harness) => {
        h.controller.closeSession();
        h.controller.newMeeting();
        h.controller.setTitle('The next meeting');
        h.controller.begin();
      },
    ],
  ])("drops a last window's line that comes after the end stopped waiting, not adding it to %s", async (_n, stillHeld, meanwhile) => {
    const h = harness({}, (shell) =>
      shell
        .on('summarize', { text: 'summary', actions: [], engine: 'extract' })
        // A decode that answers long after the end gave up on it.
        .on('transcribe_chunk', () => new Promise((r) => setTimeout(() => r({ text: '', words: [] }), 60_000))),
    );
    await meetingUnderWay(h);
    h.segs.final('mic', 'heard while listening', 0.5);
    const ended = h.controller.st().sessionId as string;
    h.segs.onFlush = async (o) => {
      if (o.gate === undefined) return;
      const meta = o.meta?.();
      await o.transcribe(new Uint8Array(44), 'en');
      o.onFinal('words of the ended meeting', 0.1, 1, meta);
    };
    h.dialogs.answer(true);
    const ending = h.controller.endSession();
    await vi.advanceTimersByTimeAsync(16_000);
    await ending;
    await settle(100);
    expect(h.vault.doc(ended)?.phase).toBe('done');
    expect(h.calls('summarize')).toHaveLength(1);
    meanwhile(h);
    await settle();
    const held = h.controller.st().sessionId;
    const logged: string[] = [];
    setLogSink((line) => logged.push(line));
    try {
      await vi.advanceTimersByTimeAsync(50_000);
      await settle(100);
    } finally {
      setLogSink(() => undefined);
    }
    expect(h.vault.doc(ended)?.sections.flatMap((x) => x.entries.map((e) => e.text))).toEqual(['heard while listening']);
    expect(h.controller.st().sessionId).toBe(held);
    expect(held === ended).toBe(stillHeld);
    const own = stillHeld ? ['heard while listening'] : [];
    expect(h.controller.st().sections.flatMap((x) => x.entries.map((e) => e.text))).toEqual(own);
    expect(logged.filter((l) => l.includes('late line'))).toHaveLength(1);
    expect(logged.join('\n')).not.toContain('words of the ended meeting');
  });
});

describe('two pages on one vault', () => {
  it("the lists of one follow what the other stores, within the poll's time", async () => {
    const vault = new MemoryVault();
    const window = harness({ vaultPollMs: 2000 }, () => undefined, vault);
    await vi.advanceTimersByTimeAsync(2000);
    const before = window.controller.st().listVersion;
    await vi.advanceTimersByTimeAsync(4000);
    expect(window.controller.st().listVersion).toBe(before);
    await meetingLeftBehind(vault);
    await vi.advanceTimersByTimeAsync(2000);
    expect(window.controller.st().listVersion).toBeGreaterThan(before);
  });
});
