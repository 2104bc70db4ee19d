import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WordOut } from '../bridge';
import { component, joined, silence, sine, tone, wavFloats } from '../testing/pcm';
import { rms } from '../audio/pcm';
import { ScriptedTranscriber, type Reply } from '../testing/transcriber';
import { LiveSegmenter, makeWindower, PRE_ROLL, REHEAR_PAUSE } from './segmenter';

interface Final {
  text: string;
  rms: number;
  startAt: number;
  meta: unknown;
  words?: WordOut[];
}

function setup(t: ScriptedTranscriber, over: Partial<ConstructorParameters<typeof LiveSegmenter>[0]> = {}) {
  const clock = { now: 0 };
  const partials: string[] = [];
  const finals: Final[] = [];
  const errors: string[] = [];
  let metaCount = 0;
  const seg = new LiveSegmenter({
    transcribe: t.transcribe,
    lang: 'de',
    now: () => clock.now,
    meta: () => ({ n: ++metaCount }),
    onPartial: (p) => partials.push(p),
    onFinal: (text, rms, startAt, meta, words) => finals.push({ text, rms, startAt, meta, words }),
    onError: (m) => errors.push(m),
    // The cases about context set it; the others see the windows alone.
    context: 0,
    ...over,
  });
  return { seg, clock, partials, finals, errors };
}

