// Live lines are as good as the engine on the same audio. Four meetings, as a user holds them,
// go into the real program through Chromium's microphone (a file played as a fake device): one
// that starts with 2 s of silence, one that starts with 3 s of low noise under the whole
// meeting, one with two voices and a 4 s pause between them, and one of three minutes played
// on a loaded machine (busy processes on the processors Chromium runs on). For each, the word
// error rate of the live lines is held against the rate of the same audio sent whole to the
// engine, the stored recording, sent whole to the engine, must do as well as the source coded as
// the vault keeps a recording (AAC at 32,000 bit/s) from many starts, and no line that was shown
// as said may end otherwise (unless as the engine hears it in the whole recording). The
// three-minute recording must hold every sample of its source: not one stretch lost.
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitFor } from './program.mjs';
import {
  busyProcesses, check, chromiumWithMicrophone, englishModel, exec, heardIn, lastProcessors, lostStretches, meetingFile, micLines, openView,
  isMpeg4, playedIntact, recordingOf, samplesOf, sidecarOf, startMeeting, storedAsTheVault, transcribeDirect, wav16, wavOfSamples, wer, words,
} from './speech.mjs';

export const name = 'live transcript: four meetings through the microphone held against the engine on the same audio, and a recording that keeps every sample under load';

const GREETING = 'Good afternoon everyone, thank you for joining the planning meeting.';
/**
 * The second speaker of the two-voices meeting: a voice of its own that the engine hears well
 * on the whole file. Chosen by the engine alone on the whole source from 16 starts 20 ms apart:
 * en-us+m4 0.11 of the words missed on average; en-us+m6 0.11, en-us+m1 0.13, en-us+f1 0.15,
 * en-us+f2 0.17, the en-gb voices 0.20-0.21, en-us+f3/f4/f5 0.24-0.26. A voice the engine
 * itself mishears judges that voice, not the live path; the meeting is about a second voice
 * after a 4 s pause.
 */
const SECOND_VOICE = 'en-us+m4';
const MEETINGS = [
  {
    name: 'lead-silence',
    parts: [
      { silence: 2 },
      { say: GREETING },
      { silence: 1.5 },
      { say: 'Please send the report by Friday morning.' },
      { silence: 1.5 },
      { say: 'The budget for the next quarter is almost ready.' },
      { silence: 1.5 },
      { say: 'We will review the open questions on Tuesday.' },
      { silence: 4 },
    ],
  },
  {
    name: 'noise-first',
    noise: 0.004,
    parts: [
      { silence: 3 },
      { say: 'Thank you all for coming in today.' },
      { silence: 1.5 },
      { say: 'The new office opens on the first of March.' },
      { silence: 1.5 },
      { say: 'Everyone should bring a laptop to the training.' },
      { silence: 4 },
    ],
  },
  {
    name: 'two-voices',
    // The engine alone misses 0.06-0.15 of the words from one start to the next, 0.27 on one
    // cut in sixteen (0.12-0.14 on average); its usual three to five misses ("share in the
    // numbers", "month and untargeted") sit at the 0.15 ceiling, so a play may miss one word
    // more than the engine's mean. The live lines reach it because a long pause and the end
    // hear the lines before them again together, as the whole recording is heard.
    parts: [
      { silence: 2 },
      { say: 'Could you share the numbers from last week?', voice: 'en-us' },
      { silence: 1.5 },
      { say: 'I would like to compare them with the plan.', voice: 'en-us' },
      { silence: 4 },
      { say: 'Of course, I will send them after lunch.', voice: SECOND_VOICE },
      { silence: 1.5 },
      { say: 'The sales team finished the month above target.', voice: SECOND_VOICE },
      { silence: 4 },
    ],
  },
  {
    name: 'three-minutes',
    // Three minutes, with busy processes beside Chromium; its recording is compared with the
    // source sample by sample. Played again only when the first play falls short: its forty
    // lines give the model forty chances to tip a shown word the other way on a busy machine.
    plays: 2,
    loaded: true,
    starts: 4,
    // The engine alone misses 0.12-0.14 of its words (names, "the online orders grew by a
    // fifth"), so the short meetings' ceiling is no mark for it; the ratio to the engine is.
    ceiling: 0.2,
    parts: [
      { silence: 2 },
      ...[
        'Good afternoon everyone and welcome to the quarterly review.',
        'Does the network work for everyone?',
        'It works for me, thanks.',
        'Then let us begin with the sales figures.',
        'The first quarter was slower than we had planned.',
        'March was much better than January and February.',
        'The new shop in the city centre opened in April.',
        'It brought in more customers than we expected.',
        'The online orders grew by a fifth.',
        'Delivery times are still too long in the north.',
        'We are talking to a second delivery company.',
        'The ticket about the payment page is still open.',
        'Maria will look at it this week.',
        'Next, the budget for the summer campaign.',
        'We asked for more money than last year.',
        'The board wants a plan before it agrees.',
        'Peter will write the plan by the end of the month.',
        'The training for the new staff starts in June.',
        'Everyone should bring a laptop and a charger.',
        'Lunch will be served in the large meeting room.',
        'Please tell us if you cannot come.',
        'The office will be closed on the second Monday.',
        'Are there any questions so far?',
        'What about the parking spaces behind the building?',
        'They will be free again after the repairs.',
        'Good, then we are almost done.',
        'The next review is in three months.',
        'Thank you all for your time today.',
        'Before we finish, a word about the holidays.',
        'Please put your days off into the calendar.',
        'The team leads will agree on them by May.',
        'Anna asked about the new coffee machine.',
        'It arrives next week and goes into the kitchen.',
        'The old one will be given away.',
        'Last point: the survey closes on Friday.',
        'So far only half of you have answered it.',
        'It takes about ten minutes.',
        'Your answers help us plan the next year.',
        'See you on Thursday then.',
      ].flatMap((say, i) => [{ say }, { silence: i % 6 === 5 ? 4 : 1.5 }]),
      { silence: 3 },
    ],
  },
];

