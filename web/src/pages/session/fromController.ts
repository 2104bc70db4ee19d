// The session page's port over the application's controller. The session controller is the
// page's port itself; the root's small stand-in controller gets a port that shows its session
// and keeps transcript edits in its sections.

import type { AppController } from '../../app/controller';
import type { Readable } from '../../kit/use-store';
import type { PlatformBridge } from '../../platform/bridge';
import { Store } from '../../platform/store';
import { SessionController } from '../../session/controller/controller';
import { initialState } from '../../session/controller/state';
import type { SessionDoc } from '../../session/doc/types';
import { nextEntryId } from '../../session/ids';
import type { EditRecord } from '../../session/note/references';
import type { VoiceJob } from '../../session/refine/pipeline';
import { mergeFlowEntries } from './editor/flowRead';
import { PlayerRegistry } from './player/registry';
import type { PageState, SessionPagePort } from './port';

const IDLE_JOB: VoiceJob = { result: Promise.resolve(null), cancel: () => {} };

/** Page state where the controller says nothing. */
export function basePageState(over: Partial<PageState> = {}): PageState {
  return {
    ...initialState(false, ''),
    title: '',
    sections: [],
    speakers: [],
    currentSection: '',
    refineRecord: null,
    attached: false,
    isAttachedMeeting: false,
    attachEndReason: null,
    pipelineView: null,
    pipelineRunningForCurrent: false,
    summaryWait: null,
    waitingSummaries: 0,
    writingWaitingSummaries: false,
    shareServer: '',
    refineAvailable: false,
    ...over,
  };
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

/**
 * The port over the root's stand-in controller: it shows the held session (its stored parts
 * read once per session) and keeps transcript edits in the controller's sections.
 */
export function standInPort(c: AppController, bridge: PlatformBridge): SessionPagePort {
  const local = new Store<Partial<PageState>>({});
  let loadedFor: string | null = null;
  let stored: SessionDoc | null = null;
  const patch = (p: Partial<PageState>) => local.set({ ...local.get(), ...p });
  const derive = memo((key: { facts: ReturnType<AppController['facts']['get']>; local: Partial<PageState> }): PageState => {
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
  const keyOf = memo((pair: [unknown, unknown]) => ({ facts: pair[0], local: pair[1] }) as { facts: ReturnType<AppController['facts']['get']>; local: Partial<PageState> });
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
    recordingMissing: nothing,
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

const ports = new WeakMap<AppController, SessionPagePort>();

/** The page's port of a controller: the session controller itself, else one made once per controller. */
export function pagePortOf(c: AppController, bridge: PlatformBridge): SessionPagePort {
  if (c instanceof SessionController) return c;
  let p = ports.get(c);
  if (!p) {
    p = standInPort(c, bridge);
    ports.set(c, p);
  }
  return p;
}
