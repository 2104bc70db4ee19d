// One attach to an online meeting: admission through the gateway, the meeting's events
// folded into its state, one segmenter per consenting voice, the lines posted back to
// the meeting, what the program hears, and getting the media and the gateway back after
// a loss. Everything runs on the page's event loop.

import { translate } from '../../i18n/translate';
import { logged, loggedAs } from '../../platform/log';
import type { AttachSink, RoomWord } from '../../session/controller/ports';
import type { Windower, WindowerOptions } from '../../session/live/segmenter';
import type { WordOut } from '../../platform/types';
import { GatewayClient, type SocketFactory } from '../gateway/client';
import {
  AdmissionRefused,
  CLOSE_MEETING_CLOSED,
  closeText,
  GatewayClosed,
  isTerminalClose,
  type Admission,
  type HearingState,
  type CommandResult,
  type MediaCredential,
} from '../gateway/frames';
import { httpFormOf } from '../../service/meeting';
import { readIdentity } from './identity';
import { STEP_WAIT_MS, StepTimedOut } from './deadline';
import type { AgentIdentity } from '../identity/identity';
import { buildManifest, signManifest, type Manifest } from '../identity/manifest';
import { isTerminal, type ListenMedia, type MediaEvent } from '../media/types';
import {
  applyEvent,
  initialState,
  isClosing,
  isRunning,
  lastPauseEnd,
  sectionsOf,
  transcriptionPaused,
  type MeetingEvent,
  type MeetingState,
} from '../state';
import { activeElement } from '../state/queries';

/** Waits between attempts to get the media or the gateway back; the last repeats. */
export const REGAIN_DELAYS_MS = [500, 1000, 2000, 5000, 10_000, 15_000];
export const delayOf = (attempt: number) => REGAIN_DELAYS_MS[Math.min(attempt, REGAIN_DELAYS_MS.length - 1)];
/** How long a detach waits for the meeting to answer the lines sent, once its own windows are sent. */
export const ANSWER_WAIT_MS = 10_000;
const NO_ANSWER: CommandResult = { ok: false, error: 'closed', detail: 'no answer before the detach' };


export interface AttachSessionConfig {
  service: string;
  meetingId: string;
  /** The agent key; read when the attach starts. */
  key: () => Promise<AgentIdentity>;
  token: string | null;
  freshToken: (() => Promise<string | null>) | null;
  media: ListenMedia;
  makeWindower: (o: WindowerOptions) => Windower;
  name: string;
  sink: AttachSink;
  /** Leave out the recording promise of the manifest. */
  noRecording?: boolean;
  socket?: SocketFactory;
  wall?: () => number;
  /**
   * The time limits of the steps before the admission (STEP_WAIT_MS by default), and of the
   * wait for the meeting's answers to the last lines when detaching (ANSWER_WAIT_MS).
   */
  waits?: Partial<Record<'identity' | 'gateway' | 'answers', number>>;
}

export type AttachPhase = 'connecting' | 'pending' | 'attached' | 'detached';

interface Voice {
  windower: Windower;
  epoch: number;
}

/** A wait that a stop, a detach or a closing meeting can cut short. */
class Sleeper {
  private wakers = new Set<() => void>();
  sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(t);
        this.wakers.delete(done);
        resolve();
      };
      const t = setTimeout(done, ms);
      this.wakers.add(done);
    });
  }
  wake(): void {
    for (const w of [...this.wakers]) w();
  }
}

const rmsOf = (samples: Float32Array | Int16Array) => {
  if (samples.length === 0) return 0;
  const scale = samples instanceof Int16Array ? 1 / 32768 : 1;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = samples[i] * scale;
    sum += v * v;
  }
  return Math.sqrt(sum / samples.length);
};

