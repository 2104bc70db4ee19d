// A small session controller over the real bridge for tests that want stored sessions
// read and saved without capture, save queue, jobs or attach: it prepares a meeting,
// holds a session from begin to end, opens and reads stored sessions, and saves what it
// holds through the vault client.
import { loggedAs } from '../../platform/log';
import { askHost } from '../../kit/ask';
import { translate } from '../../i18n/translate';
import type { PlatformBridge } from '../../platform/bridge';
import { Store } from '../../platform/store';
import { sessionCodec } from '../../session/doc/codec';
import type { Section, SessionDoc, Speaker } from '../../session/doc/types';
import { newSessionId } from '../../session/ids';
import { closeQuestion } from '../../session/controller/closeAsk';
import { MEETING_PATH, newSessionSections } from '../../formats/sections';
import type { ControllerFacts, MenubarNow, RestartGate, SaveFailureView, AppController } from '../../session/controller/app';

const QUIET: MenubarNow = { reopenWait: false, reopenTitle: '', attachSession: null, heard: [], lastLineAt: null, speaking: false };

function ownerSpeaker(): Speaker {
  return { id: 'you', name: translate('ossler.session.you'), seed: 31 };
}

function messageOf(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  return translate('ossler.save.cannotWrite');
}

export class StandInController implements AppController {
  readonly facts: Store<ControllerFacts>;
  private held: SessionDoc | null = null;
  private speakerCount = 0;
  private readonly failed = new Map<string, SessionDoc>();
  private saving = new Set<Promise<void>>();

  constructor(
    private readonly bridge: PlatformBridge,
    private readonly clock: () => Date = () => new Date(),
  ) {
    this.facts = new Store<ControllerFacts>({
      phase: 'home',
      active: false,
      sessionId: null,
      title: translate('ossler.prep.meeting'),
      sections: newSessionSections(MEETING_PATH),
      currentSection: 's0',
      speakers: [ownerSpeaker()],
      lang: 'auto',
      formatId: MEETING_PATH,
      attach: null,
      listening: false,
      summarizing: [],
      saveFailures: [],
      retrying: false,
      textGoesTo: [],
      engine: null,
      recordingDeleted: null,
      audioSections: [],
      vaultDir: '',
      vaultProblem: null,
      folderBlock: null,
      listVersion: 0,
      tavelleMeeting: null,
    });
    void this.refreshEngine();
    void this.checkVault();
    bridge.onCloseRequested(() => void this.quit(false));
  }

  private get f(): ControllerFacts {
    return this.facts.get();
  }

  private patch(p: Partial<ControllerFacts>): void {
    const next = { ...this.f, ...p };
    next.folderBlock = this.folderBlockOf(next);
    this.facts.set(next);
  }

  private folderBlockOf(f: ControllerFacts): string | null {
    const title = f.title.trim() || translate('ossler.nav.untitled');
    if (f.active) return translate('ossler.nav.endFirst', { title, before: translate('ossler.nav.beforeFolder') });
    const failure = f.saveFailures[0];
    if (failure) return translate('ossler.nav.notSaved', { title: `“${failure.title || translate('ossler.nav.untitled')}”` });
    if (this.saving.size > 0) return translate('ossler.nav.saving');
    if (f.phase === 'done') return translate('ossler.nav.closeFirst', { title: `“${title}”` });
    return null;
  }

  readonly restartGate: RestartGate = ((self: StandInController) => ({
    get block() {
      return self.restartBlock();
    },
    async prepare() {
      await Promise.allSettled([...self.saving]);
      return self.restartBlock();
    },
  }))(this);

  private restartBlock(): string | null {
    if (this.f.active) return translate('ossler.update.blockActive');
    if (this.f.saveFailures.length) return translate('ossler.update.blockFailed');
    if (this.saving.size) return translate('ossler.update.blockWorking');
    return null;
  }

