import { defaultDeps, makeCore, type BridgeCore, type BridgeDeps } from './core';
import type { BridgeMode } from './mode';
import { agentOps } from './ops-agents';
import { appOps } from './ops-app';
import { engineOps } from './ops-engine';
import { sessionOps } from './ops-session';
import { summaryOps } from './ops-summary';
import { VaultClient } from './vault';

/**
 * The one door from the interface to the back end. Every back-end command has
 * one operation here; in the desktop window it is a shell command, elsewhere
 * an HTTP request under /api/ (see mode.ts).
 */
export type PlatformBridge = ReturnType<typeof engineOps> &
  ReturnType<typeof appOps> &
  ReturnType<typeof sessionOps> &
  ReturnType<typeof summaryOps> &
  ReturnType<typeof agentOps> & {
    readonly mode: BridgeMode;
    /** True inside the desktop window (desktop or hosted mode). */
    readonly inDesktopShell: boolean;
    readonly vault: VaultClient;
  };

export function createPlatformBridge(deps: Partial<BridgeDeps> = {}): PlatformBridge {
  const core: BridgeCore = makeCore({ ...defaultDeps(deps.win ?? window), ...deps });
  return {
    ...engineOps(core),
    ...appOps(core),
    ...sessionOps(core),
    ...summaryOps(core),
    ...agentOps(core),
    mode: core.mode,
    inDesktopShell: core.inDesktopShell,
    vault: new VaultClient(core),
  };
}

let instance: PlatformBridge | null = null;

/** The page's bridge, made on first use. */
export function platform(): PlatformBridge {
  if (!instance) instance = createPlatformBridge();
  return instance;
}

/** Replaces the page's bridge (tests and the browser checks' fakes). */
export function setPlatform(bridge: PlatformBridge | null): void {
  instance = bridge;
}