export class AttachSession {
  private phaseNow: AttachPhase = 'connecting';
  private hearingNow: HearingState | null = null;
  private meeting: MeetingState;
  private startMs: number | null = null;
  private described = false;
  private cursor = 0;
  private anyEvent = false;
  private readonly voices = new Map<string, Voice>();
  private readonly draining = new Map<string, Set<Windower>>();
  private readonly epochs = new Map<string, number>();
  private readonly posts = new Set<Promise<void>>();
  private gateway: GatewayClient | null = null;
  private key: AgentIdentity | null = null;
  private manifest: Manifest | null = null;
  private stopped = false;
  /** Whether the audio of someone in the meeting is kept now, as last told to the sink. */
  private recordingNow = false;
  private ending = false;
  private live = false;
  private admittedOnce = false;
  private admissionClosed = false;
  private gatewayClosed = false;
  private rejoining = false;
  private regain: Promise<boolean> | null = null;
  private losses = 0;
  private lastLossFinal = false;
  private resumedAtMs: number | null = null;
  private heldSection: string | null = null;
  private droppedIn: string | null = null;
  private readonly phaseNoticed = new Set<string>();
  private readonly consentNoticed = new Set<string>();
  private offs: (() => void)[] = [];
  private readonly sleeper = new Sleeper();
  private readonly wall: () => number;
  /** The lines waiting for the meeting's answer, and whether a detach stopped waiting for them. */
  private readonly unanswered = new Set<(r: CommandResult) => void>();
  private answersGivenUp = false;

  constructor(private readonly c: AttachSessionConfig) {
    this.meeting = initialState(c.meetingId);
    this.wall = c.wall ?? (() => Date.now());
  }

  // ---- what others read -------------------------------------------------------------

  get phase(): AttachPhase {
    return this.phaseNow;
  }

  get hearing(): HearingState | null {
    return this.hearingNow;
  }

  state(): MeetingState {
    return this.meeting;
  }

  /** The highest event id seen. */
  get eventCursor(): number {
    return this.cursor;
  }

  private get identity(): string {
    return this.key?.identity ?? '';
  }

  /** Milliseconds since the meeting's start (0 while it is not known). */
  private clockMs(): number {
    return this.startMs === null ? 0 : Math.max(0, this.wall() - this.startMs);
  }

  private setPhase(phase: AttachPhase, reason?: string | null, end?: 'adjourned' | 'ended' | null): void {
    if (this.phaseNow === 'detached') return;
    this.phaseNow = phase;
    this.c.sink.phase(phase, reason ?? null, end ?? null);
  }

  private notice(text: string, topic?: string): void {
    this.c.sink.notice(text, topic);
  }

  // ---- starting -----------------------------------------------------------------------

  async start(): Promise<void> {
    this.setPhase('connecting');
    try {
      this.key = await readIdentity(this.c.key, this.c.waits?.identity);
      this.manifest = await signManifest(buildManifest(this.key.identity, this.c.name, !this.c.noRecording), this.key);
      // Detached while the keyring answered: the meeting is not asked at all.
      if (this.stopped || this.ending) return;
      const gw = this.openGateway(0, this.c.token);
      this.gateway = gw;
      const admission = await this.admission(gw);
      this.admittedOnce = true;
      if (this.stopped) return;
      if (this.admissionClosed) {
        this.setPhase('attached');
        return;
      }
      if (!admission.credential) throw new Error('admitted without a media credential');
      this.listen();
      const before = this.losses;
      try {
        await this.c.media.connect(admission.credential);
      } catch (err) {
        // A detach under way cut the dial short: it leaves the meeting and reports the end.
        if (!this.admissionClosed && !this.ending) throw err;
      }
      if (this.stopped || this.ending) return;
      this.setPhase('attached');
      if (!this.admissionClosed && this.losses === before) this.setHearing('listening');
    } catch (err) {
      this.stopCapture();
      this.gateway?.close();
      this.gateway = null;
      throw err;
    }
  }

  /**
   * The gateway's admission. The service must answer (admit, refuse, or say that the host
   * decides) within STEP_WAIT_MS.gateway; a wait for the host's decision has no limit.
   */
  private admission(gw: GatewayClient): Promise<Admission> {
    const connecting = gw.connect();
    const wait = this.c.waits?.gateway ?? STEP_WAIT_MS.gateway;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const silent = new Promise<never>((_resolve, reject) => {
      timer = setTimeout(() => {
        if (!gw.reportedPending) reject(new StepTimedOut('gateway', wait / 1000, httpFormOf(this.c.service)));
      }, wait);
    });
    // The connect's own failure after the time ran out has nowhere to go.
    connecting.catch(() => undefined);
    silent.catch(() => undefined);
    return Promise.race([connecting, silent]).finally(() => clearTimeout(timer));
  }