/** Busy processes beside Chromium for a loaded meeting: as many as the processors it runs on, and one more. */
const LOADED_CPUS = 2;

/** How much worse than the engine on the same audio the live lines may be, and at most. */
const RATIO = 1.3;
const CEILING = 0.15;
/**
 * Words of slack of a stored recording against the versions of its source. One coding of the
 * two-voices meeting, heard from sixteen cuts, missed up to 3.4 words more than the average
 * over codings (see codedTexts), so one play's recording gets four. The way to the vault
 * losing something the engine needs is far above that: the same source coded with its band
 * cut at 4 kHz misses 0.31 of its words, coded as two channels 0.46, against 0.12-0.14 as the
 * vault codes it. The coder's band and waveform are held sample by sample in the vault's own
 * tests, and the three-minute recording's stretches here.
 */
const STORED_SLACK = 4;
/**
 * Plays of a meeting until one meets the mark: the model tips a word either way on audio cut
 * a little differently, and Chromium's fake microphone drops or repeats pieces of its file on
 * a busy machine, so one play can fall short by chance; a fault of ours falls short in all.
 */
const ATTEMPTS = 3;

const errorsOf = (reference, hypothesis) => wer(reference, hypothesis) * words(reference).length;

/**
 * Where the engine hears the whole source from: its start and later starts 22 ms apart. The
 * model tips words on a shift that small (the two-voices file: from 2 to 9 wrong words of 33),
 * and the live path starts its windows wherever the pauses fall; a few starts would make the
 * engine's rate a draw, so the live lines and the stored recording are held against the mean
 * over sixteen. The engine finds the speech in steps of 512 samples, so starts 512 samples
 * apart are one and the same cut: 20 ms (320 samples) apart, the sixteen were eight cuts twice
 * over; 22 ms (352 samples) apart, they are sixteen.
 */
const STARTS = Array.from({ length: 16 }, (_, i) => i * 352);

/**
 * What the program logs when the model's output began repeating on one piece of a recording of
 * several pieces: it keeps the text before the stop and goes on with the next piece.
 */
const PIECE_STOPPED = /\[engine\] the model stopped on the piece at/g;

/** A way to the engine: the page that asks it, and how many pieces it stopped on so far. */
const hearingOf = (page, app) => ({ page, stops: () => (app.stderr().match(PIECE_STOPPED) ?? []).length });

/**
 * The engine's texts of the audio `wavAt` makes for each start; null where the model stopped on
 * it. A stop on one piece of a long recording costs that piece's words (a stored three-minute
 * recording heard from one cut lost "The ticket about the payment page ... before it agrees",
 * every sample of it in the recording): as a stop on a whole cut, it is the model's own answer
 * on that cut, not a fault of the way to the vault, and the mean over a few cuts would count it
 * as one. Such a cut is heard once more from a start not in `starts` (`spares`), as it would
 * be heard from there alone; with no spare left, or stopped again, it is none. Most must be
 * heard.
 */
