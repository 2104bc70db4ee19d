// One listening run of the held session: the capture, the two live segmenters, the echo
// rules between microphone and system audio, and the lines they produce.

import { logFailure, logged } from '../../platform/log';
import { translate } from '../texts';
import type { TranscribeFn, WordOut } from '../bridge';
import { CaptureLauncher, idleTranscriber, type CaptureDeps, type CapturePlan, type Transcriber } from '../capture/session';
import { captureFailureMessage } from '../capture/errors';
import type { RecorderHandle } from '../capture/microphone';
import { DRAIN_MS } from '../capture/platform';
import type { EntrySrc, Level, Word } from '../doc/types';
import { EchoMemory, MicGate, isEcho } from '../live/echo';
import type { HearingTracker } from '../live/hearing';
import type { SegmenterOptions } from '../live/segmenter';
import type { SessionRecorder } from '../recorder/recorder';
import type { SliceWriter } from './core';
import type { ControllerState, LiveSlice } from './types';

/** Where a window's line goes, fixed when the window opens. */
export interface LineMeta {
  section: string;
  speaker: string;
}

/** Where a line went: its section and its id there. */
export interface LinePlace {
  section: string;
  id: number;
}

export interface LiveTranscriber extends Transcriber {
  flush(): Promise<void>;
}

export type SegmenterFactory = (options: SegmenterOptions<LineMeta>) => LiveTranscriber;

/** What a listening run needs of the controller. */
export interface LiveHost {
  st(): ControllerState;
  /** The listening run's own slice of the state: the run is its only writer. */
  view: SliceWriter<LiveSlice>;
  clock(): number;
  wall(): number;
  inDesktopShell: boolean;
  hearing: HearingTracker;
  captureDeps: CaptureDeps;
  makeSegmenter: SegmenterFactory;
  transcribe: TranscribeFn;
  /** The recorder kept for the held session; made on the session clock when missing. */
  recorder(): SessionRecorder;
  appendEntry(section: string, speaker: string, text: string, at: number, src: EntrySrc | undefined, words?: Word[], lineAt?: number): LinePlace | null;
  /** Gives a heard line the text the engine heard on hearing it again, unless it changed since; answers whether it did. */
  reviseEntry(section: string, id: number, was: string, text: string, words?: Word[]): Promise<boolean>;
  /** Removes microphone entries that a system line shows to be echoes; true when any went. */
  dropEchoes(line: { at: number; text: string }): boolean;
  /** Who system-audio lines go to now (may create the other speaker of a call). */
  systemSpeaker(): string;
  /** Adds a level of the microphone or the system audio to the session's level trace. */
  addLevel(point: Level): void;
  openSegment(): void;
  closeSegment(): void;
  /** After the capture handed out a paused run's last audio: the closed segment and the clock reach to its end. */
  coverRunAudio(): void;
  saveNow(): void;
  /** Puts the session's stored recordings back in memory before its first run on this page. */
  prepareRecorder(): Promise<void>;
  /** Starts and stops growing the section recordings in the vault. */
  growRecordings(on: boolean): void;
}

export const ACTIVITY_KEPT = 20_000;
/** How long a line heard again and changed stays marked. */
export const REVISED_MARK_MS = 3000;
/** Lines of a stream kept for hearing them again: more than the shortest lines that fit in what the engine hears at once. */
const LINES_KEPT = 64;

/** Stops the system-audio tap; settles on its answer, or after DRAIN_MS when none comes. */
function systemStop(deps: CaptureDeps): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, DRAIN_MS)));
  const stopped = deps.stopSystemAudio().catch(logged('stopping system-audio capture'));
  return Promise.race([stopped, late]).finally(() => clearTimeout(timer));
}

/** Word times of a line on the session clock. */
const timedWords = (at: number, words?: WordOut[]): Word[] | undefined => words?.map((w) => ({ w: w.w, t: at + w.t0 / 1000 }));

interface Run {
  ended: boolean;
  /** System audio was received beside the microphone in this run (its last lines come after the stop). */
  system?: boolean;
}