  private openGateway(since: number, user: string | null): GatewayClient {
    const gw: GatewayClient = new GatewayClient({
      service: this.c.service,
      sessionId: this.c.meetingId,
      since,
      user,
      key: this.key,
      manifest: this.manifest,
      socket: this.c.socket,
      onEvent: (e) => {
        if (this.gateway === gw || !this.gateway) this.onEvent(e);
      },
      onLive: () => {
        if (this.gateway === gw || !this.gateway) this.onLive();
      },
      onPending: (detail) => {
        if (this.gateway !== gw) return;
        // Asked to wait again after a lost connection: the admission ended meanwhile.
        if (this.regain) gw.close();
        else this.setPhase('pending', detail);
      },
      onClose: (code, reason) => {
        if (this.gateway === gw) this.onGatewayClosed(gw, code, reason);
      },
    });
    return gw;
  }

  private listen(): void {
    if (this.offs.length) return;
    this.offs.push(this.c.media.onAudio((identity, samples, rate) => this.onAudio(identity, samples, rate)));
    this.offs.push(this.c.media.onMediaEvent((e) => this.onMediaEvent(e)));
  }

  // ---- meeting events ---------------------------------------------------------------------

  private onLive(): void {
    this.live = true;
    if (this.heldSection !== null) {
      const id = this.heldSection;
      this.heldSection = null;
      this.c.sink.sectionChange(id);
    }
    if (isClosing(this.meeting.phase)) this.closeAdmission();
  }

  private onEvent(e: MeetingEvent): void {
    if (!e || typeof e.id !== 'number' || !Number.isFinite(e.id) || typeof e.type !== 'string') return;
    // Ids rise; one at or below the cursor was taken already (a service that replays more
    // than asked after a lost connection would otherwise count whispers, timer extensions
    // and the Ossler's own lines twice).
    if (this.anyEvent && e.id <= this.cursor) return;
    this.anyEvent = true;
    this.cursor = e.id;
    const before = this.meeting;
    const next = applyEvent(before, { ...e, actor: e.actor ?? { kind: 'system', id: '' } });
    this.meeting = next;
    this.reportRecording();
    if (this.live && isClosing(next.phase)) this.closeAdmission();
    if (isRunning(next.phase) && !isRunning(before.phase) && this.droppedIn !== null) {
      this.notice(translate(this.droppedIn === 'lobby' ? 'ossler.attachNote.began' : 'ossler.attachNote.runsAgain'));
      this.droppedIn = null;
      this.phaseNoticed.clear();
    }
    this.takeStart();
    const p = (e.payload ?? {}) as Record<string, unknown>;
    const participantId = typeof p.participantId === 'string' ? p.participantId : e.actor?.id;
    const human = (id: string | undefined) => !!id && next.participants[id]?.kind === 'human';
    switch (e.type) {
      case 'consent.changed':
        if (participantId && next.consent[participantId]?.transcribe !== true) this.withdraw(participantId);
        break;
      case 'transcription.paused':
        this.endEveryVoice();
        break;
      case 'transcription.resumed':
        this.resumedAtMs = this.clockMs();
        break;
      case 'session.created':
        this.describe();
        break;
      case 'path.inserted':
        this.c.sink.sections(sectionsOf(next));
        break;
      case 'participant.joined':
      case 'participant.rejoined':
      case 'participant.renamed':
      case 'participant.account_bound': {
        const raw = (p.participant && typeof p.participant === 'object' ? p.participant : p) as Record<string, unknown>;
        const id = typeof raw.id === 'string' ? raw.id : participantId;
        if (e.type === 'participant.account_bound' && typeof p.name !== 'string') break;
        if (id && human(id)) this.c.sink.speaker({ id, name: next.participants[id].name, cursor: e.id });
        break;
      }
      case 'element.started': {
        const section = activeElement(next)?.sectionId;
        if (!section) break;
        if (this.live) this.c.sink.sectionChange(section);
        else this.heldSection = section;
        break;
      }
      case 'phase.changed':
        this.c.sink.runtimePhase(next.phase);
        break;
      case 'segment.final':
        this.restoreLine(e, p);
        break;
    }
  }

