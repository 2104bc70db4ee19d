import { useSyncExternalStore } from 'react';

/** Anything with a snapshot getter and a subscription, as the stores here are. */
export interface Readable<T> {
  get(): T;
  subscribe(listener: () => void): () => void;
}

export function useStore<T>(store: Readable<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