/** Feeds in 0.25 s blocks. */
function feed(seg: LiveSegmenter, audio: Float32Array): void {
  for (let at = 0; at < audio.length; at += 4000) seg.feed(audio.subarray(at, at + 4000));
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('LiveSegmenter', () => {
  it('never sends silence and drops a silent window once it is longer than 4 s, keeping its last half second', async () => {
    const t = new ScriptedTranscriber('hello there');
    const { seg, clock, finals } = setup(t);
    feed(seg, silence(4));
    await vi.advanceTimersByTimeAsync(800);
    clock.now = 9;
    feed(seg, silence(0.5));
    await vi.advanceTimersByTimeAsync(800);
    expect(t.calls).toEqual([]);
    feed(seg, tone(1));
    await seg.flush();
    expect(t.calls.map((c) => [c.samples, c.lang])).toEqual([[8000 + 16000, 'de']]);
    expect(finals.map((f) => [f.text, f.startAt])).toEqual([['hello there', 8.5]]);
  });

  it.each([
    ['a start quieter than the threshold', [silence(4.25), tone(0.25, 0.005)], 8000],
    ['a start in the frame still filling', [silence(4.5), tone(0.1)], 8000 + 1600],
  ])('a window dropped as silent keeps %s for the next window', async (_n, lead, kept) => {
    const t = new ScriptedTranscriber('good afternoon');
    const { seg, finals } = setup(t);
    for (const audio of lead) feed(seg, audio);
    await vi.advanceTimersByTimeAsync(800);
    feed(seg, tone(1));
    await seg.flush();
    expect(t.calls.map((c) => c.samples)).toEqual([kept + 16000]);
    expect(finals.map((f) => f.text)).toEqual(['good afternoon']);
  });

  it.each([
    ['0.5 s of speech', 0.5, 8000],
    ['0.2 s of speech in the open frame', 0.2, 3200],
  ])('commits %s only on flush', async (_n, seconds, samples) => {
    const t = new ScriptedTranscriber('yes');
    const { seg, finals } = setup(t);
    feed(seg, tone(seconds));
    await vi.advanceTimersByTimeAsync(3200);
    expect(t.calls).toHaveLength(0);
    await seg.flush();
    expect(t.calls.map((c) => c.samples)).toEqual([samples]);
    expect(finals.map((f) => f.text)).toEqual(['yes']);
  });

  it.each([
    [4, 0],
    [5, 1],
  ])('with %i silent frames after speech reports %i final lines on the tick', async (frames, count) => {
    const t = new ScriptedTranscriber('partial', 'final');
    const { seg, finals } = setup(t);
    feed(seg, tone(2));
    feed(seg, silence(frames * 0.25));
    await vi.advanceTimersByTimeAsync(800);
    expect(finals).toHaveLength(count);
  });

  it('shows partials, then reuses the partial that heard all speech and its quiet end for the final line', async () => {
    const words = [{ w: 'good', t0: 0, t1: 300 }];
    const t = new ScriptedTranscriber({ text: 'good morning', words });
    const { seg, partials, finals, clock } = setup(t);
    clock.now = 3;
    feed(seg, tone(2, 0.05));
    feed(seg, silence(0.5));
    await vi.advanceTimersByTimeAsync(800);
    expect(partials).toEqual(['good morning']);
    feed(seg, silence(1));
    await vi.advanceTimersByTimeAsync(800);
    expect(t.calls).toHaveLength(1);
    expect(partials).toEqual(['good morning', '']);
    expect(finals).toEqual([{ text: 'good morning', rms: expect.closeTo((8 * 0.05) / 14, 6), startAt: 3, meta: { n: 1 }, words }]);
  });

  it('decodes again at the end when the partial stopped right where the loud frames stopped', async () => {
    const t = new ScriptedTranscriber('good mor', 'good morning');
    const { seg, finals } = setup(t);
    feed(seg, tone(2, 0.05));
    await vi.advanceTimersByTimeAsync(800);
    feed(seg, tone(0.25, 0.004));
    feed(seg, silence(1.25));
    await vi.advanceTimersByTimeAsync(800);
    // The window ends half a second after its last loud frame.
    expect(t.calls.map((c) => c.samples)).toEqual([32000, 32000 + 8000]);
    expect(finals.map((f) => f.text)).toEqual(['good morning']);
  });

  it('cuts continuous speech at 18 s and starts the next window with what arrived meanwhile', async () => {
    const t = new ScriptedTranscriber({ delayMs: 500, reply: 'long talk' }, 'more');
    const { seg, clock, finals } = setup(t, { tickMs: 800 });
    feed(seg, tone(18));
    await vi.advanceTimersByTimeAsync(800);
    expect(t.calls.map((c) => c.samples)).toEqual([18 * 16000]);
    // The next second arrives while the window is decoded; it began as the window ended.
    clock.now = 19;
    feed(seg, tone(1));
    await vi.advanceTimersByTimeAsync(500);
    expect(finals.map((f) => [f.text, f.startAt])).toEqual([['long talk', 0]]);
    await seg.flush();
    expect(t.calls.map((c) => c.samples)).toEqual([18 * 16000, 16000]);
    expect(finals.map((f) => [f.text, f.startAt])).toEqual([
      ['long talk', 0],
      ['more', 18],
    ]);
  });

  it('cuts a window that grew too long in its last pause, not in a word, and keeps the rest for the next', async () => {
    const t = new ScriptedTranscriber({ delayMs: 500, reply: 'long talk' }, 'more');
    const { seg, clock, finals } = setup(t, { tickMs: 800 });
    // Speech with pauses shorter than the commit: 9 s, 0.75 s, 6 s, 0.5 s, 1.75 s.
    for (const audio of [tone(9), silence(0.75), tone(6), silence(0.5), tone(1.75)]) feed(seg, audio);
    clock.now = 18;
    await vi.advanceTimersByTimeAsync(800);
    await vi.advanceTimersByTimeAsync(500);
    await seg.flush();
    // Cut 0.25 s into the last pause (half of it); the second window starts there.
    expect(t.calls.map((c) => c.samples)).toEqual([(15.75 + 0.25) * 16000, (0.25 + 1.75) * 16000]);
    expect(finals.map((f) => [f.text, f.startAt])).toEqual([
      ['long talk', 0],
      ['more', 16],
    ]);
  });

  it('ends a window at the pause after its speech even while a slow partial decode runs', async () => {
    const t = new ScriptedTranscriber({ delayMs: 3000, reply: 'first' }, 'first sentence', 'second sentence');
    const { seg, finals } = setup(t);
    feed(seg, tone(1));
    await vi.advanceTimersByTimeAsync(800);
    feed(seg, silence(1.25));
    await vi.advanceTimersByTimeAsync(800);
    feed(seg, tone(1));
    await vi.advanceTimersByTimeAsync(2500);
    await seg.flush();
    // The first window keeps half a second of the pause; the rest of it opens the second.
    expect(t.calls.map((c) => c.samples)).toEqual([16000, 16000 + 8000, 12000 + 16000]);
    expect(finals.map((f) => f.text)).toEqual(['first sentence', 'second sentence']);
  });

  describe('speech after a pause under a noise floor', () => {
    const RATE = 16000;
    // Low noise under the whole meeting (RMS 0.002, a quarter of the speech threshold), a
    // burst of speech, a 1.25 s pause and a louder second burst of 1 s.
    const FIRST = [0, 1];
    const SECOND = [2.25, 3.25];
    const meeting = (() => {
      const out = new Float32Array(Math.round(4.5 * RATE));
      let seed = 7;
      for (let i = 0; i < out.length; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        out[i] = ((seed / 2147483648) * 2 - 1) * 0.0035;
      }
      for (const [[a, b], amp] of [[FIRST, 0.1], [SECOND, 0.2]] as const) for (let i = a * RATE; i < b * RATE; i++) out[i] += i % 2 === 0 ? amp : -amp;
      return out;
    })();
    /** Where the samples above `level` lie. */
    const over = (audio: Float32Array, level: number) => {
      const at: number[] = [];
      audio.forEach((v, i) => Math.abs(v) > level && at.push(i));
      return at;
    };

    it.each([
      ['a partial that heard the pause stands for the first window', 1.6],
      ['the first window is decoded again', 1],
    ])('the next window holds all of the second burst and the pause before it when %s, though the tick comes after its start', async (_n, firstPiece) => {
      // The engine says which burst it heard most of.
      const heard: Float32Array[] = [];
      const { seg, clock, finals } = setup(new ScriptedTranscriber(), {
        transcribe: async (wav) => {
          const audio = wavFloats(wav);
          heard.push(audio);
          return { text: over(audio, 0.15).length > over(audio, 0.05).length / 2 ? 'two' : 'one', words: [] };
        },
      });
      // The first piece arrives before a tick (whose partial decode hears it), the rest of the
      // pause and the first 0.15 s of the second burst before the next.
      const pieces = [firstPiece, 2.4, 4.5];
      let from = 0;
      for (const to of pieces) {
        clock.now = to;
        feed(seg, meeting.subarray(from * RATE, to * RATE));
        from = to;
        if (to < 4.5) await vi.advanceTimersByTimeAsync(800);
      }
      await seg.flush();
      expect(finals.map((f) => f.text)).toEqual(['one', 'two']);
      // The audio behind the first line holds none of the second burst; the second window
      // holds the rest of the pause, at least the pre-roll, before the burst, and all of it.
      const [first, second] = [heard.at(-2) ?? new Float32Array(), heard.at(-1) ?? new Float32Array()];
      expect([over(first, 0.05).length, over(first, 0.15).length]).toEqual([RATE, 0]);
      const burst = over(second, 0.15);
      expect(burst.length).toBe(RATE);
      expect(burst[0]).toBeGreaterThanOrEqual(PRE_ROLL * RATE);
      expect(finals[1].startAt).toBeCloseTo(1.5, 6);
    });
  });

  it('falls back to the partial text when the final decode fails', async () => {
    const t = new ScriptedTranscriber('so far', new Error('engine gone'));
    const { seg, finals, errors } = setup(t);
    feed(seg, tone(1));
    await vi.advanceTimersByTimeAsync(800);
    feed(seg, tone(1));
    await seg.flush();
    expect(finals.map((f) => f.text)).toEqual(['so far']);
    expect(errors).toEqual(['engine gone']);
  });

  it('hears a window whose decode failed once more in front of the next window', async () => {
    const t = new ScriptedTranscriber(new Error('output began repeating'), { text: 'good afternoon everyone', words: [{ w: 'good', t0: 100, t1: 300 }] });
    const gaveUp: boolean[] = [];
    const { seg, clock, finals, errors } = setup(t, { onError: (m, g) => (errors.push(m), gaveUp.push(g)) });
    clock.now = 2;
    feed(seg, tone(1));
    await seg.flush();
    expect(finals).toEqual([]);
    expect(errors).toEqual([]);
    // Silence between the two is not heard again.
    feed(seg, silence(5));
    await vi.advanceTimersByTimeAsync(800);
    clock.now = 9;
    feed(seg, tone(0.5));
    await seg.flush();
    expect(t.calls.map((c) => c.samples)).toEqual([16000, 16000 + 8000 + 8000]);
    expect(finals.map((f) => [f.text, f.startAt, f.meta, f.words])).toEqual([['good afternoon everyone', 2, { n: 1 }, [{ w: 'good', t0: 100, t1: 300 }]]]);
    expect(errors).toEqual([]);
  });

  it('gives a window that came back empty up as no text when no speech follows it', async () => {
    const noText: number[] = [];
    const t = new ScriptedTranscriber('');
    const { seg, clock, errors } = setup(t, { onNoText: (_rms, startAt) => noText.push(startAt) });
    clock.now = 4;
    feed(seg, tone(1));
    await seg.flush();
    await seg.flush();
    expect(noText).toEqual([4]);
    expect(errors).toEqual([]);
  });

  it.each([
    ['its second hearing fails too', [tone(1)]],
    ['no speech follows it before the flush', []],
  ])('gives a failed window up, with one error, when %s', async (_n, next) => {
    const t = new ScriptedTranscriber(new Error('no model'), new Error('no model'));
    const gaveUp: boolean[] = [];
    const { seg, finals, errors } = setup(t, { onError: (m, g) => (errors.push(m), gaveUp.push(g)) });
    feed(seg, tone(0.5));
    await seg.flush();
    for (const audio of next) feed(seg, audio);
    await seg.flush();
    expect(finals).toEqual([]);
    expect(errors).toEqual(['no model']);
    expect(gaveUp).toEqual([true]);
  });

  // The end of a listening run: its last flush, then stop. No window comes after the last one.
  it.each([
    ['failed', new Error('no model'), ['no model'], [true], []],
    ['came back empty', '', [], [], [0]],
  ] as const)('gives the last window of a run up when its decode %s', async (_n, reply, wantErrors, wantGaveUp, wantNoText) => {
    const t = new ScriptedTranscriber(reply);
    const gaveUp: boolean[] = [];
    const noText: number[] = [];
    const { seg, finals, errors } = setup(t, { onError: (m, g) => (errors.push(m), gaveUp.push(g)), onNoText: (_r, startAt) => noText.push(startAt) });
    feed(seg, tone(0.5));
    const flushed = seg.flush();
    seg.stop();
    await flushed;
    expect(finals).toEqual([]);
    expect(errors).toEqual(wantErrors);
    expect(gaveUp).toEqual(wantGaveUp);
    expect(noText).toEqual(wantNoText);
  });

  it('tells when a window of speech came back without text, heard once more, but not for silence or a failed decode', async () => {
    const noText: [number, unknown][] = [];
    const t = new ScriptedTranscriber('', '', new Error('engine gone'), 'at last');
    const { seg, clock, finals, errors } = setup(t, { onNoText: (_rms, startAt, meta) => noText.push([startAt, meta]) });
    clock.now = 3;
    feed(seg, tone(1));
    await seg.flush();
    expect(noText).toEqual([]);
    feed(seg, tone(1));
    await seg.flush();
    expect(t.calls.map((c) => c.samples)).toEqual([16000, 32000]);
    expect(noText).toEqual([[3, { n: 1 }]]);
    feed(seg, silence(1));
    await seg.flush();
    feed(seg, tone(1));
    await seg.flush();
    feed(seg, tone(1));
    await seg.flush();
    expect(finals.map((f) => f.text)).toEqual(['at last']);
    expect(errors).toEqual([]);
    expect(noText).toHaveLength(1);
  });

  it('waits 75 % of the last decode time before the next partial', async () => {
    const t = new ScriptedTranscriber({ delayMs: 1000, reply: 'a' }, 'a b', 'a b c');
    const { seg } = setup(t);
    const start = Date.now();
    feed(seg, tone(1));
    await vi.advanceTimersByTimeAsync(800);
    for (let i = 0; i < 4; i++) {
      feed(seg, tone(0.25));
      await vi.advanceTimersByTimeAsync(800);
    }
    expect(t.calls.map((c) => c.at - start)).toEqual([800, 3200, 4000]);
  });

  it('reports a failed partial decode and keeps the window open', async () => {
    const t = new ScriptedTranscriber(new Error('busy'), 'now it works');
    const { seg, errors, partials } = setup(t);
    feed(seg, tone(1));
    await vi.advanceTimersByTimeAsync(800);
    feed(seg, tone(0.25));
    await vi.advanceTimersByTimeAsync(800);
    expect(errors).toEqual(['busy']);
    expect(partials).toEqual(['now it works']);
  });

  it('withholds windows the gate refuses and drops them after the trailing silence', async () => {
    const t = new ScriptedTranscriber('x');
    const { seg, finals } = setup(t, { gate: (level) => level > 0.05 });
    feed(seg, tone(1, 0.02));
    await vi.advanceTimersByTimeAsync(800);
    feed(seg, silence(1.25));
    await vi.advanceTimersByTimeAsync(800);
    await seg.flush();
    expect(t.calls).toEqual([]);
    expect(finals).toEqual([]);
  });

  it('reports nothing after discard, not even a commit already queued', async () => {
    const t = new ScriptedTranscriber({ delayMs: 100, reply: 'partial' }, 'final');
    const { seg, finals } = setup(t);
    feed(seg, tone(1));
    await vi.advanceTimersByTimeAsync(800);
    const flushed = seg.flush();
    seg.discard();
    await vi.advanceTimersByTimeAsync(200);
    await flushed;
    expect(finals).toEqual([]);
  });

  it.each([
    // 13 kHz lies above what 16 kHz holds: a box average of three samples folded it to 3 kHz at 0.017.
    [1000, 0.1],
    [13000, 0],
  ])('takes 16-bit blocks and brings a voice at 48 kHz to 16 kHz: %i Hz comes out at %f', async (hz, level) => {
    const t = new ScriptedTranscriber('ok');
    const sent: Float32Array[] = [];
    const { seg } = setup(t, { transcribe: (wav, lang) => (sent.push(wavFloats(wav)), t.transcribe(wav, lang)) });
    seg.feed(new Int16Array(4000).map((_, i) => (i % 2 ? -3000 : 3000)));
    // A meeting voice at the audio device's rate, in the audio graph's blocks.
    const voice = sine(hz, 0.5, 48000);
    for (let at = 0; at < voice.length; at += 4096) seg.feed(voice.subarray(at, at + 4096), 48000);
    await seg.flush();
    // The converter holds back under a millisecond, waiting for more input.
    expect(sent[0].length).toBeGreaterThan(4000 + 8000 - 16);
    expect(sent[0].length).toBeLessThanOrEqual(4000 + 8000);
    const converted = sent[0].subarray(4000 + 800, 4000 + 7200);
    expect(component(converted, hz)).toBeCloseTo(level, 2);
    expect(rms(converted)).toBeCloseTo(level / Math.SQRT2, 2);
  });

  it('stops feeding after stop but still commits on flush', async () => {
    const t = new ScriptedTranscriber('kept');
    const { seg, finals } = setup(t);
    feed(seg, tone(0.5));
    seg.stop();
    feed(seg, tone(0.5));
    await vi.advanceTimersByTimeAsync(5000);
    await seg.flush();
    expect(t.calls.map((c) => c.samples)).toEqual([8000]);
    expect(finals.map((f) => f.text)).toEqual(['kept']);
  });
});

describe('LiveSegmenter with the earlier lines as context', () => {
  const FIRST = 'Please send the report by Friday.';
  const BOTH = `${FIRST} The budget is ready.`;

  /** A first line of 2 s, then a second window of 1 s whose decodes answer `replies`. */
  async function secondLine(...replies: Reply[]) {
    const t = new ScriptedTranscriber(FIRST, ...replies);
    const run = setup(t, { context: 12 });
    feed(run.seg, tone(2));
    await run.seg.flush();
    feed(run.seg, tone(1));
    await run.seg.flush();
    return { t, ...run };
  }

  it.each<[string, Reply[], number[], string]>([
    ['drops the words of the line before from a decode that heard it in front', [BOTH], [32000, 48000], 'The budget is ready.'],
    ['hears the window alone when the seam is not clear', ['Something else was said here.', 'The budget is ready.'], [32000, 48000, 16000], 'The budget is ready.'],
    ['hears the window alone when the decode with context fails', [new Error('engine busy'), 'The budget is ready.'], [32000, 48000, 16000], 'The budget is ready.'],
    ['hears the window alone when the decode with context is only the line before', [FIRST, 'The budget is ready.'], [32000, 48000, 16000], 'The budget is ready.'],
  ])('%s', async (_n, replies, calls, line) => {
    const { t, finals, errors } = await secondLine(...replies);
    expect(t.calls.map((c) => c.samples)).toEqual(calls);
    expect(finals.map((f) => f.text)).toEqual([FIRST, line]);
    expect(errors).toEqual([]);
  });

  it('counts word times from the start of the window and drops the words of the context', async () => {
    const words = [
      { w: 'Please', t0: 100, t1: 400 },
      { w: 'The', t0: 2100, t1: 2300 },
      { w: 'budget', t0: 2300, t1: 2700 },
    ];
    const { finals } = await secondLine({ text: BOTH, words });
    expect(finals[1].words).toEqual([
      { w: 'The', t0: 100, t1: 300 },
      { w: 'budget', t0: 300, t1: 700 },
    ]);
  });

  it.each([
    ['the latest lines up to the context length', 5, 12],
    ['no more than keeps a long window within one piece of the engine', 15, 4],
    ['nothing when a window leaves no room for it', 18.5, 0],
  ])('hears %s', async (_n, window, context) => {
    const t = new ScriptedTranscriber('One two three four.', 'One two three four. Five six seven eight.', 'Five six seven eight. Nine ten eleven twelve.');
    t.fallback = 'Nine ten eleven twelve. And more.';
    const { seg, finals } = setup(t, { context: 12, maxWindow: 20 });
    for (const seconds of [8, 8, 8]) {
      feed(seg, tone(seconds));
      await seg.flush();
    }
    // The third window hears 11 s before it, within the 19 s of one piece.
    expect(t.calls.map((c) => c.samples / 16000)).toEqual([8, 16, 19]);
    expect(finals.map((f) => f.text)).toEqual(['One two three four.', 'Five six seven eight.', 'Nine ten eleven twelve.']);
    t.calls.length = 0;
    feed(seg, tone(window));
    await seg.flush();
    expect(t.calls[0].samples / 16000).toBeCloseTo(window + context, 5);
    expect(finals.at(-1)?.text).toBe(context > 0 ? 'And more.' : 'Nine ten eleven twelve. And more.');
  });

  it.each<[string, number[], Reply[], number[]]>([
    ['came back empty', [], [''], [1, 1 + 1, 2 + 1]],
    ['failed', [], [new Error('output began repeating')], [1, 1 + 1, 2 + 1]],
    ['failed heard alone and with the line before', [2], [new Error('no model'), new Error('no model')], [2, 2 + 1, 1, 1 + 1, 2 + 2 + 1]],
  ])('hears a window that %s behind the next one without other context, and both as context after', async (_n, before, failing, calls) => {
    const t = new ScriptedTranscriber(...before.map(() => FIRST), ...failing, 'Hello there.', 'Hello there. Good morning.');
    const { seg, finals, errors } = setup(t, { context: 12 });
    for (const seconds of [...before, 1, 1, 1]) {
      feed(seg, tone(seconds));
      await seg.flush();
    }
    expect(t.calls.map((c) => c.samples / 16000)).toEqual(calls);
    expect(finals.map((f) => f.text)).toEqual([...before.map(() => FIRST), 'Hello there.', 'Good morning.']);
    expect(errors).toEqual([]);
  });
});

describe('LiveSegmenter hearing the line before a window again', () => {
  const GREETING = 'Good morning all.';
  const FIRST = 'Cut your chair in the numbers from last week.';
  const HEARD = 'Could you share in the numbers from last week?';
  const NEXT = 'The budget is ready.';

  interface Revision {
    was: string;
    text: string;
    startAt: number;
    meta: unknown;
    words?: WordOut[];
    /** Lines reported before it. */
    after: number;
  }

  /** Lines of the given lengths, each window starting 5 s after the one before. */
  async function lines(seconds: number[], replies: Reply[], context = 12) {
    const t = new ScriptedTranscriber(...replies);
    const revisions: Revision[] = [];
    const run = setup(t, {
      context,
      // The lines are heard again together in cases of their own, and which hearing is the
      // better one is judged in cases of its own: here every new hearing is taken.
      rehear: false,
      judge: () => true,
      onRevise: (was, text, startAt, meta, words) => revisions.push({ was, text, startAt, meta, words, after: run.finals.length }),
    });
    for (const [i, length] of seconds.entries()) {
      run.clock.now = 5 * i;
      feed(run.seg, tone(length));
      await run.seg.flush();
    }
    return { t, revisions, ...run };
  }

  it.each<[string, number[], Reply[], string[], [string, string, number][]]>([
    ['a line heard alone, all of it in front of the next window', [2, 1], [FIRST, `${HEARD} ${NEXT}`], [FIRST, NEXT], [[FIRST, HEARD, 0]]],
    [
      'the line before the window behind a line that is heard the same',
      [1, 2, 1],
      [GREETING, `${GREETING} ${FIRST}`, `${GREETING} ${HEARD} ${NEXT}`],
      [GREETING, FIRST, NEXT],
      [[FIRST, HEARD, 5]],
    ],
    [
      'a line heard quite differently up to its last words',
      [2, 1],
      ['Cut your chair in a numbered from last week.', `'Cause you're sharing the numbers from last week. ${NEXT}`],
      ['Cut your chair in a numbered from last week.', NEXT],
      [['Cut your chair in a numbered from last week.', "'Cause you're sharing the numbers from last week.", 0]],
    ],
    [
      'each line once, by the window after it',
      [2, 1, 1],
      [FIRST, `${HEARD} The budget is red.`, `${HEARD} ${NEXT} And more.`],
      [FIRST, 'The budget is red.', 'And more.'],
      [
        [FIRST, HEARD, 0],
        ['The budget is red.', NEXT, 5],
      ],
    ],
  ])('revises %s', async (_n, seconds, replies, finals, revised) => {
    const run = await lines(seconds, replies);
    expect(run.finals.map((f) => f.text)).toEqual(finals);
    expect(run.revisions.map((r) => [r.was, r.text, r.startAt])).toEqual(revised);
    // The revision comes before the window's own line, with the meta of the line it revises.
    for (const r of run.revisions) expect([r.after, r.meta]).toEqual([finals.indexOf(r.was) + 1, run.finals[finals.indexOf(r.was)].meta]);
    expect(run.errors).toEqual([]);
  });

  it.each<[string, number[], Reply[], string[], number?]>([
    ['a context that begins inside the line', [2, 1], [FIRST, `${HEARD} ${NEXT}`], [FIRST, NEXT], 1.5],
    ['a context that begins inside the line in front', [2, 2, 1], [FIRST, `${FIRST} ${GREETING}`, `numbers from last week. Good evening all. ${NEXT}`], [FIRST, GREETING, NEXT], 3],
    ['a seam that is not clear', [2, 1], [FIRST, 'Something else was said here.', NEXT], [FIRST, NEXT]],
    ['the same words heard again', [2, 1], [FIRST, `cut your chair in the numbers from last week! ${NEXT}`], [FIRST, NEXT]],
    ['a line before it whose words do not clearly end', [1, 2, 1], [GREETING, `${GREETING} ${FIRST}`, `Good evening. ${HEARD} ${NEXT}`], [GREETING, FIRST, NEXT]],
    ['a window heard behind one that came back empty', [2, 1, 1], [FIRST, '', '', `${HEARD} ${NEXT}`], [FIRST, `${HEARD} ${NEXT}`]],
  ])('leaves the line with %s', async (_n, seconds, replies, finals, context) => {
    const run = await lines(seconds, replies, context);
    expect(run.finals.map((f) => f.text)).toEqual(finals);
    expect(run.revisions).toEqual([]);
  });

  it.each([
    ['the only line in front', [2, 1], [FIRST], 0],
    ['a line behind another', [1, 2, 1], [GREETING, `${GREETING} ${FIRST}`], 1000],
  ])('times the words of %s from its start and the window\'s from the window', async (_n, seconds, before, lineStart) => {
    const words = [
      { w: 'Could', t0: lineStart + 100, t1: lineStart + 300 },
      { w: 'share', t0: lineStart + 500, t1: lineStart + 800 },
      { w: 'The', t0: lineStart + 2100, t1: lineStart + 2300 },
    ];
    const text = before.length === 1 ? `${HEARD} ${NEXT}` : `${GREETING} ${HEARD} ${NEXT}`;
    const run = await lines(seconds, [...before, { text, words }]);
    expect(run.revisions.map((r) => r.words)).toEqual([
      [
        { w: 'Could', t0: 100, t1: 300 },
        { w: 'share', t0: 500, t1: 800 },
      ],
    ]);
    expect(run.finals.at(-1)?.words).toEqual([{ w: 'The', t0: 100, t1: 300 }]);
  });
});

describe('LiveSegmenter hearing the latest lines again together', () => {
  const CUT = 'Cut your chair in the numbers.';
  const COULD = 'Could you share the numbers?';
  const RED = 'The budget is red.';
  const READY = 'The budget is ready.';

  interface Said {
    /** Seconds of speech, then of quiet. */
    speech: number;
    pause: number;
  }

  /** Lines spoken with pauses after them; two ticks after each (its commit, then its pause). */
  async function meeting(said: Said[], replies: Reply[], over: Partial<ConstructorParameters<typeof LiveSegmenter>[0]> = {}) {
    const t = new ScriptedTranscriber(...replies);
    const revisions: [string, string, number][] = [];
    const revisedWords: (WordOut[] | undefined)[] = [];
    const run = setup(t, {
      // Which hearing is the better one is judged in cases of its own: here every new hearing is taken.
      judge: () => true,
      onRevise: (was, text, startAt, _meta, words) => {
        revisions.push([was, text, startAt]);
        revisedWords.push(words);
      },
      ...over,
    });
    for (const s of said) {
      feed(run.seg, tone(s.speech));
      feed(run.seg, silence(s.pause));
      run.clock.now += s.speech + s.pause;
      await vi.advanceTimersByTimeAsync(1600);
    }
    return { t, revisions, revisedWords, ...run };
  }

  const short = { speech: 2, pause: 1.5 };
  const long = { speech: 2, pause: REHEAR_PAUSE + 1 };
  const seconds = (t: ScriptedTranscriber) => t.calls.map((c) => c.samples / 16000);

  it.each<[string, Reply[], [string, string][]]>([
    ['revises the lines a long pause heard differently', [CUT, RED, `${COULD} ${RED}`], [[CUT, COULD]]],
    ['revises every line heard differently', [CUT, RED, `${COULD} ${READY}`], [[CUT, COULD], [RED, READY]]],
    ['keeps a line the re-hearing left out', [CUT, RED, READY], []],
    ['keeps the lines when the re-hearing is unclear', [CUT, RED, 'Something else entirely was said in this meeting.'], []],
    ['keeps the lines when the re-hearing fails', [CUT, RED, new Error('output began repeating')], []],
  ])('%s', async (_n, replies, revised) => {
    const run = await meeting([short, long], replies);
    // Each window (the second begins with the rest of the pause before it), then both lines' audio in one decode.
    expect(seconds(run.t)).toEqual([2.5, 3.5, 6]);
    expect(run.finals.map((f) => f.text)).toEqual([CUT, RED]);
    expect(run.revisions.map(([was, text]) => [was, text])).toEqual(revised);
    expect(run.revisions.map(([, , at]) => at)).toEqual(revised.map(([was]) => run.finals.find((f) => f.text === was)?.startAt));
    expect(run.errors).toEqual([]);
  });

  it('hears the lines again once per long pause, and on a flush only what came since', async () => {
    const run = await meeting([short, short], [CUT, RED]);
    // Short pauses hear nothing again.
    expect(seconds(run.t)).toEqual([2.5, 3.5]);
    run.t.push(`${COULD} ${RED}`);
    await run.seg.flush();
    expect(seconds(run.t)).toEqual([2.5, 3.5, 6]);
    expect(run.revisions).toEqual([[CUT, COULD, 0]]);
    // Nothing new since: neither the next flush nor a long pause hears anything again.
    await run.seg.flush();
    feed(run.seg, silence(REHEAR_PAUSE + 1));
    await vi.advanceTimersByTimeAsync(1600);
    expect(seconds(run.t)).toEqual([2.5, 3.5, 6]);
  });

  it('hears nothing again for a meeting voice, which takes no revisions', async () => {
    const run = await meeting([short, long], [CUT, RED], { onRevise: undefined });
    await run.seg.flush();
    expect(seconds(run.t)).toEqual([2.5, 3.5]);
  });

  it('hears as much before the latest line as one piece of the engine holds, and revises a line again only hearing all it heard before it', async () => {
    const eight = { speech: 8, pause: REHEAR_PAUSE + 1 };
    const run = await meeting(
      [eight, eight, eight],
      ['One two three.', 'One two three.', 'Four five six.', 'One two three. Four five six.', 'Seven eight nine.', 'Four five sticks. Seven eight nine ten.'],
    );
    // The lines after the first begin with 3 s of the pause before them, which the engine hears
    // as 1 s: 8.5 + 9.5 s fit into one piece; with the third line the first no longer does.
    expect(seconds(run.t)).toEqual([8.5, 8.5, 11.5, 20, 11.5, 23]);
    expect(run.finals.map((f) => f.text)).toEqual(['One two three.', 'Four five six.', 'Seven eight nine.']);
    // The second line was heard with the first in front of it before, this time without: it stays.
    expect(run.revisions.map(([was, text]) => [was, text])).toEqual([['Seven eight nine.', 'Seven eight nine ten.']]);
  });

  it.each<[string, Reply, WordOut[]]>([
    [
      "the re-hearing's own times where they lie in the line",
      {
        text: `${COULD} ${RED}`,
        words: [...COULD.split(' ').map((w, i) => ({ w, t0: 200 + 400 * i, t1: 500 + 400 * i })), ...RED.split(' ').map((w, i) => ({ w, t0: 3000 + 300 * i, t1: 3200 + 300 * i }))],
      },
      COULD.split(' ').map((w, i) => ({ w, t0: 200 + 400 * i, t1: 500 + 400 * i })),
    ],
    ['its words spread over the time its words took before, without times of its own', `${COULD} ${RED}`, COULD.split(' ').map((w, i) => ({ w, t0: 100 + 380 * i, t1: 100 + 380 * (i + 1) }))],
  ])('times the words of a line heard again from %s', async (_n, reply, words) => {
    const cut = { text: CUT, words: [{ w: 'Cut', t0: 100, t1: 400 }, { w: 'numbers.', t0: 1600, t1: 2000 }] };
    const run = await meeting([short, long], [cut, RED, reply]);
    expect(run.revisions.map(([, text]) => text)).toEqual([COULD]);
    expect(run.revisedWords).toEqual([words]);
  });
});

describe('makeWindower', () => {
  it('hands only text, window start and words to the meeting voice', async () => {
    const t = new ScriptedTranscriber({ text: 'hi all', words: [{ w: 'hi', t0: 10, t1: 20 }] });
    const got: unknown[] = [];
    const w = makeWindower('en', t.transcribe)({ now: () => 7, onFinal: (...a) => got.push(a) });
    w.feed(tone(0.5));
    await w.flush();
    w.stop();
    expect(got).toEqual([['hi all', 7, [{ w: 'hi', t0: 10, t1: 20 }]]]);
    expect(t.calls[0].lang).toBe('en');
  });
});

/** Plays audio as a microphone hands it out: a block every 0.25 s, the timers running on. */
async function play(seg: LiveSegmenter, audio: Float32Array): Promise<void> {
  for (let at = 0; at < audio.length; at += 4000) {
    seg.feed(audio.subarray(at, at + 4000));
    await vi.advanceTimersByTimeAsync(250);
  }
}

/** An engine that names each burst of speech in what it hears: "One." for the first, and so on (each line: one burst, "One."). */
function burstNamer(names: string[]) {
  const calls: number[] = [];
  const transcribe = async (wav: Uint8Array) => {
    const audio = wavFloats(wav);
    calls.push(audio.length);
    const said: string[] = [];
    let loud = false;
    for (let at = 0; at + 1600 <= audio.length; at += 1600) {
      const now = rms(audio, at, at + 1600) > 0.02;
      if (now && !loud) said.push(names[said.length] ?? '?');
      loud = now;
    }
    return { text: said.join(' '), words: [] };
  };
  return { transcribe, calls };
}

describe('LiveSegmenter ending lines on their pauses', () => {
  it.each<[string, number, number, string[]]>([
    // Sentences of 2.25 s: a tick every 0.8 s sees each 1.5 s pause at 0.75 s and again once
    // the next sentence has begun; the pause still ends the line.
    ['pauses of 1.5 s between sentences the ticks miss', 2.25, 1.5, ['One.', 'One.', 'One.']],
    ['pauses of 1.5 s after sentences of 2 s', 2, 1.5, ['One.', 'One.', 'One.']],
    // Four quiet frames (1 s) are no pause that ends a line.
    ['pauses of 1 s', 2, 1, ['One. Two. Three.']],
  ])('%s', async (_n, speech, pause, lines) => {
    const engine = burstNamer(['One.', 'Two.', 'Three.']);
    const { seg, finals } = setup(new ScriptedTranscriber(), { transcribe: engine.transcribe });
    const s = joined(tone(speech), silence(pause));
    await play(seg, joined(s, s, tone(speech), silence(2)));
    await seg.flush();
    expect(finals.map((f) => f.text)).toEqual(lines);
  });

  it('ends a line within a block of its pause reaching 1.1 s', async () => {
    const engine = burstNamer(['One.']);
    const { seg, finals } = setup(new ScriptedTranscriber(), { transcribe: engine.transcribe });
    await play(seg, joined(tone(2.25), silence(1.25)));
    expect(finals.map((f) => f.text)).toEqual(['One.']);
  });
});

describe('LiveSegmenter partial texts', () => {
  /** Speech in 0.8 s steps, with a partial decode at each tick; answers what was shown. */
  async function partialsOf(replies: string[]) {
    const t = new ScriptedTranscriber(...replies);
    const run = setup(t);
    for (let i = 0; i < replies.length; i++) {
      feed(run.seg, tone(0.75));
      await vi.advanceTimersByTimeAsync(800);
    }
    expect(t.calls.length).toBe(replies.length);
    return run.partials;
  }

  it.each<[string, string[], string[]]>([
    [
      'a partial that loops is not shown',
      ['Good afternoon everyone', 'Good afternoon everyone and good evening everyone and good evening everyone', 'Good afternoon everyone and good evening'],
      ['Good afternoon everyone', 'Good afternoon everyone and good evening'],
    ],
    [
      'a partial that rewrites the words shown without another hearing behind it is not shown',
      ['The ticket is still open', 'The ticket into deal open', 'The ticket is still open and'],
      ['The ticket is still open', 'The ticket is still open and'],
    ],
    [
      'a rewrite two partials agree on is shown',
      ['The ticket into deal', 'The ticket is still open', 'The ticket is still open and'],
      ['The ticket into deal', 'The ticket is still open and'],
    ],
    ['partials that only grow are all shown', ['The', 'The ticket', 'The ticket is open'], ['The', 'The ticket', 'The ticket is open']],
  ])('%s', async (_n, replies, shown) => {
    expect(await partialsOf(replies)).toEqual(shown);
  });
});

describe('LiveSegmenter judging a line heard again', () => {
  const QUARTERLY = 'Good afternoon everyone and welcome to the Quarterly Review!';
  const NEXT = 'We can start now.';

  /** A line and the next window, heard with the line in front of it; the partials are the line's. */
  async function heardAgain(partials: string[], line: string, again: string) {
    const t = new ScriptedTranscriber(...partials, line, `${again} ${NEXT}`);
    const revisions: [string, string][] = [];
    const run = setup(t, { context: 12, rehear: false, onRevise: (was, text) => revisions.push([was, text]) });
    for (let i = 0; i < partials.length; i++) {
      feed(run.seg, tone(0.75));
      await vi.advanceTimersByTimeAsync(800);
    }
    feed(run.seg, tone(0.5));
    await run.seg.flush();
    run.clock.now = 10;
    feed(run.seg, tone(1));
    await run.seg.flush();
    expect(run.finals.map((f) => f.text)).toEqual([line, NEXT]);
    return revisions;
  }

  it.each<[string, string[], string, string, boolean]>([
    ['a made-up word in place of words every hearing had', ['Good afternoon everyone and welcome to the Quarterly'], QUARTERLY, 'Good afternoon everyone and welcome to Nakwartarly Review.', false],
    ['words only lost', ['Does the network'], 'Does the network work for everyone?', 'Does network for everyone?', false],
    ['other words no other hearing had', [], 'It works for me, thanks.', 'At work for me, thanks.', false],
    ['words the partials had before the line lost them', ['Could you share in the numbers'], 'Cut your chair in the numbers from last week.', 'Could you share in the numbers from last week?', true],
  ])('%s', async (_n, partials, line, again, taken) => {
    const revisions = await heardAgain(partials, line, again);
    expect(revisions).toEqual(taken ? [[line, again]] : []);
  });
});

describe('LiveSegmenter counting every hearing of a line', () => {
  it.each<[string, string, string[]]>([
    // The partial had "can"; the first re-hearing heard the line as shown, which outvotes it.
    ['a re-hearing that heard the line as shown outvotes a later one', 'Please tell us if you cannot come.', []],
    ['without such a hearing, the partial carries the new words', 'Please tell us if you can not come.', ['Please tell us if you can not come.']],
  ])('%s', async (_n, firstAgain, revised) => {
    const LINE = 'Please tell us if you cannot come.';
    const NEXT = 'The office is closed.';
    const THIRD = 'Any questions?';
    const t = new ScriptedTranscriber('Please tell us if you can ask', LINE, NEXT, `${firstAgain} ${NEXT}`, THIRD, `Please tell us if you can not come. ${NEXT} ${THIRD}`);
    const revisions: string[] = [];
    const run = setup(t, { onRevise: (_was, text) => revisions.push(text) });
    feed(run.seg, tone(0.75));
    await vi.advanceTimersByTimeAsync(800);
    feed(run.seg, tone(1.25));
    feed(run.seg, silence(1.5));
    await vi.advanceTimersByTimeAsync(1600);
    for (const _ of [NEXT, THIRD]) {
      feed(run.seg, tone(2));
      feed(run.seg, silence(REHEAR_PAUSE + 1));
      await vi.advanceTimersByTimeAsync(3200);
    }
    expect(t.calls).toHaveLength(6);
    expect(run.finals.map((f) => f.text)).toEqual([LINE, NEXT, THIRD]);
    expect(revisions).toEqual(revised);
  });
});

describe('LiveSegmenter hearing the same audio twice', () => {
  it('takes no vote from a window decode for a re-hearing of the very same audio', async () => {
    const FIRST = 'Thank you all.';
    const SECOND = 'The new office opens.';
    const THIRD = 'Bring a laptop.';
    const MISHEARD = 'Thank you all. The new half is open. Bring a laptop.';
    // Each window is heard with the lines before it, and each flush hears the lines again:
    // the third flush hears exactly what the third window's decode heard.
    const t = new ScriptedTranscriber(FIRST, FIRST, `${FIRST} ${SECOND}`, `${FIRST} ${SECOND}`, MISHEARD, MISHEARD);
    const revisions: string[] = [];
    const run = setup(t, { context: 12, onRevise: (_was, text) => revisions.push(text) });
    for (let i = 0; i < 3; i++) {
      run.clock.now = 5 * i;
      feed(run.seg, tone(1));
      await run.seg.flush();
    }
    expect(t.calls.map((c) => c.samples / 16000)).toEqual([1, 1, 2, 2, 3, 3]);
    expect(run.finals.map((f) => f.text)).toEqual([FIRST, SECOND, THIRD]);
    expect(revisions).toEqual([]);
  });
});

describe('LiveSegmenter taking every line a window decode heard as a vote', () => {
  it('revises a line that the decodes of later windows heard otherwise, when a re-hearing hears it so too', async () => {
    const CUT = 'Cut your chair in the numbers.';
    const COULD = 'Could you share the numbers?';
    const [B, C, D, E] = ['The budget is ready.', 'We can start.', 'Thanks all.', 'See you.'];
    // Each window is heard with the lines before it; the second window's decode hears the
    // first line as shown, the third's and later ones otherwise; the flush hears all again.
    const t = new ScriptedTranscriber(CUT, `${CUT} ${B}`, `${COULD} ${B} ${C}`, `${COULD} ${B} ${C} ${D}`, `${COULD} ${B} ${C} ${D} ${E}`, `${COULD} ${B} ${C} ${D} ${E}`);
    const revisions: [string, string][] = [];
    // No ticks: the pauses end the windows as they come.
    const run = setup(t, { context: 30, tickMs: 60_000, onRevise: (was, text) => revisions.push([was, text]) });
    for (let i = 0; i < 5; i++) await play(run.seg, joined(tone(1), silence(1.5)));
    await run.seg.flush();
    expect(t.calls).toHaveLength(6);
    expect(run.finals.map((f) => f.text)).toEqual([CUT, B, C, D, E]);
    // Two decodes heard the line otherwise against one that heard it as shown (the line's own
    // hearing does not vote, nor does the fifth decode, whose audio the re-hearing heard).
    expect(revisions).toEqual([[CUT, COULD]]);
  });
});