  /** The meeting's start from its events; a change after the first value re-anchors the session. */
  private takeStart(): void {
    const start = this.meeting.startedAtEpochMs;
    if (start === null || start === this.startMs) return;
    const had = this.startMs;
    this.startMs = start;
    if (this.described && had !== start) this.c.sink.anchor(start);
  }

  private describe(): void {
    this.described = true;
    this.c.sink.session({ start: this.startMs ?? this.wall(), title: this.meeting.title, sections: sectionsOf(this.meeting) });
  }

  /** The meeting's copy of a line this program sent: restores the transcript. */
  private restoreLine(e: MeetingEvent, p: Record<string, unknown>): void {
    if (e.actor?.kind !== 'agent' || e.actor.id !== this.identity) return;
    const text = e.content?.text;
    if (typeof text !== 'string' || !text) return;
    const atMs = typeof p.at === 'number' && Number.isFinite(p.at) ? p.at : 0;
    const words: RoomWord[] = [];
    for (const w of e.content?.words ?? []) {
      if (!w || typeof w.w !== 'string' || typeof w.t !== 'number' || !Number.isFinite(w.t)) continue;
      words.push({ w: w.w, t0: w.t, t1: typeof w.e === 'number' && Number.isFinite(w.e) ? w.e : w.t });
    }
    this.c.sink.entry({
      cursor: e.id,
      speakerId: typeof p.speakerId === 'string' ? p.speakerId : '',
      sectionId: typeof p.sectionId === 'string' ? p.sectionId : (activeElement(this.meeting)?.sectionId ?? ''),
      text,
      at: atMs / 1000,
      words: words.length ? words : undefined,
    });
  }

  // ---- voices ------------------------------------------------------------------------------

  private nameOf(id: string): string {
    return this.meeting.participants[id]?.name || id;
  }

  private mayTranscribe(id: string): boolean {
    return this.meeting.consent[id]?.transcribe === true;
  }

  /** Only the audio of the agent's own account, under the consent the meeting's policy asks for. */
  private mayRecord(id: string): boolean {
    const s = this.meeting;
    const p = s.participants[id];
    if (!p || p.kind !== 'human' || !p.userSub) return false;
    const own = Object.values(s.participants).find((x) => x.kind === 'agent' && (x.id === this.identity || x.disclosure?.identity === this.identity));
    if (!own?.userSub || own.userSub !== p.userSub || transcriptionPaused(s)) return false;
    const consent = s.consent[id];
    if (s.recordingPolicy === 'transcribe') return consent?.transcribe === true;
    return consent?.record === true && !!p.answeredUnder && p.answeredUnder !== 'transcribe' && s.capture.recording === 'running';
  }

  /** Tells the sink when whether the audio of someone in the meeting is kept changes. */
  private reportRecording(): void {
    const now = !this.stopped && Object.keys(this.meeting.participants).some((id) => this.mayRecord(id));
    if (now === this.recordingNow) return;
    this.recordingNow = now;
    this.c.sink.recording(now);
  }

  private onAudio(identity: string, samples: Float32Array | Int16Array, rate: number): void {
    if (this.stopped || this.regain) return;
    if (!this.mayTranscribe(identity)) {
      if (!this.consentNoticed.has(identity)) {
        this.consentNoticed.add(identity);
        this.notice(translate('ossler.attachNote.noConsent', { name: this.nameOf(identity) }));
      }
      return;
    }
    if (this.mayRecord(identity)) this.c.sink.audio(identity, samples, rate);
    if (transcriptionPaused(this.meeting)) return;
    this.c.sink.voice(identity, identity, rmsOf(samples));
    this.voiceOf(identity).windower.feed(samples, rate);
  }

  private voiceOf(id: string): Voice {
    let v = this.voices.get(id);
    if (!v) {
      const epoch = this.epochs.get(id) ?? 0;
      const windower = this.c.makeWindower({
        now: () => this.clockMs() / 1000,
        onFinal: (text, startAt, words) => this.track(this.post(id, epoch, text, startAt, words)),
        onError: (m) => this.notice(translate('ossler.attachNote.notMadeOut', { name: this.nameOf(id), error: m })),
      });
      v = { windower, epoch };
      this.voices.set(id, v);
    }
    return v;
  }

