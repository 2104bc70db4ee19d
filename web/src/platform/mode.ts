import { injectedHandler, isShellOrigin } from './shell';

/**
 * Where the interface runs:
 * - desktop: inside the desktop window on the shell's own origin; commands go to the shell;
 * - hosted: the shell's handler is present but the page came from another origin;
 *   commands go over HTTP under /api/ and the two shell events are polled;
 * - browser: an ordinary browser against the browser view; HTTP under /api/.
 */
export type BridgeMode = 'desktop' | 'hosted' | 'browser';

export function detectMode(win: Window = window): BridgeMode {
  if (!injectedHandler(win)) return 'browser';
  return isShellOrigin(win.location) ? 'desktop' : 'hosted';
}

/** True inside the desktop window, on its own origin or a foreign one. */
export function inDesktopShellFor(mode: BridgeMode): boolean {
  return mode !== 'browser';
}
