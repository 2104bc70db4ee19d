import { Store } from '../platform/store';

export type Tone = 'danger' | 'primary' | 'quiet';

export interface AskChoice<C extends string = string> {
  choice: C;
  label: string;
  tone?: Tone;
  detail?: string;
}

export interface ConfirmQuestion {
  title: string;
  lede?: string;
  label: string;
  tone?: 'danger' | 'primary';
  signal?: AbortSignal;
}

export interface ChooseQuestion<C extends string = string> {
  title: string;
  lede?: string;
  options: AskChoice<C>[];
  signal?: AbortSignal;
}

/**
 * A question whose act runs inside the dialog: the act gets an abort signal
 * and answers nothing (done, the dialog closes) or an error text (shown in
 * the dialog, which stays open).
 */
export interface HeldQuestion {
  title: string;
  lede?: string;
  label: string;
  tone?: 'danger' | 'primary';
  act(signal: AbortSignal): Promise<string | null | void> | string | null | void;
  signal?: AbortSignal;
}

/** What the question dialog draws. */
export interface AskView {
  id: number;
  kind: 'confirm' | 'choose' | 'held';
  title: string;
  lede?: string;
  choices: AskChoice[];
  /** The choice whose act runs. */
  running: string | null;
  /** The act's error text. */
  error: string | null;
  /** The act has not answered within the time-out. */
  timedOut: boolean;
}

interface Pending {
  view: AskView;
  resolve(answer: string | null): void;
  signal?: AbortSignal;
  held?: HeldQuestion;
  onAbort?: () => void;
}

export interface AskTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

/** How long a running act may stay silent before Cancel is offered again. */
export const ACT_TIMEOUT_MS = 8000;
export const CONFIRM_CHOICE = 'confirm';

function abortError(): Error {
  const e = new Error('aborted');
  e.name = 'AbortError';
  return e;
}

/**
 * The one host for questions. A question is served at once when nothing is
 * open and nobody waits; otherwise it waits in the queue (a waiting question
 * whose signal fires is dropped and answers no). A held question that is
 * open but idle gives way to a new confirm question; while its act runs or
 * shows its error, later questions wait.
 */
export class AskHost {
  readonly store = new Store<AskView | null>(null);
  private current: Pending | null = null;
  private readonly queue: Pending[] = [];
  private nextId = 1;
  private actCtl: AbortController | null = null;
  private timer: unknown = null;