  /** The held session as it would be stored now. */
  private docNow(): SessionDoc | null {
    if (!this.held) return null;
    const f = this.f;
    return {
      ...this.held,
      title: f.title,
      sections: f.sections,
      speakers: f.speakers,
      lang: f.lang,
      phase: f.phase === 'done' ? 'done' : 'live',
      updatedAt: this.clock().toISOString(),
    };
  }

  private save(doc: SessionDoc): Promise<void> {
    const run = this.bridge.vault
      .save(doc, this.clock().getTime(), sessionCodec)
      .then(() => {
        this.failed.delete(doc.id);
        this.patch({ saveFailures: this.f.saveFailures.filter((x) => x.id !== doc.id), listVersion: this.f.listVersion + 1 });
      })
      .catch((err) => {
        this.failed.set(doc.id, doc);
        const failure: SaveFailureView = { id: doc.id, title: doc.title, error: messageOf(err) };
        this.patch({ saveFailures: [...this.f.saveFailures.filter((x) => x.id !== doc.id), failure] });
      })
      .finally(() => {
        this.saving.delete(run);
        this.patch({});
      });
    this.saving.add(run);
    this.patch({});
    return run;
  }

  private hold(active: boolean): void {
    void this.bridge.sessionHold(active);
  }

  readSession(id: string): Promise<SessionDoc | null> {
    const pending = this.failed.get(id);
    if (pending) return Promise.resolve(pending);
    return this.bridge.vault.load(id, sessionCodec).catch(loggedAs('reading a stored session', null));
  }

  async openSession(id: string, stillWanted: () => boolean = () => true): Promise<boolean> {
    if (this.f.active) return id === this.f.sessionId;
    const doc = await this.readSession(id);
    if (!doc || !stillWanted() || this.f.active) return false;
    this.held = doc;
    const phase = doc.phase === 'live' ? 'live' : 'done';
    this.patch({
      phase,
      active: phase === 'live',
      sessionId: doc.id,
      title: doc.title,
      sections: doc.sections,
      currentSection: doc.sections[0]?.id ?? 's0',
      speakers: doc.speakers,
      lang: doc.lang,
      recordingDeleted: doc.recordingDeleted ?? null,
      audioSections: [...doc.audio],
    });
    if (phase === 'live') this.hold(true);
    return true;
  }

  closeSession(): void {
    if (this.f.active) return;
    if (this.f.phase !== 'done' && this.f.phase !== 'prep') return;
    this.held = null;
    this.patch({ phase: 'home', sessionId: null, recordingDeleted: null, audioSections: [], listVersion: this.f.listVersion + 1 });
  }

  newMeeting(): boolean {
    if (this.f.active) return false;
    this.held = null;
    this.speakerCount = 0;
    this.patch({
      phase: 'prep',
      sessionId: null,
      title: translate('ossler.prep.meeting'),
      formatId: MEETING_PATH,
      sections: newSessionSections(MEETING_PATH),
      currentSection: 's0',
      speakers: [ownerSpeaker()],
      lang: 'auto',
      attach: null,
      recordingDeleted: null,
      audioSections: [],
    });
    return true;
  }

  begin(): void {
    if (this.f.phase !== 'prep') return;
    const title = this.f.title.trim() || translate('ossler.prep.meeting');
    const now = this.clock();
    const id = newSessionId(title, now);
    this.held = {
      id,
      title,
      createdAt: now.toISOString(),
      updatedAt: now.toISOString(),
      phase: 'live',
      elapsed: 0,
      mode: this.bridge.inDesktopShell ? 'call' : 'room',
      lang: this.f.lang,
      speakers: this.f.speakers,
      sections: this.f.sections,
      segments: [],
      activity: [],
      audio: [],
    };
    this.patch({ phase: 'live', active: true, sessionId: id, title, currentSection: this.f.sections[0]?.id ?? 's0' });
    this.hold(true);
    void this.save(this.docNow()!);
  }