  /** A voice ends: its open window is sent, then it stops; its posts finish. */
  private endVoice(id: string): void {
    const v = this.voices.get(id);
    if (!v) return;
    this.voices.delete(id);
    let set = this.draining.get(id);
    if (!set) this.draining.set(id, (set = new Set()));
    set.add(v.windower);
    const done = v.windower.flush().finally(() => {
      v.windower.stop();
      set!.delete(v.windower);
    });
    this.track(done.then(() => undefined, () => undefined));
  }

  private endEveryVoice(): void {
    for (const id of [...this.voices.keys()]) this.endVoice(id);
  }

  /** Consent to transcribe withdrawn: pending windows of that voice are dropped, never sent. */
  private withdraw(id: string): void {
    this.epochs.set(id, (this.epochs.get(id) ?? 0) + 1);
    const v = this.voices.get(id);
    this.voices.delete(id);
    v?.windower.discard();
    for (const w of this.draining.get(id) ?? []) w.discard();
    this.draining.delete(id);
  }

  private discardEveryVoice(): void {
    for (const v of this.voices.values()) v.windower.discard();
    this.voices.clear();
    for (const set of this.draining.values()) for (const w of set) w.discard();
    this.draining.clear();
  }

  private track(p: Promise<void>): void {
    this.posts.add(p);
    void p.finally(() => this.posts.delete(p));
  }

  // ---- lines --------------------------------------------------------------------------------

  private async post(id: string, epoch: number, text: string, startAt: number, words?: WordOut[]): Promise<void> {
    if (this.regain && !(await this.regain)) return;
    if (this.gatewayClosed || !this.gateway || (this.epochs.get(id) ?? 0) !== epoch || !this.mayTranscribe(id)) return;
    const phase = this.meeting.phase;
    if (!isRunning(phase)) {
      this.droppedIn ??= phase;
      if (!this.phaseNoticed.has(phase)) {
        this.phaseNoticed.add(phase);
        this.notice(translate(phase === 'lobby' ? 'ossler.attachNote.lobby' : phase === 'ended' ? 'ossler.attachNote.ended' : 'ossler.attachNote.adjourned'));
      }
      return;
    }
    let atMs = startAt * 1000;
    if (this.resumedAtMs !== null && atMs > this.resumedAtMs) atMs = Math.max(atMs, lastPauseEnd(this.meeting) ?? 0);
    const payload: Record<string, unknown> = { speakerId: id, text, at: Math.max(0, Math.round(atMs)) };
    if (words?.length) {
      payload.words = words.map((w) => {
        const out: { w: string; t?: number; e?: number } = { w: w.w };
        if (Number.isFinite(w.t0)) out.t = Math.round(w.t0);
        if (Number.isFinite(w.t1)) out.e = Math.ceil(w.t1);
        return out;
      });
    }
    const r = await this.answerOf(this.gateway.command('transcript.append', this.identity, payload));
    if (r.ok) return;
    if (r.error === 'closed') this.notice(translate('ossler.attachNote.lineMissing', { name: this.nameOf(id) }));
    else this.notice(translate('ossler.attachNote.lineRefused', { name: this.nameOf(id), detail: r.detail ?? r.error ?? '' }));
  }

  /** The meeting's answer to a line, or "closed" once a detach stopped waiting for answers. */
  private answerOf(sent: Promise<CommandResult>): Promise<CommandResult> {
    if (this.answersGivenUp) return Promise.resolve(NO_ANSWER);
    return new Promise((resolve) => {
      this.unanswered.add(resolve);
      void sent.then((r) => {
        this.unanswered.delete(resolve);
        resolve(r);
      });
    });
  }

  private giveUpAnswers(): void {
    this.answersGivenUp = true;
    for (const resolve of [...this.unanswered]) resolve(NO_ANSWER);
    this.unanswered.clear();
  }

  // ---- hearing and media -----------------------------------------------------------------

