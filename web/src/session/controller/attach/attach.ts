// The controller's side of recording an online meeting: attaching through an invite link,
// the sink the attach session reports to, continuing an adjourned meeting in the same
// session, and the watch for such a meeting to continue.

import { logged, loggedAs } from '../../../platform/log';
import { makeWindower } from '../../live/segmenter';
import { newSessionId } from '../../ids';
import type { Section, SessionDoc } from '../../doc/types';
import type { LiveMeetingRecord } from '../../../platform/types';
import { translate } from '../../texts';
import type { Core, SliceWriter } from '../core';
import { elsewhereText } from '../elsewhere';
import type { AttachPort, AttachSessionLike, AttachSink, Invite, MeetingDescription } from '../ports';
import { closeSegment } from '../segments';
import { ownerSpeakerOf } from '../state';
import { summaryTouched } from '../../summary/request';
import type { AttachSlice, AttachState, Hearing, MeetingHint, SessionSlice } from '../types';
import { identityKeyOf } from './identity';
import { RemoteVoiceRecorder } from './remoteRecorder';

const DOOR_MS = 10_000;
const HEARING_CLEAR_MS = 8000;
const NOTICES_KEPT = 4;

export interface AttachHooks {
  endMeeting(): Promise<void>;
  openSession(id: string): Promise<boolean>;
  /** Forgets what a local session keeps (recorder, cuts, share, panels); `fresh` also resets the clock and hearing. */
  prepareMeetingSession(fresh: boolean): void;
  closeHome(): void;
  /** A speaker of the meeting joined or was named. */
  roomSpeaker(id: string, name: string): void;
  /** The meeting's sections, merged into those of the session. */
  meetingSections(list: MeetingSection[]): void;
  /** The meeting moved on to another section. */
  meetingSectionChanged(id: string): void;
  /** A summary that a continued meeting outgrew is dropped (it is written again). */
  dropSummary(sectionId: string): void;
  /** The held session becomes the meeting's, with these fields; the voice tools close. */
  meetingSession(patch: Partial<SessionSlice>): void;
  /** Claims the program's one meeting for an attach: null when this page may, else the meeting another page runs. */
  claim(title: string): Promise<LiveMeetingRecord | null>;
}

interface Guard {
  aborted: boolean;
  off: () => void;
}

interface Reattach {
  meetingKey: string;
  identityKey: string;
  sessionId: string;
  recorder: RemoteVoiceRecorder;
  cursor: number;
}

class Aborted extends Error {}

export type MeetingSection = Pick<Section, 'id' | 'title' | 'kind' | 'prompt'>;

/** The document's sections with the meeting's missing ones inserted after their nearest preceding known one. */
export function mergeMeetingSections(sections: readonly Section[], meeting: readonly MeetingSection[]): Section[] {
  const out = [...sections];
  const have = new Set(out.map((s) => s.id));
  meeting.forEach((m, i) => {
    if (have.has(m.id)) return;
    let at = -1;
    for (let k = i - 1; k >= 0 && at < 0; k--) at = out.findIndex((s) => s.id === meeting[k].id);
    const section: Section = { id: m.id, title: m.title, entries: [] };
    if (m.kind) section.kind = m.kind;
    if (m.prompt) section.prompt = m.prompt;
    out.splice(at + 1, 0, section);
    have.add(m.id);
  });
  return out;
}

