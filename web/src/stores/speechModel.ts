// The speech-model download state shared by the settings panes, the home setup card and the
// session controller (which asks the engine again whenever the model changes).

import { errorText } from '../platform/error-text';
import { PolledStore } from '../kit/polled-store';
import { globalTimers, type StoreTimers } from '../kit/timers';
import type { ModelStatus } from '../platform/types';

export const MODEL_POLL_MS = 1000;

export interface SpeechModelState {
  /** The last `speech_model_status` answer, or null before the first one. */
  status: ModelStatus | null;
  /** The text of a failed download or removal, or null. */
  error: string | null;
}

/** The bridge calls the store makes. */
export interface SpeechModelCalls {
  speechModelStatus(): Promise<ModelStatus>;
  speechModelDownload(): Promise<void>;
  speechModelRemove(): Promise<ModelStatus>;
}

function field(status: ModelStatus | null, key: string): unknown {
  return status && typeof status === 'object' ? (status as Record<string, unknown>)[key] : undefined;
}

export function downloadRunning(status: ModelStatus | null): boolean {
  const d = field(status, 'download');
  return !!d && typeof d === 'object' && (d as { running?: unknown }).running === true;
}

/** True when the model in use or the installed flag differs between two answers. */
function modelChanged(before: ModelStatus, after: ModelStatus): boolean {
  const same = (k: string) => JSON.stringify(field(before, k) ?? null) === JSON.stringify(field(after, k) ?? null);
  return !same('engineModel') || !same('installed');
}

export class SpeechModelStore extends PolledStore<SpeechModelState> {
  private readonly modelListeners = new Set<() => void>();
  private requests = 0;
  private applied = 0;
  /** A download was started and no status has been read since: the poll runs until one is. */
  private started = false;

  constructor(
    private readonly calls: SpeechModelCalls,
    timers: StoreTimers = globalTimers,
  ) {
    super({ status: null, error: null }, timers);
  }

  /** Called when the model in use or its install state changes; answers the unsubscribe. */
  onModelChange(listener: () => void): () => void {
    this.modelListeners.add(listener);
    return () => {
      this.modelListeners.delete(listener);
    };
  }

  refresh(): Promise<void> {
    return this.request(() => this.calls.speechModelStatus());
  }

  download(): Promise<void> {
    let started = false;
    return this.request(
      async () => {
        await this.calls.speechModelDownload();
        // From here on the download runs: a status read that fails is no failure of it.
        started = true;
        this.started = true;
        return this.calls.speechModelStatus();
      },
      () => !started,
    );
  }

  remove(): Promise<void> {
    return this.request(() => this.calls.speechModelRemove(), () => true);
  }

  private async request(call: () => Promise<ModelStatus>, user: () => boolean = () => false): Promise<void> {
    const n = ++this.requests;
    if (user() && this.state.error !== null) this.set({ ...this.state, error: null });
    let status: ModelStatus;
    try {
      status = await call();
    } catch (error) {
      // A background read that failed is tried again on the next schedule; only the user's own asks show the error.
      if (user()) this.set({ ...this.state, error: errorText(error) });
      else this.schedule();
      return;
    }
    // Answers may come back out of order; an older one never overwrites a newer one.
    if (n < this.applied) return;
    this.applied = n;
    this.started = false;
    const previous = this.state.status;
    this.set({ ...this.state, status });
    if (previous && status && modelChanged(previous, status)) for (const l of [...this.modelListeners]) l();
    this.schedule();
  }

  private schedule(): void {
    this.stopPoll();
    if (this.listeners.size === 0 || !(this.started || downloadRunning(this.state.status))) return;
    this.pollIn(MODEL_POLL_MS, () => void this.refresh());
  }
}
