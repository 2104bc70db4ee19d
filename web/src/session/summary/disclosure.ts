// Notices that section text is about to leave the computer. Nothing is sent before the
// notice view reported that it drew the notice.

export interface SummaryPlan {
  recipients: string[];
  revision: string;
}

export const NO_PLAN: SummaryPlan = { recipients: [], revision: '' };

export interface Notice {
  key: number;
  session: string | null;
  recipients: string[];
  cancel?: () => void;
}

export interface Disclosure {
  /** True once the notice was drawn; false when it was closed first. */
  shown: Promise<boolean>;
  close(): void;
}

export type Disclose = (session: string | null, plan: SummaryPlan, options?: { cancel?: () => void }) => Disclosure;

interface Open {
  notice: Notice;
  settle(shown: boolean): void;
}

/** One per page: the open notices and the promises waiting for them to be drawn. */
export class DisclosureQueue {
  private next = 1;
  private readonly open = new Map<number, Open>();

  constructor(private readonly onChange: () => void = () => undefined) {}

  readonly disclose: Disclose = (session, plan, options = {}) => {
    if (plan.recipients.length === 0) return { shown: Promise.resolve(true), close: () => undefined };
    const notice: Notice = { key: this.next++, session, recipients: [...plan.recipients] };
    if (options.cancel) notice.cancel = options.cancel;
    let settle: (shown: boolean) => void = () => undefined;
    const shown = new Promise<boolean>((resolve) => {
      let done = false;
      settle = (v) => {
        if (!done) {
          done = true;
          resolve(v);
        }
      };
    });
    this.open.set(notice.key, { notice, settle });
    this.onChange();
    return {
      shown,
      close: () => {
        const o = this.open.get(notice.key);
        if (!o) return;
        this.open.delete(notice.key);
        o.settle(false);
        this.onChange();
      },
    };
  };

  list(): Notice[] {
    return [...this.open.values()].map((o) => o.notice);
  }

  /** The notice view drew these notices. */
  rendered(keys: readonly number[]): void {
    for (const k of keys) this.open.get(k)?.settle(true);
  }
}

/**
 * Shows the notice for the plan's recipients and, once it was drawn, calls the sender with
 * the plan revision; null when the notice was closed first. The notice closes afterwards.
 */
export async function discloseAndSend<T>(
  disclose: Disclose,
  session: string | null,
  plan: SummaryPlan,
  send: (revision: string) => Promise<T>,
  options: { cancel?: () => void } = {},
): Promise<{ answer: T } | null> {
  const notice = disclose(session, plan, options);
  try {
    if (!(await notice.shown)) return null;
    return { answer: await send(plan.revision) };
  } finally {
    notice.close();
  }
}