export class LiveRun {
  private readonly launcher: CaptureLauncher;
  private run: Run | null = null;
  private handle: RecorderHandle | null = null;
  private micSeg: LiveTranscriber | null = null;
  private sysSeg: LiveTranscriber | null = null;
  private unsubscribeSystem: (() => void) | null = null;
  private systemSubscribed = false;
  private readonly echo = new EchoMemory();
  private readonly gate = new MicGate();
  private transcriptionError = false;
  /** The latest lines of each stream, which later decodes may hear again. */
  private readonly recentLines = new Map<'mic' | 'sys', (LinePlace & { at: number })[]>();
  /** Paused runs whose last lines may still come. */
  private readonly finishing = new Set<Run>();
  /** The run whose recorder is being prepared, before its capture starts. */
  private preparing: Run | null = null;
  /** Settles once the latest paused run's capture handed out its last audio and its segment closed. */
  drained: Promise<void> = Promise.resolve();

  constructor(private readonly host: LiveHost) {
    this.launcher = new CaptureLauncher(host.captureDeps);
  }

  get starting(): boolean {
    return this.preparing !== null || this.launcher.life === 'starting';
  }

  get listening(): boolean {
    return this.launcher.life === 'listening';
  }

  /** This run receives system audio. */
  get systemRunning(): boolean {
    return this.systemSubscribed;
  }

  /** Withdraws a start in progress; true when there was one. */
  cancelStart(): boolean {
    if (this.preparing) {
      this.preparing.ended = true;
      this.preparing = null;
      this.host.view.set({ micStarting: false });
      return true;
    }
    return this.launcher.end();
  }

  setMicMuted(muted: boolean): void {
    this.handle?.setMicMuted(muted);
    this.host.view.set({ micMuted: muted });
  }

  /** A fresh session starts unmuted and shows no error. */
  newSession(): void {
    this.host.view.set({ micMuted: false, micError: null });
  }

  /** The error of the last start or run is no longer shown. */
  clearError(): void {
    this.host.view.set({ micError: null });
  }

  /** The session ended: nothing listens to it any more. */
  sessionEnded(): void {
    this.host.view.set({ listening: false });
  }

  /**
   * No more lines are waited for from the paused runs: whatever still comes of them is dropped,
   * so that it cannot land in what is held by then (another session, or this one after its end).
   */
  endPaused(): void {
    for (const run of this.finishing) run.ended = true;
    this.finishing.clear();
  }

  /** Lets pending speech of both streams become lines. */
  flush(): Promise<unknown> {
    return Promise.allSettled([this.micSeg?.flush(), this.sysSeg?.flush()]);
  }

  /**
   * Pauses the running capture. The audio the capture still holds (seconds of it on a busy
   * machine) reaches the recording and the live windows first (`drained` settles then); the
   * pending speech still becomes lines, by the time the answer settles.
   */
  pause(): Promise<void> {
    if (!this.listening) return Promise.resolve();
    const run = this.run;
    if (run) this.finishing.add(run);
    const h = this.host;
    const { handle, micSeg, sysSeg } = this;
    this.launcher.paused();
    // The system-audio worker sends whole blocks until its stop has returned, and those reach
    // the page before the stop's answer: the subscription stays until then, so that the other
    // side's last words reach the recording and the live window too.
    const unsubscribe = this.unsubscribeSystem;
    const systemDone = (this.systemSubscribed ? systemStop(h.captureDeps) : Promise.resolve()).then(() => unsubscribe?.());
    this.handle = null;
    this.micSeg = null;
    this.sysSeg = null;
    this.unsubscribeSystem = null;
    this.systemSubscribed = false;
    this.gate.reset();
    h.growRecordings(false);
    h.closeSegment();
    h.view.set({ listening: false, tabActive: false, micAec: null, echoFiltered: false, partials: { mic: '', sys: '' } });
    const micDone = (handle?.stop() ?? Promise.resolve()).catch(logged('stopping the microphone'));
    const drained = Promise.all([micDone, systemDone]).then(() => {
      h.recorder().pause();
      h.coverRunAudio();
      h.saveNow();
    });
    this.drained = drained;
    const flushing = drained.then(() => {
      const lines = Promise.allSettled([micSeg?.flush(), sysSeg?.flush()]);
      micSeg?.stop();
      sysSeg?.stop();
      return lines;
    });
    // Lines of the last windows still arrive; after that the run's callbacks are void.
    return flushing.then(() => {
      if (!run) return;
      run.ended = true;
      this.finishing.delete(run);
    });
  }