  private setHearing(state: HearingState, detail?: string | null): void {
    if (this.stopped || state === this.hearingNow) return;
    const before = this.hearingNow;
    this.hearingNow = state;
    this.gateway?.hearing(state, detail);
    this.c.sink.hearing(state);
    if (state === 'reconnecting') this.notice(detail ? translate('ossler.attachNote.lostWhy', { detail }) : translate('ossler.attachNote.lost'), 'hearing');
    else if (state === 'not_hearing') this.notice(detail ? translate('ossler.attachNote.cannotHearWhy', { detail }) : translate('ossler.attachNote.cannotHear'), 'hearing');
    else if (before !== null) this.notice(translate('ossler.attachNote.hearsAgain'), 'hearing');
  }

  private onMediaEvent(e: MediaEvent): void {
    if (this.stopped) return;
    if (e.kind === 'voice-ended') {
      this.endVoice(e.identity);
      return;
    }
    if (e.state === 'reconnecting') this.setHearing('reconnecting', e.detail);
    else if (e.state === 'connected') {
      if (!this.rejoining) this.setHearing('listening');
    } else {
      this.losses++;
      this.lastLossFinal = !e.rejoin;
      if (!e.rejoin) this.setHearing('not_hearing', e.detail);
      else void this.rejoin();
    }
  }

  private halted(): boolean {
    return this.stopped || this.ending || this.admissionClosed;
  }

  /** Gets the media back: a fresh credential and a new dial, with growing waits. */
  private async rejoin(): Promise<void> {
    if (this.rejoining || this.halted()) return;
    this.rejoining = true;
    this.setHearing('reconnecting');
    try {
      for (let n = 0; ; n++) {
        await this.sleeper.sleep(delayOf(n));
        if (this.halted()) return;
        if (this.regain && !(await this.regain)) return;
        const gw = this.gateway;
        if (!gw) return;
        try {
          const credential: MediaCredential = await gw.credential();
          if (this.halted()) return;
          const before = this.losses;
          await this.c.media.connect(credential);
          if (this.halted()) return;
          if (this.losses !== before) {
            if (this.lastLossFinal) return;
            continue;
          }
          this.setHearing('listening');
          return;
        } catch (err) {
          const message = err instanceof Error ? err.message : String(err);
          this.setHearing('not_hearing', message);
          if (isTerminal(err)) {
            this.notice(translate('ossler.attachNote.gaveUp', { message }));
            return;
          }
        }
      }
    } finally {
      this.rejoining = false;
    }
  }

  // ---- the gateway closing -----------------------------------------------------------------

  private onGatewayClosed(gw: GatewayClient, code: number, reason: string): void {
    if (this.gateway !== gw || this.phaseNow === 'detached') return;
    if (!this.admittedOnce) return; // the start's connect fails with the close
    this.gatewayClosed = true;
    if (this.ending) return; // the detach under way reports the end
    if (code === CLOSE_MEETING_CLOSED) {
      this.endForClosure(reason === 'ended' ? 'ended' : 'adjourned');
      return;
    }
    if (!this.ending && !this.stopped && !isTerminalClose(code)) {
      void this.regainGateway(code);
      return;
    }
    this.stopCapture();
    this.finishDetach(closeText(code, reason));
  }