  constructor(private readonly timers: AskTimers = { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h as number) }) {}

  /** True when the confirm button was chosen; false otherwise (also when aborted). */
  confirm(q: ConfirmQuestion): Promise<boolean> {
    return this.enqueue('confirm', q.title, q.lede, [{ choice: CONFIRM_CHOICE, label: q.label, tone: q.tone ?? 'primary' }], q.signal).then(
      (a) => a === CONFIRM_CHOICE,
    );
  }

  /** The chosen choice, or null when dismissed. */
  choose<C extends string>(q: ChooseQuestion<C>): Promise<C | null> {
    return this.enqueue('choose', q.title, q.lede, q.options, q.signal) as Promise<C | null>;
  }

  /** True when the act ran and answered nothing; false when cancelled. */
  held(q: HeldQuestion): Promise<boolean> {
    return this.enqueue('held', q.title, q.lede, [{ choice: CONFIRM_CHOICE, label: q.label, tone: q.tone ?? 'primary' }], q.signal, q).then(
      (a) => a === CONFIRM_CHOICE,
    );
  }

  private enqueue(kind: AskView['kind'], title: string, lede: string | undefined, choices: AskChoice[], signal?: AbortSignal, held?: HeldQuestion): Promise<string | null> {
    if (signal?.aborted) return Promise.resolve(null);
    return new Promise((resolve) => {
      const p: Pending = {
        view: { id: this.nextId++, kind, title, lede, choices, running: null, error: null, timedOut: false },
        resolve,
        signal,
        held,
      };
      if (signal) {
        p.onAbort = () => this.abortPending(p);
        signal.addEventListener('abort', p.onAbort, { once: true });
      }
      if (kind === 'confirm' && this.current?.held && !this.busy()) this.finish(null);
      if (!this.current && this.queue.length === 0) this.serve(p);
      else this.queue.push(p);
    });
  }

  private busy(): boolean {
    const v = this.current?.view;
    return !!v && (v.running !== null || v.error !== null);
  }

  private serve(p: Pending): void {
    this.current = p;
    this.store.set({ ...p.view });
  }

  private abortPending(p: Pending): void {
    const i = this.queue.indexOf(p);
    if (i >= 0) {
      this.queue.splice(i, 1);
      p.resolve(null);
    } else if (this.current === p) {
      this.actCtl?.abort();
      this.finish(null);
    }
  }

  private update(patch: Partial<AskView>): void {
    if (!this.current) return;
    this.current.view = { ...this.current.view, ...patch };
    this.store.set({ ...this.current.view });
  }

  private clearTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  /** Closes the open question with an answer and serves the next one. */
  private finish(answer: string | null): void {
    const p = this.current;
    if (!p) return;
    this.clearTimer();
    this.actCtl = null;
    if (p.onAbort) p.signal?.removeEventListener('abort', p.onAbort);
    this.current = null;
    p.resolve(answer);
    const next = this.queue.shift();
    if (next) this.serve(next);
    else this.store.set(null);
  }

  /** The user chose a choice (or Cancel with null). */
  answer(choice: string | null): void {
    const p = this.current;
    if (!p) return;
    if (choice === null) {
      this.cancel();
      return;
    }
    if (p.view.running !== null) return;
    if (!p.held) {
      this.finish(choice);
      return;
    }
    void this.runAct(p, choice);
  }

  private async runAct(p: Pending, choice: string): Promise<void> {
    const ctl = new AbortController();
    this.actCtl = ctl;
    this.update({ running: choice, error: null, timedOut: false });
    this.timer = this.timers.setTimeout(() => {
      if (this.current === p && p.view.running !== null) this.update({ timedOut: true });
    }, ACT_TIMEOUT_MS);
    let result: string | null | void;
    try {
      result = await p.held!.act(ctl.signal);
    } catch (err) {
      result = err instanceof Error ? (err.name === 'AbortError' ? null : err.message) : String(err);
      if (ctl.signal.aborted) return;
    }
    if (this.current !== p || ctl.signal.aborted) return;
    this.clearTimer();
    if (result === null || result === undefined || result === '') this.finish(choice);
    else this.update({ running: null, error: String(result), timedOut: false });
  }

  /** Cancel: refused while an act runs, unless it timed out (then the act is aborted). */
  cancel(): void {
    const p = this.current;
    if (!p) return;
    if (p.view.running !== null) {
      if (!p.view.timedOut) return;
      this.actCtl?.abort(abortError());
    }
    this.finish(null);
  }

  /** A click on the veil cancels unless a choice runs. */
  veilClick(): void {
    if (this.current?.view.running === null) this.cancel();
  }

  /** Leaving the page aborts a running act. */
  /**
   * The page the questions were asked on is gone (the user went elsewhere):
   * every waiting question and the open one answer no, so that no dialog
   * and no veil stay over the next page. An act that runs keeps its dialog
   * until it ends.
   */
  leftPage(): void {
    for (const p of this.queue.splice(0)) {
      if (p.onAbort) p.signal?.removeEventListener('abort', p.onAbort);
      p.resolve(null);
    }
    if (this.current && this.current.view.running === null) this.finish(null);
  }

  pageHidden(): void {
    if (!this.actCtl) return;
    this.actCtl.abort(abortError());
    this.actCtl = null;
    this.clearTimer();
    this.update({ running: null, timedOut: false });
  }
}

export const askHost = new AskHost();
export const confirmAsk = (q: ConfirmQuestion) => askHost.confirm(q);
export const chooseAsk = <C extends string>(q: ChooseQuestion<C>) => askHost.choose(q);
export const heldAsk = (q: HeldQuestion) => askHost.held(q);
