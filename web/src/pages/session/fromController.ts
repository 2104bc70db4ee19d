// The session page's port over the application's session controller. A controller that
// carries the session operations is used as it is; the root's small stand-in controller
// gets a port that shows its session and keeps transcript edits in its sections.

import type { SessionController } from '../../app/controller';
import type { Readable } from '../../kit/use-store';
import type { PlatformBridge } from '../../platform/bridge';
import { Store } from '../../platform/store';
import type { Range, Refinement, Section, SessionDoc } from '../../session/doc/types';
import { nextEntryId } from '../../session/ids';
import type { EditRecord, NoteSnapshot } from '../../session/note/references';
import { mergeFlowEntries } from './editor/flowRead';
import { PlayerRegistry, type PlayerPort } from './player/registry';
import { baseAddresses } from '../../platform/deployment';
import type { RefineRequest } from '../../session/refine/job';
import type { VoiceJob } from '../../session/refine/pipeline';
import type { RefineRecord } from '../../session/refine/record';
import { applySplit, type SplitDraft } from '../../session/split/split';
import type { Turn } from '../../session/doc/types';
import type { VoiceDraft } from '../../session/voices/speakers';
import type { PageState, PipelineView, SessionPagePort, SomeoneElseCommit } from './port';

const IDLE_JOB: VoiceJob = { result: Promise.resolve(null), cancel: () => {} };

const hostOf = (address: string): string => {
  try {
    return new URL(address).host;
  } catch {
    return address;
  }
};

/** The splits made in the voices panel, made again on the held document in the same order. */
export function replaySplits(
  draft: VoiceDraft,
  turns: Turn[],
  splits: readonly { voiceId: string; turns: Turn[] }[],
  ctx: { words: RefineRecord['sectionWords']; nextId(): number },
): { draft: VoiceDraft; turns: Turn[] } {
  let d: SplitDraft = { ...draft, turns };
  for (const s of splits) d = applySplit(d, s.voiceId, s.turns, ctx) ?? d;
  return { draft: { sections: d.sections, segments: d.segments, speakers: d.speakers, voices: d.voices }, turns: d.turns };
}

/** Page state where the controller says nothing. */
export function basePageState(over: Partial<PageState> = {}): PageState {
  return {
    phase: 'home',
    sessionId: null,
    title: '',
    sections: [],
    speakers: [],
    segments: [],
    activity: [],
    elapsed: 0,
    currentSection: '',
    currentSpeaker: '',
    mode: 'room',
    online: false,
    listening: false,
    micStarting: false,
    micMuted: false,
    micAsking: false,
    micError: null,
    micAec: null,
    echoFiltered: false,
    heardNoText: false,
    srcSystem: false,
    tabActive: false,
    engine: null,
    listenAsk: null,
    tavelleMeeting: null,
    renaming: null,
    autoSummarize: true,
    share: null,
    shareCopied: false,
    shareServer: '',
    voicePanel: false,
    voicePanelSplit: null,
    someoneElse: null,
    refinement: null,
    refineRecord: null,
    attach: null,
    attached: false,
    isAttachedMeeting: false,
    attachEndReason: null,
    pipelineView: null,
    pipelineRunningForCurrent: false,
    summaryWait: null,
    waitingSummaries: 0,
    writingWaitingSummaries: false,
    summarizing: [],
    retranscribing: [],
    refining: [],
    retranscribeError: null,
    refineError: null,
    summarizeError: null,
    taskNotes: {},
    audioSections: [],
    audioRanges: {},
    partials: { mic: '', sys: '' },
    partialSpeakers: { mic: null, sys: null },
    copied: false,
    exportNote: null,
    refineAvailable: false,
    ...over,
  };
}

type Fn = (...args: never[]) => unknown;
type Loose = Record<string, unknown>;

const fnOf = (o: unknown, name: string): Fn | null => {
  const f = (o as Loose | null)?.[name];
  return typeof f === 'function' ? (f as Fn).bind(o) : null;
};

/** True when the controller carries the session operations itself. */
export function carriesSession(c: unknown): boolean {
  return !!fnOf(c, 'applyFlow') && !!fnOf(c, 'moveBoundary') && !!(c as Loose).state;
}

