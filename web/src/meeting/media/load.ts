import type { ListenMedia } from './types';

/** Loads the listen-only media module (its own chunk, fetched only when an attach starts). */
export async function loadListenMedia(): Promise<ListenMedia> {
  const m = await import('./listen');
  return m.createListenMedia();
}