async function heardFrom(hearing, starts, spares, what, wavAt) {
  const left = spares.filter((at) => !starts.includes(at));
  const hear = async (at) => {
    const before = hearing.stops();
    const text = await transcribeDirect(hearing.page, await wavAt(at), { unheard: true });
    // The program logs the stop before it answers; its log is read on the turn after.
    await new Promise((r) => setImmediate(r));
    return hearing.stops() > before ? null : text;
  };
  const texts = [];
  for (const at of starts) {
    let text = await hear(at);
    if (text === null && left.length > 0) text = await hear(left.shift());
    texts.push(text);
  }
  const heard = texts.filter((t) => t !== null).length;
  check(heard * 4 >= starts.length * 3, `the engine made out only ${heard} of ${starts.length} ${what} of a recording`);
  return texts;
}

/** The engine's texts of the source heard from each start. */
function directTexts(hearing, source, starts = STARTS) {
  const samples = samplesOf(source);
  return heardFrom(hearing, starts, STARTS, 'cuts', (at) => (at === 0 ? source : wavOfSamples(samples.subarray(at))));
}

/**
 * The engine's texts of the source coded as the vault keeps a recording, one coding from each
 * start. The coder works in frames of 1,024 samples from the first sample it gets, and where
 * its frames fall tips words as much as where the cut falls: the two-voices meeting coded from
 * 23 starts up to 1,005 samples in, each heard from sixteen cuts, misses from 0.087 to 0.246 of
 * its words (0.144 on average), and coded from starts one sample apart 0.127 and 0.172. A
 * stored recording is coded from wherever the meeting began, so it is held against the source
 * coded from many starts, not from one.
 */
function codedTexts(hearing, work, source, name, starts) {
  const samples = samplesOf(source);
  return heardFrom(hearing, starts, STARTS, 'codings', (at) => storedAsTheVault(work, wavOfSamples(samples.subarray(at)), `${name}-${at}`));
}

/** A recording's mean rate over the starts the engine made out, as the report shows it. */
const meanRate = (reference, texts) => (directErrors(reference, texts) / words(reference).length).toFixed(3);

/** The engine's mean word errors on a recording heard from each start it made out. */
function directErrors(reference, texts) {
  const heard = texts.filter((t) => t !== null);
  return heard.reduce((n, t) => n + errorsOf(reference, t), 0) / heard.length;
}

/** A start's rate as the report shows it. */
const rateOf = (reference, text) => (text === null ? 'none' : wer(reference, text).toFixed(3));

/**
 * Whether `errors` are at most the ratio times the errors of the engine on the whole source,
 * or one word more than it. The word of slack is for a direct rate that is tiny: one wrong
 * word of 34 against the engine's one doubles the ratio, and audio cut or coded another way
 * tips one word of the model either way (the ceiling above still holds every meeting).
 */
function within(reference, errors, direct, slack = 1) {
  const engine = directErrors(reference, direct);
  const allowed = Math.max(RATIO * engine, engine + slack);
  return errors <= allowed + 1e-9;
}

/**
 * What a meeting's result falls short of, by the path it judges: the live lines (their
 * ceiling and their ratio to the engine) and the stored recording. The two paths are
 * judged apart: each must meet its mark in one of the plays, as a fault of ours in either
 * falls short in every play.
 */
