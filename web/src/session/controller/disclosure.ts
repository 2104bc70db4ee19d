// Notices that a section's text leaves the computer. A notice must have been drawn before
// anything is sent; closing it first cancels the send.

import type { TextNotice } from './types';

export interface Disclosure {
  /** True once the notice was drawn; false when it was closed first. */
  shown: Promise<boolean>;
  close: () => void;
}

interface Open {
  notice: TextNotice;
  resolve: (shown: boolean) => void;
}

export class DisclosureQueue {
  private open: Open[] = [];
  private counter = 0;

  constructor(private readonly changed: () => void = () => undefined) {}

  disclose(session: string | null, recipients: readonly string[], options: { cancel?: () => void } = {}): Disclosure {
    if (recipients.length === 0) return { shown: Promise.resolve(true), close: () => undefined };
    this.counter += 1;
    let resolve!: (shown: boolean) => void;
    const shown = new Promise<boolean>((r) => {
      resolve = r;
    });
    const close = () => {
      if (!this.open.includes(entry)) return;
      this.open = this.open.filter((o) => o !== entry);
      resolve(false);
      this.changed();
    };
    // Closing the notice in the view cancels what would send the text.
    const cancel = () => {
      options.cancel?.();
      close();
    };
    const notice: TextNotice = { key: String(this.counter), session, recipients: [...recipients], cancel };
    const entry: Open = { notice, resolve };
    this.open = [...this.open, entry];
    this.changed();
    return { shown, close };
  }

  list(): TextNotice[] {
    return this.open.map((o) => o.notice);
  }

  /** The notice view drew these notices. */
  rendered(keys: readonly string[]): void {
    for (const o of this.open) if (keys.includes(o.notice.key)) o.resolve(true);
  }
}

/** Discloses, waits until the notice was drawn, then sends; null when it was closed first. */
export async function discloseAndSend<T>(
  queue: DisclosureQueue,
  session: string | null,
  plan: { recipients: string[]; revision: string },
  send: (revision: string) => Promise<T>,
): Promise<{ answer: T } | null> {
  const d = queue.disclose(session, plan.recipients);
  try {
    if (!(await d.shown)) return null;
    return { answer: await send(plan.revision) };
  } finally {
    d.close();
  }
}
