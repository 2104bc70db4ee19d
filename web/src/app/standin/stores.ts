// Small stand-ins for the model, machine and update stores, used until the
// full stores are registered: they read their state once when a view first
// subscribes, follow a running download, and start one on request.
import { logFailure } from '../../kit/log';
import { errorText } from '../../kit/error-text';
import type { PlatformBridge } from '../../platform/bridge';
import { Store } from '../../platform/store';
import type { MachineProfile, UpdateStatus } from '../../platform/types';
import type { MachineSource, SpeechModelSource, SpeechModelState, UpdateSource } from '../controller';

const POLL_MS = 1000;

/** A store that reads its value on the first subscription. */
abstract class LazyStore<T> {
  protected readonly state: Store<T>;
  private subscribers = 0;

  constructor(initial: T) {
    this.state = new Store(initial);
  }

  get = (): T => this.state.get();

  subscribe = (listener: () => void): (() => void) => {
    const off = this.state.subscribe(listener);
    if (++this.subscribers === 1) this.first();
    return () => {
      off();
      if (--this.subscribers === 0) this.last();
    };
  };

  protected abstract first(): void;
  protected last(): void {}
}

export function downloadRunning(s: SpeechModelState): boolean {
  const d = (s.status as { download?: { running?: unknown } } | null)?.download;
  return !!d && d.running === true;
}

export class StandInSpeechModel extends LazyStore<SpeechModelState> implements SpeechModelSource {
  private seq = 0;
  private applied = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private watching = false;

  constructor(private readonly bridge: PlatformBridge) {
    super({ status: null, error: null });
  }

  protected first(): void {
    this.watching = true;
    void this.refresh();
  }

  protected last(): void {
    this.watching = false;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.watching && downloadRunning(this.get())) this.timer = setTimeout(() => void this.refresh(), POLL_MS);
  }

  private async run(call: () => Promise<unknown>, user: boolean): Promise<void> {
    const n = ++this.seq;
    if (user) this.state.set({ ...this.get(), error: null });
    try {
      const status = (await call()) as SpeechModelState['status'];
      if (n < this.applied) return;
      this.applied = n;
      this.state.set({ status, error: user ? null : this.get().error });
    } catch (err) {
      // A background read keeps the last status and tries again on the next schedule; the user's own asks show the error.
      if (user) this.state.set({ ...this.get(), error: errorText(err) });
    }
    this.schedule();
  }

  refresh(): Promise<void> {
    return this.run(() => this.bridge.speechModelStatus(), false);
  }

  download(): Promise<void> {
    return this.run(async () => {
      await this.bridge.speechModelDownload();
      return this.bridge.speechModelStatus();
    }, true);
  }
}

/** A value read from the bridge on the first subscription and on each refresh; a failed read keeps what is known. */
abstract class ReadStore<T> extends LazyStore<T | null> {
  constructor(
    private readonly read: () => Promise<T | null>,
    private readonly what: string,
  ) {
    super(null);
  }

  protected first(): void {
    void this.refresh();
  }

  async refresh(): Promise<void> {
    try {
      this.state.set(await this.read());
    } catch (err) {
      logFailure(this.what, err);
      /* keep what is known */
    }
  }
}

export class StandInMachine extends ReadStore<MachineProfile> implements MachineSource {
  constructor(bridge: PlatformBridge) {
    super(() => bridge.machineProfile(), 'reading the machine profile');
  }
}

export class StandInUpdates extends ReadStore<UpdateStatus> implements UpdateSource {
  constructor(private readonly bridge: PlatformBridge) {
    super(() => bridge.updateStatus(), 'reading the update status');
  }

  async restart(prepare: () => Promise<string | null>): Promise<string | null> {
    const block = await prepare();
    if (block) return block;
    try {
      await this.bridge.updateRestart();
      return null;
    } catch (err) {
      return errorText(err);
    } finally {
      void this.refresh();
    }
  }
}