function shortfalls(r) {
  const live = [];
  // The ceiling holds the live lines to an absolute mark where the engine itself meets it;
  // where the engine alone misses more on the same audio, the ratio below is the mark. A play
  // is one cut of the audio (the fake microphone hands it over in 10 ms pieces from wherever
  // its loop stands when the meeting starts: the two-voices meeting goes from 3 to 6 wrong
  // words of 33 with that phase alone), so where the engine's mean sits near the ceiling, the
  // play gets the same word of slack as the ratio below.
  const engine = directErrors(r.said, r.direct);
  const ceiling = Math.max(r.ceiling, (engine + 1) / words(r.said).length);
  if (wer(r.said, r.live) > ceiling + 1e-9) live.push(`live word error rate above ${ceiling.toFixed(3)}`);
  if (!within(r.said, errorsOf(r.said, r.live), r.direct)) live.push(`live lines worse than ${RATIO} times the engine on the same audio`);
  // The stored recording is heard from the same starts as the source: from one start its
  // rate would be as much a draw as the source's. One coding of the audio has words the engine
  // tips its own way on all its cuts alike (see codedTexts): intact stored recordings of the
  // two-voices meeting miss 0.134-0.233 of its words from one play to the next. So the stored
  // recording is held against the worse of the two versions that no fault of the way from the
  // microphone to the vault has touched, the source and the source coded from many starts, with
  // the slack that one coding's own tips take.
  const fine = [r.direct, r.coded].reduce((a, b) => (directErrors(r.said, b) > directErrors(r.said, a) ? b : a));
  const stored = within(r.said, directErrors(r.said, r.again), fine, STORED_SLACK) ? [] : ['the stored recording is heard worse than the source'];
  for (const line of r.worse) live.push(`a line shown as said ended otherwise: ${line}`);
  return { live, stored };
}

/** How a play's recording stands against its source, as the report shows it. */
const trackOf = (r) =>
  `recording: ${r.seconds.stored.toFixed(3)} s of ${r.seconds.source.toFixed(3)} s; ${r.lost.pieces} pieces of speech, lag spread ${r.lost.spread} samples; ` +
  `moved: ${r.lost.moved.join(' ') || 'none'}; missing: ${r.lost.missing.join(' ') || 'none'}`;

/** The words of `text` are a stretch of the words said, word for word. */
function saidAsIs(said, text) {
  const w = words(text);
  if (w.length === 0) return false;
  return ` ${words(said).join(' ')} `.includes(` ${w.join(' ')} `);
}

/**
 * Lines that were once shown as said (their words a stretch of the words said) and ended
 * otherwise: `shown` holds, per line id, the texts it showed in order. A line that ended as
 * the engine itself hears it in the same audio sent whole (in most of the starts it made out)
 * ended as good as the engine: heard again with more speech around it, the model takes the
 * reading it takes on the whole recording ("send a report" for "send the report", where the
 * engine alone says "a" from most starts), which is the mark the live lines are held to. What
 * this rule catches are revisions the engine never makes on the whole recording: words dropped
 * ("Does network for everyone?") or made up ("Nakwartarly Review").
 */
function worseLines(said, shown, direct) {
  const heard = direct.filter((t) => t !== null);
  const asTheEngine = (text) => heard.filter((t) => saidAsIs(t, text)).length * 2 > heard.length;
  const out = [];
  for (const [id, texts] of shown) {
    const last = texts.at(-1);
    const right = texts.find((t) => saidAsIs(said, t));
    if (right !== undefined && !saidAsIs(said, last) && !asTheEngine(last)) {
      out.push(`line ${id}: "${right}" became "${last}" (shown: ${texts.map((t) => JSON.stringify(t)).join(' → ')})`);
    }
  }
  return out;
}

