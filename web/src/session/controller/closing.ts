// Quitting, closing the window and the update restart: each asks what it must, stops the
// active session, waits for the store (with a question beside a long wait) and only then
// lets the application go.

import type { PlatformBridge } from '../../platform/bridge';
import type { LiveMeetingRecord } from '../../platform/types';
import { checkpointPipeline } from '../refine/checkpoint';
import { failureSentence } from '../save/errors';
import type { SaveQueue } from '../save/queue';
import { closeQuestion, type ElsewhereMeeting } from './closeAsk';
import { elsewhereTitle, whereText } from './elsewhere';
import { translate } from '../texts';
import type { SessionJobs } from './jobs';
import type { Dialogs, PipelinePort } from './ports';
import type { ControllerState } from './types';

const QUIT_GRACE_MS = 1500;

export interface ClosingHost {
  readonly dialogs: Dialogs;
  readonly queue: SaveQueue;
  readonly bridge: PlatformBridge;
  readonly jobs: SessionJobs;
  st(): ControllerState;
  pipeline(): PipelinePort;
  attachedMeeting(): boolean;
  saveHeld(): Promise<void>;
  wait(ms: number): Promise<void>;
  /** Detaches from an online meeting, or cuts the live session's recordings (it stays live on disk). */
  stopActive(): Promise<void>;
  /** While recordings are being cut (at the end of a meeting, say): settles once they are in the queue. */
  storing(): Promise<void> | null;
  moving(): boolean;
  /** Lets the hold go; answers whether something still blocks (the hold is then taken again). */
  releaseHold(stillBlocked: () => boolean): Promise<boolean>;
  /** The meeting another page of the program runs, read again now; null for none. */
  liveElsewhere(): Promise<LiveMeetingRecord | null>;
}

type StoreOutcome = { kind: 'stored' } | { kind: 'failed'; error: unknown } | { kind: 'discard' } | { kind: 'stay' };

export class Closing {
  private quitting = false;
  private stopTask: Promise<void> | null = null;

  constructor(private readonly host: ClosingHost) {}

  get running(): boolean {
    return this.quitting;
  }

  /** What the questions say of the meeting another page runs. */
  private elsewhereOf(rec: LiveMeetingRecord): ElsewhereMeeting {
    return { title: elsewhereTitle(rec), where: whereText(rec, this.host.bridge.inDesktopShell) };
  }

  /**
   * `asked`: the user chose to quit in the close question, with nothing changed since;
   * `seenElsewhere`: the page whose meeting that question named.
   */
  async quit(asked: boolean, seenElsewhere: string | null = null): Promise<void> {
    if (this.quitting) return;
    this.quitting = true;
    const h = this.host;
    try {
      // With no meeting here, the quit would stop the meeting another page runs (the program
      // holds for it, which is why this page was asked).
      const other = h.st().active ? null : await h.liveElsewhere();
      const s = h.st();
      if (s.active && !asked) {
        const yes = await h.dialogs.confirm({
          title: translate('ossler.close.title'),
          lede: translate(h.attachedMeeting() ? 'ossler.close.attached' : s.listening ? 'ossler.close.active' : 'ossler.close.held', { title: s.title }),
          label: translate('ossler.close.confirm'),
          tone: 'danger',
        });
        if (!yes) return;
      } else if (other && !s.active && !(asked && seenElsewhere === other.page)) {
        const yes = await h.dialogs.confirm({
          title: translate('ossler.close.title'),
          lede: translate('ossler.close.elsewhere', { ...this.elsewhereOf(other) }),
          label: translate('ossler.close.confirm'),
          tone: 'danger',
        });
        if (!yes) return;
      } else if (h.pipeline().isBusy()) {
        const yes = await h.dialogs.confirm({
          title: translate('ossler.refine.quitTitle'),
          lede: translate('ossler.refine.quitLede'),
          label: translate('ossler.refine.quitConfirm'),
          tone: 'danger',
        });
        if (!yes) return;
      }
      if (h.pipeline().holdsWork() && !(await this.pipelineCheckpoint('quit'))) return;
      // A repeated quit reuses the running stop.
      if (h.st().active && !this.stopTask) this.stopTask = h.stopActive();
      const outcome = await this.waitForStore(this.stopTask ?? Promise.resolve());
      if (outcome.kind === 'stay') return;
      if (outcome.kind === 'failed') {
        const yes = await h.dialogs.confirm({
          title: translate('ossler.close.failedTitle'),
          lede: translate('ossler.close.failedLede', { error: failureSentence(outcome.error) }),
          label: translate('ossler.close.withoutSaving'),
          tone: 'danger',
        });
        if (!yes) return;
      }
      if (outcome.kind !== 'stored') h.queue.discard();
      await h.bridge.sessionQuit();
    } finally {
      this.quitting = false;
    }
  }

