// Asks for a capture stream and waits for the user's answer without giving up while the
// system's permission prompt is still showing.

import { CaptureError, CaptureStopped, captureErrorOf } from './errors';

export type PermissionStateOrUnknown = 'granted' | 'denied' | 'prompt' | 'unknown';

export interface AskOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
  onAsking?: (asking: boolean) => void;
  /** The permission state of the kind; a failing query counts as "unknown". */
  query: () => Promise<PermissionStateOrUnknown>;
}

async function stateOf(query: AskOptions['query']): Promise<PermissionStateOrUnknown> {
  try {
    return await query();
  } catch {
    // A browser that cannot say how the permission stands: unknown.
    return 'unknown';
  }
}

export async function askPermission<T>(
  kind: string,
  request: () => Promise<T>,
  late: (value: T) => void,
  options: AskOptions,
): Promise<T> {
  const { timeoutMs = 10_000, signal, onAsking, query } = options;
  if (signal?.aborted) throw new CaptureStopped(kind);
  const first = await stateOf(query);
  if (signal?.aborted) throw new CaptureStopped(kind);
  if (first === 'prompt') onAsking?.(true);

  return new Promise<T>((resolve, reject) => {
    let done = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const finish = (settle: () => void) => {
      if (done) return;
      done = true;
      if (timer !== null) clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      onAsking?.(false);
      settle();
    };
    const onAbort = () => finish(() => reject(new CaptureStopped(kind)));
    const arm = () => {
      timer = setTimeout(async () => {
        timer = null;
        const state = await stateOf(query);
        if (done) return;
        if (state === 'prompt') {
          onAsking?.(true);
          arm();
          return;
        }
        finish(() => reject(new CaptureError(kind, 'no-answer', `no answer after ${timeoutMs} ms`)));
      }, timeoutMs);
    };
    signal?.addEventListener('abort', onAbort);
    arm();
    request().then(
      (value) => {
        if (done) late(value);
        else finish(() => resolve(value));
      },
      (error: unknown) => finish(() => reject(captureErrorOf(kind, error))),
    );
  });
}