const memo = <S, T>(f: (s: S) => T) => {
  let last: S | undefined;
  let out: T | undefined;
  return (s: S): T => {
    if (s !== last || out === undefined) {
      last = s;
      out = f(s);
    }
    return out;
  };
};

/** The port over a controller that carries the session operations. */
export function fullPort(c: SessionController, bridge: PlatformBridge): SessionPagePort {
  const src = (c as unknown as { state: Readable<Loose> }).state;
  const call = (name: string, ...args: unknown[]): unknown => {
    const f = fnOf(c, name);
    return f ? (f as (...a: unknown[]) => unknown)(...args) : undefined;
  };
  const value = <T>(name: string, fallback: T): T => {
    const raw = (c as unknown as Loose)[name];
    if (typeof raw === 'function') {
      const v = (raw as () => unknown).call(c);
      return (v ?? fallback) as T;
    }
    return (raw ?? fallback) as T;
  };
  const player: PlayerPort = (value<PlayerPort | null>('player', null) as PlayerPort | null) ?? new PlayerRegistry();
  const pipeline = () => (fnOf(c, 'pipeline')?.() ?? null) as Loose | null;
  const derive = memo((raw: Loose): PageState => {
    const attach = (raw.attach ?? null) as (PageState['attach'] & { error?: string | null }) | null;
    const id = typeof raw.sessionId === 'string' ? raw.sessionId : null;
    const doc = (fnOf(c, 'buildDoc')?.() ?? null) as SessionDoc | null;
    const audioRanges = (raw.audioRanges ?? doc?.audioRanges ?? {}) as Record<string, Range[]>;
    const stateOf = fnOf(pipeline(), 'stateOf');
    const view = (raw.pipelineView ?? (id && stateOf ? (stateOf as (x: string) => unknown)(id) : null) ?? null) as PipelineView | null;
    const settings = fnOf(c, 'refineSettings')?.() as { provider?: string } | undefined;
    const ended = raw.phase === 'done' && attach?.phase === 'detached' ? (attach.error ?? attach.reason ?? null) : null;
    return basePageState({
      ...(raw as Partial<PageState>),
      voicePanelSplit: typeof raw.voicePanelSplit === 'string' ? raw.voicePanelSplit : null,
      refinement: (raw.refinement ?? null) as Refinement | null,
      refineRecord: value<RefineRecord | null>('refineRecord', null),
      attached: raw.phase === 'live' && !!attach && attach.phase !== 'detached',
      // Attached now, or a stored session recorded from an online meeting.
      isAttachedMeeting:
        value<boolean>('isAttachedMeeting', false) ||
        raw.attachedFlag === true ||
        ((raw.sections ?? []) as Section[]).some((x) => x.entries.some((e) => e.src === 'room')),
      attachEndReason: ended,
      pipelineView: view,
      pipelineRunningForCurrent: value<boolean>('pipelineRunningForCurrent', false),
      summaryWait: value<PageState['summaryWait']>('summaryWait', null),
      waitingSummaries: value<number>('waitingSummaries', 0),
      writingWaitingSummaries: value<boolean>('writingWaitingSummaries', false),
      audioRanges,
      shareServer: String(raw.shareServer ?? hostOf(baseAddresses().meet)),
      refineAvailable: settings ? settings.provider !== 'off' : !!raw.refineAvailable,
    });
  });
  const state: Readable<PageState> = { get: () => derive(src.get()), subscribe: (l) => src.subscribe(l) };
  const ops = new Proxy({} as Loose, {
    get: (_t, name: string) => (...args: unknown[]) => call(name, ...args),
  }) as unknown as SessionPagePort;
  return Object.assign(Object.create(ops) as SessionPagePort, {
    state,
    player,
    vault: bridge.vault,
    inDesktopShell: bridge.inDesktopShell,
    recordingStored: (id: string) => (call('recordingStored', id) as boolean | undefined) ?? state.get().audioSections.includes(id),
    recordingPlays: (id: string) => {
      const f = fnOf(c, 'recordingPlays');
      if (f) return !!(f as (s: string) => unknown)(id);
      return state.get().audioSections.includes(id) && !!state.get().sessionId;
    },
    noteSnapshot: () => (call('noteSnapshot') as NoteSnapshot | null | undefined) ?? null,
    now: () => (call('now') as number | undefined) ?? state.get().elapsed,
    startVoiceJob: (req: RefineRequest) => {
      const direct = fnOf(c, 'startVoiceJob');
      if (direct) return ((direct as (r: RefineRequest) => VoiceJob)(req) ?? IDLE_JOB) as VoiceJob;
      const split = fnOf(pipeline(), 'startSplit');
      return split ? (split as (id: string, r: RefineRequest) => VoiceJob)(req.sessionId, req) : IDLE_JOB;
    },
    commitVoicePanel: async (plan: Parameters<SessionPagePort['commitVoicePanel']>[0]) => {
      const ctx = {
        words: value<RefineRecord | null>('refineRecord', null)?.sectionWords ?? {},
        nextId: () => Number(call('nextId')),
      };
      const answer = await call('commitVoicePanel', {
        assignments: plan.assignments,
        splitCount: plan.splits.length,
        splits: plan.splits.length > 0 ? (draft: VoiceDraft, turns: Turn[]) => replaySplits(draft, turns, plan.splits, ctx) : undefined,
      });
      return String(answer ?? 'failed');
    },
    commitSomeoneElse: async (plan: SomeoneElseCommit) => String((await call('commitSomeoneElse', plan)) ?? 'failed'),
    heldDoc: () => (call('buildDoc') as SessionDoc | null | undefined) ?? null,
    nextId: () => {
      const n = call('nextId');
      return typeof n === 'number' ? n : nextEntryId();
    },
    summaryRecipients: async () => {
      const direct = fnOf(c, 'summaryRecipients');
      if (direct) return ((await direct()) as string[] | undefined) ?? [];
      const plan = fnOf((c as unknown as Loose).work, 'summaryPlan');
      if (!plan) return [];
      const r = (await plan()) as { recipients?: string[] } | undefined;
      return r?.recipients ?? [];
    },
    appendEntry: (section: string, speaker: string, text: string, at: number) => {
      const t = text.trim();
      if (!/[\p{L}\p{N}]/u.test(t)) return;
      call('appendEntry', section, speaker, t, at, undefined);
    },
    addAction: (section: string, text: string) => call('addAction', section, text),
    setVoicePanel: (open: boolean, voiceId?: string | null) => call('setVoicePanel', open, voiceId ?? null),
  });
}