export class MeetingAttach {
  private session: AttachSessionLike | null = null;
  private live = false;
  private meetingKey: string | null = null;
  private identityKey: string | null = null;
  private guard: Guard | null = null;
  private invite: Invite | null = null;
  private service: string | null = null;
  private anchorMs: number | null = null;
  private lineAt: number | null = null;
  private reattach: Reattach | null = null;
  private recorder: RemoteVoiceRecorder | null = null;
  private highest = -Infinity;
  private present = -Infinity;
  private continuing = false;
  private door: { timer: ReturnType<typeof setInterval>; title: string } | null = null;
  private reattachingNow = false;
  private detachAsked = false;
  private hearingTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly core: Core,
    private readonly port: AttachPort | null,
    private readonly hooks: AttachHooks,
    private readonly view: SliceWriter<AttachSlice>,
  ) {}

  // ---- what the controller reads --------------------------------------------------------

  attached(): boolean {
    const a = this.core.st().attach;
    return !!a && a.phase !== 'detached';
  }

  connecting(): boolean {
    return this.session !== null;
  }

  get reattaching(): boolean {
    return this.reattachingNow;
  }

  remoteRecorder(): RemoteVoiceRecorder | null {
    return this.recorder;
  }

  dropRemoteRecorder(): void {
    this.recorder = null;
  }

  doorWait(): string | null {
    return this.door ? this.door.title : null;
  }

  attachSessionId(): string | null {
    return this.live ? this.core.heldId() : null;
  }

  lastLineAt(): number | null {
    return this.lineAt;
  }

  // ---- state ------------------------------------------------------------------------------

  /** The summons poll found the user in a meeting of the service (or no longer). */
  meetingHint(hint: MeetingHint | null): void {
    this.view.set({ tavelleMeeting: hint });
  }

  private setAttach(attach: AttachState | null): void {
    this.view.set({ attach });
  }

  private patchAttach(patch: Partial<AttachState>): void {
    const a = this.core.st().attach;
    if (a) this.setAttach({ ...a, ...patch });
  }

  dropState(): void {
    this.setAttach(null);
  }

  forgetReattach(): void {
    this.reattach = null;
  }

  private endGuard(): void {
    this.guard?.off();
    this.guard = null;
  }

  // ---- attaching -------------------------------------------------------------------------

  async attachToMeeting(link: string): Promise<string | null> {
    const core = this.core;
    const busy = translate('ossler.summon.busy');
    if (core.st().active || this.reattachingNow) return busy;
    this.stopDoorWatch();
    const port = this.port;
    const invite = port?.parseInvite(link) ?? null;
    if (!port || !invite) {
      const error = translate('ossler.attach.notInvite');
      this.setAttach({ phase: 'detached', recording: false, notices: [], error });
      return error;
    }
    // The program runs one meeting for all its pages: claimed first, as at every door, so that
    // no attach (by hand, summoned or a meeting that continues) starts while another page runs one.
    const hint = core.st().tavelleMeeting;
    const other = await this.hooks.claim(hint?.sessionId === invite.sessionId ? hint.title : '');
    if (other) {
      const error = elsewhereText(other, core.bridge.inDesktopShell, 'ossler.nav.beforeAttach');
      this.setAttach({ phase: 'detached', recording: false, notices: [], error });
      return error;
    }
    if (core.st().active || this.reattachingNow) return busy;
    const meetingKey = `${invite.roomOrigin}/room/${invite.sessionId}`;
    const guard = this.watchPairing(port);
    const check = () => {
      if (guard.aborted) throw new Aborted();
      // Cancelled while it was set up: nothing more is asked of the meeting.
      if (this.detachAsked && this.guard === guard && !this.session) throw new Error('the attach was cancelled');
    };
    let started = false;
    try {
      const record = this.reattach;
      if (record && record.meetingKey === meetingKey && core.heldId() !== record.sessionId) {
        this.reattachingNow = true;
        try {
          const key = identityKeyOf(await port.agentIdentity(), await this.userToken(port));
          check();
          if (key !== null && key === record.identityKey && !(await this.hooks.openSession(record.sessionId))) throw new Error(translate('ossler.attachError.failed'));
        } catch (error) {
          if (error instanceof Aborted) throw error;
          guard.off();
          const text = port.errorText(error);
          this.setAttach({ phase: 'detached', recording: false, notices: [], error: text });
          return text;
        } finally {
          this.reattachingNow = false;
        }
        check();
      }
      if (core.st().active) {
        guard.off();
        return busy;
      }
      this.meetingKey = meetingKey;
      this.guard = guard;
      this.invite = invite;
      this.detachAsked = false;
      // Nothing of the meeting is kept until the attach session says whose audio it keeps.
      this.setAttach({ phase: 'connecting', recording: false, notices: [] });
      core.hearing.reset();
      this.lineAt = null;
      this.anchorMs = null;
      if (this.hearingTimer) clearTimeout(this.hearingTimer);
      this.hearingTimer = null;

      const service = await port.resolveService(invite);
      check();
      this.service = service;
      await port.trust(service);
      check();
      const [media, identity, user] = await Promise.all([port.loadMedia(), port.agentIdentity(), this.userToken(port)]);
      check();
      this.identityKey = identityKeyOf(identity, user);
      const session = port.createSession({
        service,
        meetingId: invite.sessionId,
        identity,
        token: user,
        freshToken: user && port.pairing.freshToken ? () => port.pairing.freshToken!() : null,
        media,
        makeWindower: makeWindower(core.st().lang, (wav, lang) => core.bridge.transcribe(wav, lang ?? 'auto')),
        name: translate('ossler.head.title'),
        sink: this.sink(guard),
      });
      this.session = session;
      started = true;
      await session.start();
      check();
      return null;
    } catch (error) {
      const aborted = error instanceof Aborted || guard.aborted;
      if (started) await this.finish();
      this.session = null;
      this.endGuard();
      guard.off();
      if (aborted) {
        const text = translate('ossler.attach.accountChanged');
        this.setAttach({ phase: 'detached', recording: false, notices: [], error: text });
        if (core.st().phase === 'done') this.hooks.closeHome();
        return text;
      }
      if (this.detachAsked) {
        this.detachAsked = false;
        this.dropState();
        return null;
      }
      const text = port.errorText(error);
      this.setAttach({ phase: 'detached', recording: false, notices: [], error: text });
      return text;
    }
  }

  /** The paired account's short-lived user token (it names the account's id), or null. */
  private async userToken(port: AttachPort): Promise<string | null> {
    if (!port.pairing.token()) return null;
    if (!port.pairing.freshToken) return port.pairing.token();
    return port.pairing.freshToken().catch(loggedAs('renewing the pairing token', null));
  }

  attachToTavelleMeeting(): Promise<string | null> {
    const m = this.core.st().tavelleMeeting;
    if (!m) return Promise.resolve(null);
    return this.attachToMeeting(`${m.roomOrigin}/room/${m.sessionId}`);
  }

  private watchPairing(port: AttachPort): Guard {
    const first = port.pairing.current();
    const guard: Guard = { aborted: false, off: () => undefined };
    const unsubscribe = port.pairing.subscribe(() => {
      if (guard.aborted || port.pairing.current() === first) return;
      guard.aborted = true;
      const session = this.session;
      if (session) void session.detach({ leave: true }).catch(logged('leaving a meeting whose attach was cancelled'));
    });
    guard.off = unsubscribe;
    return guard;
  }

  async detach(options: { leave: boolean }): Promise<void> {
    this.stopDoorWatch();
    const session = this.session;
    if (!session) {
      // An attach still being set up stops at its next step.
      if (this.guard) this.detachAsked = true;
      this.dropState();
      return;
    }
    const before = this.core.st().attach?.phase;
    if (before !== 'attached') this.detachAsked = true;
    try {
      await session.detach(options);
    } catch {
      /* the attach ends anyway */
    }
    if (this.session === session) {
      this.session = null;
      this.endGuard();
      await this.finish();
      this.patchAttach({ phase: 'detached' });
    }
    if (this.detachAsked) {
      this.detachAsked = false;
      this.dropState();
    }
  }

  clearAttach(): void {
    this.stopDoorWatch();
    if (!this.session) this.dropState();
  }

  /** The attach ended: the meeting ends as a local one would, and can be continued later. */
  private async finish(): Promise<void> {
    const core = this.core;
    const wasLive = this.live;
    this.live = false;
    this.continuing = false;
    if (!wasLive) return;
    core.clock.fold();
    const a = core.st().attach;
    if (a && a.phase !== 'detached') this.setAttach({ ...a, phase: 'detached' });
    const recorder = this.recorder;
    const held = core.heldId();
    await this.hooks.endMeeting();
    if (recorder && held && this.meetingKey && this.identityKey !== null) {
      recorder.pause();
      this.reattach = { meetingKey: this.meetingKey, identityKey: this.identityKey, sessionId: held, recorder, cursor: this.highest };
    }
  }

  // ---- the sink ---------------------------------------------------------------------------

  private sink(guard: Guard): AttachSink {
    const on =
      <A extends unknown[]>(fn: (...a: A) => void) =>
      (...a: A) => {
        if (!guard.aborted) fn(...a);
      };
    const core = this.core;
    return {
      session: on((m: MeetingDescription) => this.meetingSession(m)),
      anchor: on((start: number) => {
        this.anchorMs = start;
        if (this.live) core.clock.reset(Math.max(0, (core.wall() - start) / 1000), true);
      }),
      speaker: on((sp: { id: string; name: string; cursor: number }) => {
        if (sp.cursor <= this.present) return;
        this.highest = Math.max(this.highest, sp.cursor);
        this.hooks.roomSpeaker(sp.id, sp.name);
      }),
      sections: on((list: MeetingSection[]) => {
        if (this.live) this.hooks.meetingSections(list);
      }),
      sectionChange: on((id: string) => {
        this.hooks.meetingSectionChanged(id);
      }),
      entry: on((e: { cursor: number; sectionId: string; speakerId: string; text: string; at: number; words?: { w: string; t0: number }[] }) => {
        if (e.cursor <= this.present) return;
        this.highest = Math.max(this.highest, e.cursor);
        if (this.continuing) {
          const s = core.st();
          const section = s.sections.find((x) => x.id === e.sectionId);
          if (section?.summary && !summaryTouched(section.summary)) {
            this.hooks.dropSummary(e.sectionId);
          }
        }
        const words = e.words?.map((w) => ({ w: w.w, t: e.at + w.t0 / 1000 }));
        const lineAt = (this.anchorMs ?? core.wall()) + e.at * 1000;
        core.appendEntry(e.sectionId, e.speakerId, e.text, e.at, 'room', words, lineAt);
        this.lineAt = core.wall();
      }),
      audio: on((identity: string, samples: Float32Array | Int16Array, rate: number) => this.recorder?.feed(identity, samples, rate)),
      recording: on((recording: boolean) => this.patchAttach({ recording })),
      notice: on((text: string, kind?: string) => {
        const a = core.st().attach;
        if (!a) return;
        if (kind === 'hearing') this.patchAttach({ hearingNote: text });
        else this.patchAttach({ notices: [...a.notices, text].slice(-NOTICES_KEPT) });
      }),
      voice: on((speakerId: string) => {
        const name = core.st().speakers.find((x) => x.id === speakerId)?.name ?? '';
        core.hearing.hear(1, core.wall(), name);
      }),
      hearing: on((state: Hearing) => {
        this.patchAttach({ hearing: state });
        if (this.hearingTimer) clearTimeout(this.hearingTimer);
        this.hearingTimer = null;
        if (state === 'listening') {
          this.hearingTimer = setTimeout(() => {
            if (core.st().attach?.hearing === 'listening') this.patchAttach({ hearingNote: null });
          }, HEARING_CLEAR_MS);
        }
      }),
      runtimePhase: on((phase: string) => this.patchAttach({ meetingPhase: phase })),
      phase: (phase, reason, end) => {
        if (guard.aborted && phase !== 'detached') return;
        const shown =
          end === 'adjourned'
            ? translate('ossler.attach.adjourned')
            : end === 'ended'
              ? translate('ossler.attach.ended')
              : end === 'aborted' || guard.aborted
                ? translate('ossler.attach.accountChanged')
                : (reason ?? null);
        this.patchAttach({ phase, reason: shown });
        if (phase !== 'detached') return;
        if (end === 'adjourned' && this.live) this.startDoorWatch(core.st().title);
        this.endGuard();
        if (this.session) {
          this.session = null;
          void this.finish();
        }
      },
    };
  }

  private meetingSession(m: MeetingDescription): void {
    const core = this.core;
    const record = this.reattach;
    const held = core.heldId();
    const s = core.st();
    const continuing =
      !!record && record.meetingKey === this.meetingKey && record.identityKey === this.identityKey && held === record.sessionId && s.phase === 'done';
    const meetingSections = m.sections ?? [];
    this.hooks.prepareMeetingSession(!continuing);
    const patch: Partial<SessionSlice> = {};
    if (continuing && record && held) {
      core.queue.reopen(held);
      core.access.reopen(held);
      this.present = record.cursor;
      this.highest = Math.max(this.highest, record.cursor);
      this.recorder = record.recorder;
      this.continuing = true;
      patch.sections = mergeMeetingSections(s.sections, meetingSections);
      patch.segments = closeSegment(s.segments, s.elapsed);
    } else {
      const title = m.title?.trim() || translate('ossler.session.meetingTitle');
      const now = new Date(core.wall());
      this.present = -Infinity;
      this.highest = -Infinity;
      this.continuing = false;
      this.recorder = new RemoteVoiceRecorder(() => core.clock.now());
      Object.assign(patch, {
        title,
        sessionId: newSessionId(title, now),
        createdAt: now.toISOString(),
        formatId: 'meeting',
        sections: meetingSections.map((x) => {
          const section: Section = { id: x.id, title: x.title, entries: [] };
          if (x.kind) section.kind = x.kind;
          if (x.prompt) section.prompt = x.prompt;
          return section;
        }),
        speakers: [ownerSpeakerOf(core.owner().name)],
        segments: [],
        activity: [],
        voicesNamed: false,
        refinement: null,
      } satisfies Partial<SessionSlice>);
    }
    this.reattach = null;
    this.anchorMs = m.start;
    this.live = true;
    core.clock.reset(Math.max(0, (core.wall() - m.start) / 1000), true);
    const sections = patch.sections ?? s.sections;
    this.hooks.meetingSession({
      ...patch,
      attachedFlag: true,
      recordingDeleted: null,
      currentSection: sections[0]?.id ?? 's0',
      currentSpeaker: 'you',
      tapped: false,
      phase: 'live',
    });
  }

  // ---- adjourned meetings -----------------------------------------------------------------

  private startDoorWatch(title: string): void {
    const port = this.port;
    const invite = this.invite;
    const service = this.service;
    if (!port || !invite || !service) return;
    this.stopDoorWatch();
    const timer = setInterval(() => {
      void port.readDoor(service, invite.sessionId).then((state) => {
        if (this.door?.timer !== timer) return;
        if (state === 'ended') {
          this.stopDoorWatch();
          this.setAttach({ phase: 'detached', recording: false, notices: [], reason: translate('ossler.attach.ended') });
        } else if (state === 'open') {
          this.stopDoorWatch();
          if (!this.core.st().active) void this.attachToMeeting(invite.inviteUrl);
        }
      });
    }, DOOR_MS);
    this.door = { timer, title };
    this.core.changed();
  }

  stopDoorWatch(): void {
    if (!this.door) return;
    clearInterval(this.door.timer);
    this.door = null;
    this.core.changed();
  }
}

export type { SessionDoc };