async function oneMeeting(app, work, m) {
  const { file, said, seconds } = meetingFile(work, m.name, m.parts, { noise: m.noise, voice: 'en-us', speed: 160 });
  const source = await wav16(work, file, m.name);
  const starts = STARTS.slice(0, m.starts ?? STARTS.length);
  const cpus = m.loaded ? await lastProcessors(LOADED_CPUS) : null;
  const browser = await chromiumWithMicrophone(file, { cpus, work });
  let unload = null;
  try {
    const { context, page, errors } = await openView(browser, app);
    const hearing = hearingOf(page, app);
    const direct = await directTexts(hearing, source, starts);
    // What the live windows got back and what the page logged, for a failure's report.
    const answers = [];
    page.on('response', (r) => {
      if (r.request().method() !== 'POST' || new URL(r.url()).pathname !== '/api/transcribe') return;
      // The seconds of audio the window sent (a 16 kHz 16-bit WAV) with what came back.
      const body = r.request().postDataBuffer();
      const seconds = body ? `${((body.length - 44) / 32000).toFixed(2)}s ` : '';
      r.json().then((j) => answers.push(`${seconds}${r.status()} ${JSON.stringify(j?.text ?? j)}`), () => {});
    });
    page.on('console', (msg) => answers.push(`console: ${msg.text()}`));
    if (cpus) unload = busyProcesses(LOADED_CPUS + 1, cpus);
    const listenedAt = await startMeeting(page, `Accuracy ${m.name}`);
    // What each line showed over time, as the note kept it.
    const shown = new Map();
    let watching = true;
    const watched = (async () => {
      while (watching) {
        for (const e of micLines(await sidecarOf(app.vault))) {
          const texts = shown.get(e.id) ?? [];
          if (texts.at(-1) !== e.text) texts.push(e.text);
          shown.set(e.id, texts);
        }
        await new Promise((r) => setTimeout(r, 200));
      }
    })();
    const last = m.parts.filter((p) => p.say).at(-1).say;
    // The file plays in a loop: the meeting ends when its last line came, or before the
    // silence at its start has passed again.
    await waitFor(async () => {
      const doc = await sidecarOf(app.vault);
      return heardIn(last, micLines(doc).map((e) => e.text).join(' ')) || Date.now() - listenedAt > (seconds + 0.5) * 1000;
    }, 'the last sentence or the end of the meeting', (seconds + 20) * 1000);
    await page.click('[data-testid="session-end"]');
    await page.click('[role="alertdialog"] .kit-dialog-actions button.danger');
    unload?.();
    unload = null;
    // The last windows still become lines after the end; the note is saved again then. The
    // whole recording lands after the note says "done" (on a busy machine, seconds after):
    // until then the vault holds the recording as it grew during the meeting, which ends at
    // least a second before the clock stood when it grew. The whole one reaches the end of the
    // audio the capture handed out, which may stop a few hundredths of a second before the
    // clock stopped: held against the end of the session's last segment (the clock unrounded;
    // "elapsed" is in whole seconds), with half a second to spare, it tells the two apart.
    // Three minutes is a bound that only ends a hang: on a busy machine the last windows and
    // the whole recording can take well over a minute after the end.
    let seen = null;
    // What the note last held, for the report of a wait that ran out.
    let held = null;
    const done = await waitFor(async () => {
      const doc = await sidecarOf(app.vault);
      const end = Math.max(0, ...(doc?.segments ?? []).map((s) => s.to ?? 0));
      held = { phase: doc?.phase, elapsed: doc?.elapsed, end, audio: doc?.audio, ranges: doc?.audioRanges?.s0, lines: micLines(doc).length };
      if (doc?.phase !== 'done' || doc.audio.length === 0) return null;
      if ((doc.audioRanges?.s0?.at(-1)?.to ?? 0) < end - 0.5) return null;
      const lines = JSON.stringify(micLines(doc));
      const stable = seen?.lines === lines && Date.now() - seen.at > 3000;
      if (seen?.lines !== lines) seen = { lines, at: Date.now() };
      return stable ? doc : null;
    }, 'the ended session with its recording and its last lines', 180000).catch((err) => {
      throw new Error(`${m.name}: ${err.message}; the note held ${JSON.stringify(held)}; windows: ${answers.slice(-20).join(' | ')}`);
    });
    watching = false;
    await watched;
    for (const e of micLines(done)) shown.set(e.id, [...(shown.get(e.id) ?? []), e.text].filter((t, i, all) => i === 0 || all[i - 1] !== t));
    const live = micLines(done).map((e) => e.text).join(' ');
    const recordingFile = join(work, `${m.name}-stored`);
    const recording = await recordingOf(page, done.id, 's0');
    await writeFile(recordingFile, recording);
    const stored = await wav16(work, recordingFile, `${m.name}-stored`);
    const again = await directTexts(hearing, stored, starts);
    // A recording the vault kept as WAV is held against the source itself.
    const coded = isMpeg4(recording) ? await codedTexts(hearing, work, source, m.name, starts) : direct;
    const intact = playedIntact(samplesOf(source), samplesOf(stored));
    // Judged on the loaded meeting; shown for every one, as a play that fell short may have.
    const lost = lostStretches(samplesOf(source), samplesOf(stored));
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
    return { name: m.name, said, direct, coded, live, again, answers, intact, lost, worse: worseLines(said, shown, direct), seconds: { source: samplesOf(source).length / 16000, stored: samplesOf(stored).length / 16000 } };
  } finally {
    unload?.();
    await browser.close();
  }
}

