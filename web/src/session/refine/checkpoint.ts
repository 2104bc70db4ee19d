// Before the page quits or restarts: finished parts of improve-transcript runs are saved so
// that a later run does not do them again.

import { loggedAs } from '../../platform/log';
import type { ConfirmQuestion } from '../../kit/ask';
import { translate } from '../texts';

export interface CheckpointPipeline {
  saveAndCancelAll(): Promise<boolean>;
  discardUnsaved(): void;
}

export interface CheckpointOptions {
  /** How long saving may take before the waiting question shows. */
  waitMs?: number;
  wait?(ms: number): Promise<void>;
}

const KEYS = {
  quit: { lede: 'ossler.refine.checkpointQuitLede', failed: 'ossler.refine.checkpointFailedQuitLede', go: 'ossler.refine.checkpointQuit' },
  restart: { lede: 'ossler.refine.checkpointRestartLede', failed: 'ossler.refine.checkpointFailedRestartLede', go: 'ossler.refine.checkpointRestart' },
} as const;

/**
 * Saves and cancels the pipeline's work; answers true when the quit or restart may go on
 * (what could not be saved is then given up) and false when the user chose to stay.
 */
export async function checkpointPipeline(
  pipeline: CheckpointPipeline,
  confirm: (q: ConfirmQuestion) => Promise<boolean>,
  kind: 'quit' | 'restart',
  options: CheckpointOptions = {},
): Promise<boolean> {
  const keys = KEYS[kind];
  const wait = options.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const saving = pipeline.saveAndCancelAll().catch(loggedAs('saving the improve-transcript work before closing', false));
  const early = await Promise.race([saving.then((ok) => ({ ok })), wait(options.waitMs ?? 5000).then(() => null)]);
  let ok: boolean;
  if (early) ok = early.ok;
  else {
    const closer = new AbortController();
    const question = confirm({
      title: translate('ossler.refine.checkpointTitle'),
      lede: translate(keys.lede),
      label: translate(keys.go),
      tone: 'danger',
      signal: closer.signal,
    });
    const first = await Promise.race([saving.then((done) => ({ done })), question.then((go) => ({ go }))]);
    if ('go' in first) {
      if (!first.go) return false;
      pipeline.discardUnsaved();
      return true;
    }
    closer.abort();
    ok = first.done;
  }
  if (!ok) {
    const go = await confirm({
      title: translate('ossler.refine.checkpointFailedTitle'),
      lede: translate(keys.failed),
      label: translate(keys.go),
      tone: 'danger',
    });
    if (!go) return false;
  }
  pipeline.discardUnsaved();
  return true;
}