  /** Starts capture with the current settings; resolves when it listens or failed. */
  async start(): Promise<void> {
    const h = this.host;
    const run: Run = { ended: false };
    this.run = run;
    h.view.set({ micStarting: true });
    this.preparing = run;
    // The run before hands out its last audio before this one's lands after it.
    await this.drained;
    await h.prepareRecorder();
    if (run.ended) return;
    this.preparing = null;
    const s = h.st();
    const recorder = h.recorder();
    const ready = s.engine?.ready === true;
    const system = s.srcSystem && h.inDesktopShell;
    const live = (fn: () => void) => {
      if (!run.ended) fn();
    };
    const micSeg = ready ? this.segmenter(run, 'mic') : null;
    const sysSeg = ready && system ? this.segmenter(run, 'sys') : null;
    const plan: CapturePlan = {
      onAsking: (asking) => live(() => h.view.set({ micAsking: asking })),
      mic: {
        // Echo cancellation only where a call's sound is mixed in beside the microphone (a
        // shared tab); system audio in the desktop window arrives as a stream of its own.
        options: { tabAudio: s.srcTab, micMuted: s.micMuted, aec: s.srcTab && !system },
        transcriber: micSeg ?? idleTranscriber,
        onPcm: (samples, rate) => live(() => recorder.feedMic(samples, rate)),
        onLevel: (v) => live(() => this.level(v, 'mic')),
      },
    };
    if (system) {
      plan.system = {
        transcriber: sysSeg ?? idleTranscriber,
        onPcm: (samples) => live(() => recorder.feedSys(samples)),
        onLevel: (v) =>
          live(() => {
            this.gate.systemLevel(v, h.wall());
            this.level(v, 'sys');
          }),
      };
    }
    let failure: unknown = null;
    const held = await this.launcher.start(plan, (error) => {
      failure = error;
    });
    if (!held) {
      run.ended = true;
      recorder.pause();
      const message = captureFailureMessage(failure);
      h.view.set({ micStarting: false, micAsking: false, ...(message ? { micError: message } : {}) });
      return;
    }
    this.handle = held.recorder;
    this.micSeg = micSeg;
    this.sysSeg = sysSeg;
    this.unsubscribeSystem = held.unsubscribeSystem;
    this.systemSubscribed = system;
    run.system = system;
    this.gate.receiving = system;
    this.gate.echoCancelled = held.recorder?.micSettings.echoCancellation ?? false;
    this.echo.clear();
    const tabActive = held.recorder?.tabAudio ?? false;
    const patch: Partial<LiveSlice> = {
      micStarting: false,
      micAsking: false,
      tabActive,
      micAec: held.recorder ? held.recorder.micSettings.echoCancellation : null,
      listening: true,
      heardNoText: false,
    };
    if (h.st().srcTab && !tabActive) patch.micError = translate('ossler.listen.tabNoAudio');
    h.view.set(patch);
    h.openSegment();
    h.growRecordings(true);
  }

  private level(v: number, src: 'mic' | 'sys'): void {
    const h = this.host;
    h.hearing.hearLevel(v, h.wall());
    h.addLevel({ t: h.clock(), v, src });
  }