export async function run() {
  const model = await englishModel();
  const work = await mkdtemp(join(tmpdir(), 'ossler-accuracy-input-'));
  let app = null;
  try {
    app = await startProgram({ name: 'accuracy', env: { TRANSCRIBE_MODEL: model } });
    const results = [];
    // OSSLER_ACCURACY_MEETING=name plays only that meeting (while working on one).
    const only = process.env.OSSLER_ACCURACY_MEETING;
    for (const m of MEETINGS.filter((x) => !only || x.name === only)) {
      let result = null;
      // Each play's rates and recording, for a failure's report.
      const history = [];
      // Which paths met their mark in some play so far.
      const met = { live: false, stored: false };
      const plays = m.plays ?? (m.held === false ? 1 : ATTEMPTS);
      for (let attempt = 1; attempt <= plays && !(met.live && met.stored); attempt++) {
        // A fresh vault per meeting: one session to read back.
        exec('sh', ['-c', `rm -rf '${app.vault}'/*.md '${app.vault}'/*.audio '${app.vault}'/.tavelle/*.json`]);
        result = await oneMeeting(app, work, m);
        result.plays = attempt;
        result.ceiling = m.ceiling ?? CEILING;
        result.loaded = m.loaded === true;
        const short = shortfalls(result);
        history.push(`play ${attempt}: live ${wer(result.said, result.live).toFixed(3)} stored ${meanRate(result.said, result.again)} coded ${meanRate(result.said, result.coded)}; ${trackOf(result)}`);
        result.history = history;
        met.live ||= short.live.length === 0;
        met.stored ||= short.stored.length === 0;
        result.lastShort = [...short.live, ...short.stored];
        if (process.env.OSSLER_SHOW_WER) {
          console.log(`${m.name} play ${attempt}: live ${wer(result.said, result.live).toFixed(3)} stored ${meanRate(result.said, result.again)}: ${result.live}`);
          console.log(`  direct ${result.direct.map((t) => rateOf(result.said, t)).join(' ')} windows: ${result.answers.join(' | ')}`);
        }
      }
      result.shortfalls = [
        ...(met.live ? [] : ['the live lines fell short']),
        ...(met.stored ? [] : ['the stored recording was heard worse than the source']),
      ];
      result.held = m.held !== false;
      results.push(result);
    }
    // The rates of every meeting come first, the texts and windows after them: a failure's
    // report is read from its start, and the windows of one meeting fill a screen.
    const rates = results.map(
      (r) =>
        `${r.name}: live ${wer(r.said, r.live).toFixed(3)} direct ${meanRate(r.said, r.direct)} ` +
        `(${r.direct.map((t) => rateOf(r.said, t)).join(' ')}) stored ${meanRate(r.said, r.again)} ` +
        `(${r.again.map((t) => rateOf(r.said, t)).join(' ')}) coded ${meanRate(r.said, r.coded)} ` +
        `(${r.coded.map((t) => rateOf(r.said, t)).join(' ')})` +
        r.history.map((h) => `\n  ${h}`).join(''),
    );
    const texts = results.map(
      (r) =>
        `${r.name}:\n  live: ${r.live}\n  direct: ${r.direct[0]}\n  stored: ${r.again[0]}\n  windows: ${r.answers.join(' | ')}\n  played: ${r.intact.pieces}` +
        (r.worse.length ? `\n  worse: ${r.worse.join('; ')}` : ''),
    );
    const report = [...rates, ...texts].join('\n');
    if (process.env.OSSLER_SHOW_WER) console.log(report);
    for (const r of results.filter((x) => !x.held && x.shortfalls.length > 0)) {
      console.log(`live accuracy, not held yet: ${r.name}: ${r.shortfalls.join('; ')} (live ${wer(r.said, r.live).toFixed(3)})`);
    }
    for (const r of results.filter((x) => x.loaded)) {
      check(r.lost.moved.length === 0 && r.lost.missing.length === 0, `${r.name}: the stored recording lost audio under load (moved: ${r.lost.moved.join(' ') || 'none'}; missing: ${r.lost.missing.join(' ') || 'none'})\n${report}`);
    }
    for (const r of results.filter((x) => x.held)) {
      const played = r.intact.ok ? 'the last play was intact' : 'the fake microphone dropped or repeated audio in the last play (a machine too busy for its audio thread?)';
      check(r.shortfalls.length === 0, `${r.name}: ${r.shortfalls.join(' and ')} in all ${r.plays} plays (the last: ${r.lastShort.join('; ')}); ${played}\n${report}`);
    }
  } catch (err) {
    throw new Error(`${err.message}${app ? `\nprogram said: ${app.stderr().slice(-1500)}` : ''}`);
  } finally {
    await app?.stop();
    await rm(work, { recursive: true, force: true });
  }
}