  /** Gets the gateway back after a close, replaying from the cursor. */
  private regainGateway(code: number): Promise<boolean> {
    if (this.regain) return this.regain;
    let settle!: (ok: boolean) => void;
    const marked = new Promise<boolean>((resolve) => (settle = resolve));
    this.regain = marked; // line posts wait from here on
    const run = (async (): Promise<boolean> => {
      this.endEveryVoice();
      this.setHearing('reconnecting', `the connection to the meeting closed with ${code}`);
      for (let n = 0; ; n++) {
        await this.sleeper.sleep(delayOf(n));
        if (this.stopped || this.ending) return false;
        let user = this.c.token;
        if (this.c.token && this.c.freshToken) {
          user = await this.c.freshToken().catch(loggedAs('renewing the pairing token', null));
          // A detach while the token was fetched has left the meeting: nothing connects again.
          if (this.stopped || this.ending) return false;
          if (!user) continue;
        }
        const gw = this.openGateway(this.cursor, user);
        this.gateway = gw;
        try {
          await this.admission(gw);
        } catch (err) {
          // A gateway that stays silent is given up: the next attempt opens another.
          if (err instanceof StepTimedOut) gw.close();
          if (this.stopped || this.ending) return false;
          if (gw.reportedPending) {
            gw.close();
            this.stopCapture();
            this.finishDetach(translate('ossler.attachEnd.notTakenBack'));
            return false;
          }
          if (err instanceof GatewayClosed && err.code === CLOSE_MEETING_CLOSED) {
            this.endForClosure(err.reason === 'ended' ? 'ended' : 'adjourned');
            return false;
          }
          if (err instanceof AdmissionRefused || (err instanceof GatewayClosed && isTerminalClose(err.code))) {
            this.stopCapture();
            this.finishDetach(err instanceof GatewayClosed ? closeText(err.code, err.reason) : err.message);
            return false;
          }
          continue;
        }
        if (this.stopped || this.ending) {
          gw.close();
          return false;
        }
        this.gatewayClosed = false;
        this.setPhase('attached');
        this.notice(translate('ossler.attachNote.regained'));
        const keep = this.rejoining || (this.lastLossFinal && this.hearingNow === 'not_hearing');
        if (!keep) this.setHearing('listening');
        else if (this.hearingNow) gw.hearing(this.hearingNow);
        return true;
      }
    })();
    void run.then(
      (ok) => {
        if (this.regain === marked) this.regain = null;
        settle(ok);
      },
      () => {
        if (this.regain === marked) this.regain = null;
        settle(false);
      },
    );
    return marked;
  }

  // ---- closing -------------------------------------------------------------------------------

  /** The meeting closed: no more media, no more windows. */
  private closeAdmission(): void {
    if (this.admissionClosed) return;
    this.admissionClosed = true;
    this.sleeper.wake();
    // Leaving the media room is best effort: the meeting closed either way.
    void Promise.resolve(this.c.media.disconnect()).catch(() => undefined);
    this.discardEveryVoice();
    this.setHearing('not_hearing', 'the meeting closed');
  }

  private endForClosure(kind: 'ended' | 'adjourned'): void {
    this.closeAdmission();
    this.stopCapture();
    this.gateway?.close();
    this.finishDetach(kind === 'ended' ? 'the meeting ended' : 'the meeting was adjourned; the Ossler asks to join again when it reopens', kind);
  }

  /** Stops hearing: no more audio or media events, the room is left, windows are dropped. */
  private stopCapture(): void {
    for (const off of this.offs.splice(0)) off();
    // Leaving the media room is best effort: capture stops either way.
    void Promise.resolve(this.c.media.disconnect()).catch(() => undefined);
    for (const v of this.voices.values()) v.windower.stop();
    this.voices.clear();
  }

  private finishDetach(reason: string, end?: 'adjourned' | 'ended'): void {
    this.stopped = true;
    this.reportRecording();
    this.sleeper.wake();
    this.gateway = null;
    this.setPhase('detached', reason, end ?? null);
  }

  /** Ends the attach: open windows are sent, posts finish, then the gateway closes. */
  async detach(options: { leave: boolean }): Promise<void> {
    if (this.phaseNow === 'detached') return;
    this.ending = true;
    this.sleeper.wake();
    // A regain under way may wait on a gateway that never answers: closing that gateway ends
    // the regain, so the lines waiting for it are dropped instead of holding the detach.
    if (this.regain && this.gateway && !this.gateway.admitted) this.gateway.close();
    for (const off of this.offs.splice(0)) off();
    // Leaving the media room is best effort: the attach ends either way.
    await Promise.resolve(this.c.media.disconnect()).catch(() => undefined);
    const flushing = [...this.voices.values()].map((v) => v.windower.flush().catch(logged('sending the last words of a voice')));
    await Promise.all(flushing);
    // A connection that went quiet never answers: the lines it holds may be missing, and the
    // detach goes on instead of waiting for good.
    const late = setTimeout(() => this.giveUpAnswers(), this.c.waits?.answers ?? ANSWER_WAIT_MS);
    while (this.posts.size) await Promise.all([...this.posts]);
    clearTimeout(late);
    this.stopCapture();
    const gw = this.gateway;
    if (gw) {
      if (options.leave) await gw.leave();
      gw.close();
    }
    this.finishDetach(translate('ossler.attachEnd.detached'));
  }
}