  private segmenter(run: Run, stream: 'mic' | 'sys'): LiveTranscriber {
    const h = this.host;
    const live = (fn: () => void) => {
      if (!run.ended) fn();
    };
    const meta = (): LineMeta => {
      const s = h.st();
      if (stream === 'mic') return { section: s.currentSection, speaker: s.mode === 'call' ? 'you' : s.currentSpeaker };
      return { section: s.currentSection, speaker: h.systemSpeaker() };
    };
    return h.makeSegmenter({
      transcribe: h.transcribe,
      lang: h.st().lang,
      now: () => h.clock(),
      meta,
      gate: stream === 'mic' ? (rms) => this.gate.open(rms, h.wall()) : undefined,
      onPartial: (text) => live(() => this.partial(stream, text)),
      onFinal: (text, _rms, at, m, words) => {
        if (run.ended) {
          // The text stays out of the log: it is what was said in the meeting.
          const source = stream === 'mic' ? 'microphone' : 'system audio';
          if (text.trim()) logFailure(`a late line of the ${source}`, 'dropped, its listening run was over');
          return;
        }
        this.final(stream, text, at, m ?? meta(), words, run.system === true);
      },
      onRevise: (was, text, at, _m, words) => live(() => this.revise(stream, was, text, at, words)),
      onError: (message, gaveUp) =>
        live(() => {
          logFailure(`live transcription of the ${stream === 'mic' ? 'microphone' : 'system audio'}`, message);
          // A window the model cannot hear costs the meeting nothing while it has text; a
          // meeting that has none is told why.
          if (!gaveUp || h.st().sections.some((x) => x.entries.length > 0)) return;
          this.transcriptionError = true;
          h.view.set({ micError: translate('ossler.listen.transcriptionFailed', { message }) });
        }),
      onNoText: () => live(() => h.view.set({ heardNoText: true })),
    });
  }

  private partial(stream: 'mic' | 'sys', text: string): void {
    const h = this.host;
    const s = h.st();
    const patch: Partial<LiveSlice> = {};
    if (text !== '' && this.transcriptionError) {
      this.transcriptionError = false;
      patch.micError = null;
    }
    if (stream === 'sys') patch.partials = { ...s.partials, sys: text };
    else {
      const echoed = this.systemSubscribed && text !== '' && isEcho(text, this.echo.references(h.clock(), s.partials.sys));
      patch.partials = { ...s.partials, mic: echoed ? '' : text };
    }
    h.view.set(patch);
  }

  private final(stream: 'mic' | 'sys', text: string, at: number, meta: LineMeta, words: WordOut[] | undefined, withSystem: boolean): void {
    const h = this.host;
    // A "line" of marks alone is no text either.
    const noText = !/[\p{L}\p{N}]/u.test(text);
    if (h.st().heardNoText !== noText) h.view.set({ heardNoText: noText });
    const timed = timedWords(at, words);
    let place: LinePlace | null;
    if (stream === 'mic') {
      if (withSystem && isEcho(text, this.echo.references(at, h.st().partials.sys))) {
        h.view.set({ echoFiltered: true });
        return;
      }
      place = h.appendEntry(meta.section, meta.speaker, text, at, 'mic', timed);
    } else {
      this.echo.remember(at, text);
      h.view.set({ partials: { ...h.st().partials, sys: '' } });
      place = h.appendEntry(meta.section, meta.speaker, text, at, 'sys', timed);
      if (h.dropEchoes({ at, text })) h.view.set({ echoFiltered: true });
    }
    if (place) {
      const lines = this.recentLines.get(stream) ?? [];
      lines.push({ ...place, at });
      this.recentLines.set(stream, lines.slice(-LINES_KEPT));
    }
  }

  /** A line of the stream (the one that began at `at`), heard again with the speech around it. */
  private revise(stream: 'mic' | 'sys', was: string, text: string, at: number, words?: WordOut[]): void {
    const line = this.recentLines.get(stream)?.find((l) => l.at === at);
    const trimmed = text.trim();
    if (!line || !/[\p{L}\p{N}]/u.test(trimmed)) return;
    void this.host
      .reviseEntry(line.section, line.id, was.trim(), trimmed, timedWords(at, words))
      .then((revised) => {
        if (revised) this.markRevised(line.id);
      }, logged('revising a heard line'));
  }

  /** Marks a line that changed under the reader's eyes for a moment. */
  private markRevised(id: number): void {
    const h = this.host;
    h.view.set({ revisedLines: [...h.st().revisedLines.filter((x) => x !== id), id] });
    setTimeout(() => h.view.set({ revisedLines: h.st().revisedLines.filter((x) => x !== id) }), REVISED_MARK_MS);
  }
}
