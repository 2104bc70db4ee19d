// A session controller for tests of the root: facts in a store, stored
// sessions from a table, reads that the test can hold back.
import { Store } from '../../platform/store';
import type { SessionDoc } from '../../session/doc/types';
import type { ControllerFacts, MenubarNow, AppController } from '../../session/controller/app';

export function baseFacts(over: Partial<ControllerFacts> = {}): ControllerFacts {
  return {
    phase: 'home',
    active: false,
    sessionId: null,
    title: 'Meeting',
    sections: [{ id: 's0', title: 'Notes', entries: [] }],
    currentSection: 's0',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    lang: 'auto',
    formatId: 'meeting',
    attach: null,
    listening: false,
    summarizing: [],
    saveFailures: [],
    retrying: false,
    textGoesTo: [],
    engine: { ready: true, model: '/models/tiny.gguf' },
    recordingDeleted: null,
    audioSections: [],
    vaultDir: '/vault',
    vaultProblem: null,
    folderBlock: null,
    listVersion: 0,
    tavelleMeeting: null,
    ...over,
  };
}

export function storedDoc(id: string, over: Partial<SessionDoc> = {}): SessionDoc {
  return {
    id,
    title: `Title ${id}`,
    createdAt: '2026-01-05T09:00:00.000Z',
    updatedAt: '2026-01-05T09:30:00.000Z',
    phase: 'done',
    elapsed: 600,
    mode: 'room',
    lang: 'auto',
    speakers: [{ id: 'you', name: 'You', seed: 31 }],
    sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', at: 5, text: 'Hello there' }] }],
    segments: [],
    activity: [],
    audio: [],
    ...over,
  };
}

export class FakeController implements AppController {
  readonly facts = new Store<ControllerFacts>(baseFacts());
  readonly stored = new Map<string, SessionDoc>();
  readonly calls: string[] = [];
  /** Reads wait for `release(id)` when set. */
  holdReads = false;
  private readonly held = new Map<string, () => void>();

  patch(p: Partial<ControllerFacts>): void {
    this.facts.set({ ...this.facts.get(), ...p });
  }

  release(id: string): void {
    this.held.get(id)?.();
    this.held.delete(id);
  }

  readonly restartGate = { block: null, prepare: async () => null };

  async readSession(id: string): Promise<SessionDoc | null> {
    this.calls.push(`read ${id}`);
    if (this.holdReads) await new Promise<void>((ok) => this.held.set(id, ok));
    return this.stored.get(id) ?? null;
  }

  async openSession(id: string, stillWanted: () => boolean = () => true): Promise<boolean> {
    this.calls.push(`open ${id}`);
    const f = this.facts.get();
    if (f.active) return id === f.sessionId;
    const doc = this.stored.get(id);
    if (!doc || !stillWanted()) return false;
    this.patch({ phase: doc.phase === 'live' ? 'live' : 'done', active: doc.phase === 'live', sessionId: id, title: doc.title });
    return true;
  }

  closeSession(): void {
    this.calls.push('close');
    if (this.facts.get().active) return;
    this.patch({ phase: 'home', sessionId: null });
  }

  newMeeting(): boolean {
    this.calls.push('new');
    if (this.facts.get().active) return false;
    this.patch({ phase: 'prep', sessionId: null });
    return true;
  }

  begin(): void {
    this.calls.push('begin');
    this.patch({ phase: 'live', active: true, sessionId: 'new-1' });
  }

  async endSession(): Promise<void> {
    this.calls.push('endSession');
  }

  async endMeeting(): Promise<void> {
    this.calls.push('endMeeting');
    this.patch({ phase: 'done', active: false });
  }

  async closeWindow(): Promise<void> {
    this.calls.push('closeWindow');
  }

  now: MenubarNow = { reopenWait: false, reopenTitle: '', attachSession: null, heard: [], lastLineAt: null, speaking: false };
  menubarNow(): MenubarNow {
    return this.now;
  }

  async retrySaves(): Promise<void> {
    this.calls.push('retry');
  }
  textShown(keys: string[]): void {
    this.calls.push(`shown ${keys.join(',')}`);
  }
  setSessionPageShown(): void {}
  async refreshEngine(): Promise<void> {
    this.calls.push('refreshEngine');
  }
  async checkVault(): Promise<void> {
    this.calls.push('checkVault');
  }
  async moveVault(dir: string): Promise<string> {
    return dir;
  }
  setTitle(title: string): void {
    this.patch({ title });
  }
  setFormatId(formatId: string): void {
    this.patch({ formatId });
  }
  setSections(next: ControllerFacts['sections'] | ((p: ControllerFacts['sections']) => ControllerFacts['sections'])): void {
    this.patch({ sections: typeof next === 'function' ? next(this.facts.get().sections) : next });
  }
  addSpeaker(name: string): void {
    this.patch({ speakers: [...this.facts.get().speakers, { id: `sp-${name}`, name, seed: 40 }] });
  }
  removeSpeaker(id: string): void {
    this.patch({ speakers: this.facts.get().speakers.filter((s) => s.id !== id) });
  }
  setLang(lang: string): void {
    this.patch({ lang });
  }
  async attachToMeeting(link: string): Promise<void> {
    this.calls.push(`attach ${link}`);
  }
  async attachToTavelleMeeting(): Promise<void> {
    this.calls.push('attachTavelle');
  }
  async detachFromMeeting(opts: { leave: boolean }): Promise<void> {
    this.calls.push(`detach ${opts.leave}`);
  }
  clearAttach(): void {
    this.calls.push('clearAttach');
  }
  pipelineRunningFor(): boolean {
    return false;
  }
}