  async endSession(): Promise<void> {
    if (this.f.phase !== 'live') return;
    const yes = await askHost.confirm({
      title: translate('ossler.endAsk.endTitle'),
      lede: translate('ossler.endAsk.endLede', { title: this.f.title }),
      label: translate('ossler.live.end'),
      tone: 'danger',
    });
    if (yes && this.f.phase === 'live') await this.endMeeting();
  }

  async endMeeting(): Promise<void> {
    if (this.f.phase !== 'live') return;
    this.patch({ phase: 'done', active: false });
    this.hold(false);
    const doc = this.docNow();
    if (doc) await this.save(doc);
  }

  async closeWindow(): Promise<void> {
    const panel = await this.bridge.menubarShown();
    const active = this.f.active;
    const choice = await askHost.choose(closeQuestion(active, this.f.listening, this.f.title, panel));
    if (choice === 'keep') await this.bridge.menubarHide();
    else if (choice === 'quit') await this.quit(active === this.f.active);
  }

  private async quit(asked: boolean): Promise<void> {
    if (this.f.active && !asked) {
      const yes = await askHost.confirm({
        title: translate('ossler.close.title'),
        lede: translate('ossler.close.active', { title: this.f.title }),
        label: translate('ossler.close.confirm'),
        tone: 'danger',
      });
      if (!yes) return;
    }
    const doc = this.docNow();
    if (doc && this.f.phase === 'live') await this.save(doc);
    await Promise.allSettled([...this.saving]);
    await this.bridge.sessionQuit();
  }

  menubarNow(): MenubarNow {
    return QUIET;
  }

  async retrySaves(): Promise<void> {
    if (this.f.retrying) return;
    this.patch({ retrying: true });
    try {
      await Promise.allSettled([...this.failed.values()].map((doc) => this.save(doc)));
    } finally {
      this.patch({ retrying: false });
    }
  }

  textShown(): void {}
  setSessionPageShown(): void {}

  async refreshEngine(): Promise<void> {
    this.patch({ engine: await this.bridge.engineStatus() });
  }

  async checkVault(): Promise<void> {
    const { path, problem } = await this.bridge.vault.folder();
    this.patch({ vaultDir: path ?? this.f.vaultDir, vaultProblem: problem });
  }

  async moveVault(dir: string): Promise<string> {
    const block = this.folderBlockOf(this.f);
    if (block) throw new Error(block);
    const path = await this.bridge.vault.setDir(dir);
    this.patch({ vaultDir: path, vaultProblem: null, listVersion: this.f.listVersion + 1 });
    return path;
  }

  setTitle(title: string): void {
    this.patch({ title });
  }

  setFormatId(formatId: string): void {
    this.patch({ formatId });
  }

  setSections(next: Section[] | ((prev: Section[]) => Section[])): void {
    this.patch({ sections: typeof next === 'function' ? next(this.f.sections) : next });
  }

  addSpeaker(name: string): void {
    const n = name.trim();
    if (!n) return;
    this.speakerCount += 1;
    const count = this.f.speakers.length;
    this.patch({ speakers: [...this.f.speakers, { id: `sp-${this.speakerCount}`, name: n, seed: 30 + 3 * count + 1 }] });
  }

  removeSpeaker(id: string): void {
    if (id === 'you') return;
    this.patch({ speakers: this.f.speakers.filter((s) => s.id !== id) });
  }

  setLang(lang: string): void {
    this.patch({ lang });
  }

  /** Attaching needs the pairing and attach code; until they are registered the door explains that. */
  async attachToMeeting(): Promise<void> {
    this.patch({ attach: { phase: 'detached', recording: false, notices: [], error: translate('ossler.attachError.pairFirst') } });
  }

  attachToTavelleMeeting(): Promise<void> {
    return this.attachToMeeting();
  }

  async detachFromMeeting(): Promise<void> {
    this.patch({ attach: null });
  }

  clearAttach(): void {
    this.patch({ attach: null });
  }

  pipelineRunningFor(): boolean {
    return false;
  }
}
