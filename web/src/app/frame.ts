// The window frame inside the desktop shell on Apple systems: the page draws
// under an overlaid title bar, except in full screen.
import type { PlatformBridge } from '../platform/bridge';

export const SETTLE_MS = 400;

/** Marks the root and follows the full-screen state; the result stops it. */
export function followWindowFrame(root: HTMLElement, bridge: Pick<PlatformBridge, 'isFullscreen' | 'onWindowResize'>): () => void {
  root.setAttribute('data-frame', 'overlay');
  let asked = 0;
  let settle: ReturnType<typeof setTimeout> | null = null;
  const ask = () => {
    const n = ++asked;
    void bridge.isFullscreen().then((full) => {
      if (n !== asked) return;
      if (full) root.setAttribute('data-fullscreen', '');
      else root.removeAttribute('data-fullscreen');
    });
  };
  ask();
  const off = bridge.onWindowResize(() => {
    ask();
    if (settle) clearTimeout(settle);
    settle = setTimeout(ask, SETTLE_MS);
  });
  return () => {
    off();
    if (settle) clearTimeout(settle);
    asked++;
  };
}