  private async waitForStore(stop: Promise<void>): Promise<StoreOutcome> {
    const h = this.host;
    const store: Promise<StoreOutcome> = (async () => {
      await stop;
      await h.storing();
      await h.saveHeld();
      await h.queue.retry();
      await h.queue.settled();
    })().then(
      () => ({ kind: 'stored' as const }),
      (error: unknown) => ({ kind: 'failed' as const, error }),
    );
    const early = await Promise.race([store, h.wait(QUIT_GRACE_MS).then(() => null)]);
    if (early) return early;
    const closer = new AbortController();
    const dialog = h.dialogs
      .confirm({
        title: translate('ossler.close.savingTitle'),
        lede: translate('ossler.close.savingLede'),
        label: translate('ossler.close.withoutSaving'),
        tone: 'danger',
        signal: closer.signal,
      })
      .then((yes): StoreOutcome => ({ kind: yes ? 'discard' : 'stay' }));
    const first = await Promise.race([store, dialog]);
    // The store finishing closes the question.
    if (first.kind === 'stored' || first.kind === 'failed') closer.abort();
    return first;
  }

  /** Saves the pipeline's finished parts before a quit or restart; false when the user stays. */
  private pipelineCheckpoint(kind: 'quit' | 'restart'): Promise<boolean> {
    const h = this.host;
    return checkpointPipeline(h.pipeline(), (q) => h.dialogs.confirm(q), kind, { wait: (ms) => h.wait(ms) });
  }

  async closeWindow(): Promise<void> {
    if (this.quitting) return;
    const h = this.host;
    // Asked at each close: a panel may have started or ended since the last one.
    const panel = await h.bridge.menubarShown();
    const other = h.st().active ? null : await h.liveElsewhere();
    const s = h.st();
    const active = s.active;
    // An attached meeting is heard while the room's audio comes; a local one while it listens.
    const listening = active && (h.attachedMeeting() ? s.attach?.hearing === 'listening' : s.listening);
    const choice = await h.dialogs.choose(closeQuestion(active, listening, s.title, panel, active || !other ? null : this.elsewhereOf(other)));
    if (choice === 'keep') await h.bridge.menubarHide();
    // The quit counts as asked when the active state did not change while the question was up;
    // a meeting another page started meanwhile is asked about.
    else if (choice === 'quit') await this.quit(active === h.st().active, active ? null : (other?.page ?? null));
  }

  // ---- update restart --------------------------------------------------------------------

  private restartBlock(): string | null {
    const h = this.host;
    if (h.st().active) return translate('ossler.update.blockActive');
    if (h.queue.failures().length > 0) return translate('ossler.update.blockFailed');
    if (h.jobs.any() || h.moving() || h.queue.unsaved() || h.storing() !== null) return translate('ossler.update.blockWorking');
    return null;
  }

  readonly restartGate = ((self: Closing) => ({
    get block(): string | null {
      return self.restartBlock();
    },
    prepare: () => self.prepareRestart(),
  }))(this);

  private async prepareRestart(): Promise<string | null> {
    const h = this.host;
    await h.saveHeld();
    // A failed save stays in the queue, which shows it; the block check below counts it.
    await h.queue.settled().catch(() => undefined);
    let block = this.restartBlock();
    if (block) return block;
    if (h.pipeline().isBusy()) {
      const yes = await h.dialogs.confirm({
        title: translate('ossler.refine.restartTitle'),
        lede: translate('ossler.refine.restartLede'),
        label: translate('ossler.refine.restartConfirm'),
        tone: 'danger',
      });
      if (!yes) return translate('ossler.update.blockWorking');
    }
    if (h.pipeline().holdsWork()) {
      if (!(await this.pipelineCheckpoint('restart'))) return translate('ossler.update.blockWorking');
      // A failed save stays in the queue, which shows it; the block check below counts it.
      await h.queue.settled().catch(() => undefined);
      block = this.restartBlock();
      if (block) return block;
    }
    const blocked = await h.releaseHold(() => this.restartBlock() !== null);
    return blocked ? this.restartBlock() : null;
  }
}
