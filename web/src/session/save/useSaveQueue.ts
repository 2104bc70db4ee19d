// The save state for views: whether anything is unsaved and which sessions failed.

import { useCallback, useRef, useSyncExternalStore } from 'react';
import type { SaveFailure, SaveQueue } from './queue';

export interface SaveState {
  unsaved: boolean;
  failures: SaveFailure[];
}

export function useSaveState(queue: SaveQueue): SaveState {
  const cache = useRef<{ version: number; state: SaveState } | null>(null);
  const subscribe = useCallback((fn: () => void) => queue.subscribe(fn), [queue]);
  const read = useCallback((): SaveState => {
    const hit = cache.current;
    if (hit && hit.version === queue.version) return hit.state;
    const state = { unsaved: queue.unsaved(), failures: queue.failures() };
    cache.current = { version: queue.version, state };
    return state;
  }, [queue]);
  return useSyncExternalStore(subscribe, read, read);
}