/**
 * The port over the root's stand-in controller: it shows the held session (its stored parts
 * read once per session) and keeps transcript edits in the controller's sections.
 */
export function standInPort(c: SessionController, bridge: PlatformBridge): SessionPagePort {
  const local = new Store<Partial<PageState>>({});
  let loadedFor: string | null = null;
  let stored: SessionDoc | null = null;
  const patch = (p: Partial<PageState>) => local.set({ ...local.get(), ...p });
  const derive = memo((key: { facts: ReturnType<SessionController['facts']['get']>; local: Partial<PageState> }): PageState => {
    const f = key.facts;
    if (f.sessionId && f.sessionId !== loadedFor) {
      loadedFor = f.sessionId;
      const id = f.sessionId;
      void c.readSession(id).then((doc) => {
        if (doc && loadedFor === id) {
          stored = doc;
          patch({});
        }
      });
    }
    const doc = stored && stored.id === f.sessionId ? stored : null;
    return basePageState({
      phase: f.phase === 'live' || f.phase === 'done' ? f.phase : f.phase === 'prep' ? 'prep' : 'home',
      sessionId: f.sessionId,
      title: f.title,
      sections: f.sections,
      speakers: f.speakers,
      currentSection: f.currentSection,
      currentSpeaker: 'you',
      listening: f.listening,
      engine: f.engine,
      summarizing: f.summarizing,
      audioSections: f.audioSections,
      tavelleMeeting: f.tavelleMeeting,
      segments: doc?.segments ?? [],
      activity: doc?.activity ?? [],
      elapsed: doc?.elapsed ?? 0,
      mode: doc?.mode ?? 'room',
      audioRanges: doc?.audioRanges ?? {},
      refinement: doc?.refinement ?? null,
      isAttachedMeeting: doc?.attached === true,
      ...key.local,
    });
  });
  const keyOf = memo((pair: [unknown, unknown]) => ({ facts: pair[0], local: pair[1] }) as { facts: ReturnType<SessionController['facts']['get']>; local: Partial<PageState> });
  let lastPair: [unknown, unknown] = [null, null];
  const state: Readable<PageState> = {
    get: () => {
      const f = c.facts.get();
      const l = local.get();
      if (lastPair[0] !== f || lastPair[1] !== l) lastPair = [f, l];
      return derive(keyOf(lastPair));
    },
    subscribe: (listener) => {
      const a = c.facts.subscribe(listener);
      const b = local.subscribe(listener);
      return () => {
        a();
        b();
      };
    },
  };
  const nothing = () => undefined;
  const port: SessionPagePort = {
    state,
    player: new PlayerRegistry(),
    vault: bridge.vault,
    inDesktopShell: bridge.inDesktopShell,
    moveBoundary: nothing,
    moveSpeakerBoundary: nothing,
    pickSection: nothing,
    addSectionNow: nothing,
    pickSpeaker: nothing,
    newSpeakerNow: nothing,
    renameSpeaker: () => patch({ renaming: null }),
    setRenaming: (id) => patch({ renaming: id }),
    setVoicePanel: (open) => patch({ voicePanel: open }),
    clearVoicePanelSplit: () => patch({ voicePanelSplit: null }),
    resetVoices: nothing,
    setAutoSummarize: (on) => patch({ autoSummarize: on }),
    startSharing: nothing,
    stopSharing: nothing,
    toggleEdits: nothing,
    copyShareLink: nothing,
    setOnline: (on) => patch({ online: on }),
    setMode: (mode) => patch({ mode }),
    toggleListening: nothing,
    dismissListenAsk: () => patch({ listenAsk: null }),
    toggleMicMuted: nothing,
    attachToTavelleMeeting: () => c.attachToTavelleMeeting(),
    setTitle: (t) => c.setTitle(t),
    endSession: () => c.endSession(),
    cancelImproveTranscript: nothing,
    startImproveTranscript: nothing,
    writeWaitingSummaries: nothing,
    updateEditedSummary: nothing,
    copyMd: nothing,
    downloadMd: nothing,
    noteSnapshot: () => null,
    applyMarkdown: (_edit: EditRecord) => undefined,
    applyFlow: (sectionId, edit) => {
      const ids = new Map<string, string>();
      for (const n of edit.newSpeakers) {
        c.addSpeaker(n.name);
        const made = [...c.facts.get().speakers].reverse().find((x) => x.name === n.name.trim());
        if (made) ids.set(n.ref, made.id);
      }
      const items = edit.items.map((i) => ({ ...i, speakerId: ids.get(i.speakerId) ?? i.speakerId }));
      c.setSections((prev) => prev.map((s) => (s.id === sectionId ? { ...s, entries: mergeFlowEntries(s, items, edit.shown, nextEntryId) } : s)));
    },
    openSomeoneElse: nothing,
    closeSomeoneElse: () => patch({ someoneElse: null }),
    commitSomeoneElse: async () => 'failed',
    heldDoc: () => null,
    nextId: nextEntryId,
    appendEntry: nothing,
    now: () => state.get().elapsed,
    recordingStored: (id) => state.get().audioSections.includes(id),
    recordingPlays: (id) => state.get().audioSections.includes(id) && !!state.get().sessionId,
    editSummaryText: nothing,
    patchAction: nothing,
    addAction: nothing,
    summarize: nothing,
    retranscribe: nothing,
    refineSection: nothing,
    startVoiceJob: () => IDLE_JOB,
    commitVoicePanel: async () => 'failed',
    summaryRecipients: async () => [],
  };
  return port;
}

const ports = new WeakMap<SessionController, SessionPagePort>();

/** The page's port of a controller, made once per controller. */
export function pagePortOf(c: SessionController, bridge: PlatformBridge): SessionPagePort {
  let p = ports.get(c);
  if (!p) {
    p = carriesSession(c) ? fullPort(c, bridge) : standInPort(c, bridge);
    ports.set(c, p);
  }
  return p;
}
