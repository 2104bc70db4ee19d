// The settings page, pairing, plugins and updates as parts of the application root.

import type { AppController } from '../../app/controller';
import { useApp } from '../../app/context';
import type { AppParts } from '../../app/slots';
import { confirmAsk } from '../../kit/ask';
import { useStore } from '../../kit/use-store';
import { deploymentStore } from '../../platform/deployment';
import { platform } from '../../platform/bridge';
import { AccountLinkView, PairingCard } from './pairing/PairingViews';
import { settingsServices } from './services';
import { SettingsShell } from './SettingsShell';
import type { ImproveStep } from '../../session/refine/plan';
import { improvable, type Improvable } from './offer';
import { PluginOfferCard } from './PluginOffer';
import { UpdateBannerView } from './UpdateBanner';

function usePairingOpen() {
  const { bridge } = useApp();
  return bridge.inDesktopShell ? (url: string) => void bridge.openUrl(url) : undefined;
}

function PairingCardPart() {
  const { bridge } = useApp();
  return <PairingCard store={settingsServices(bridge).pairing} openUrl={usePairingOpen()} />;
}

function AccountLinkPart({ onSettings, onHome }: { onSettings(): void; onHome: boolean }) {
  const { bridge } = useApp();
  const { addresses } = useStore(deploymentStore.store);
  return (
    <AccountLinkView
      store={settingsServices(bridge).pairing}
      confirm={(q) => confirmAsk(q)}
      openUrl={usePairingOpen()}
      onSettings={onSettings}
      onHome={onHome}
      accountPages={addresses.app}
    />
  );
}

function UpdateBannerPart({ controller }: { controller: AppController }) {
  const { bridge } = useApp();
  return <UpdateBannerView controller={controller} updates={settingsServices(bridge).updates} />;
}

function PluginOfferPart({ onOpenSettings }: { onOpenSettings?: () => void }) {
  const { bridge, machine } = useApp();
  const m = useStore(machine);
  const s = settingsServices(bridge);
  const words = typeof m?.words === 'string' && m.words ? m.words : null;
  return <PluginOfferCard plugins={s.plugins} local={s.local} recommended={words} onOpenSettings={onOpenSettings} />;
}

/** Whether improving a transcript (or only some of its steps) can do anything here, from the plugin list (a hook). */
export function useImprovable(hostedSpeakers: boolean, steps?: readonly ImproveStep[]): Improvable {
  const { bridge } = useApp();
  return improvable(useStore(settingsServices(bridge).plugins).data, hostedSpeakers, steps);
}

export function settingsParts(): AppParts {
  return {
    updates: (bridge) => settingsServices(bridge).updates,
    pluginDownload: (bridge) => settingsServices(bridge).pluginChip,
    pushBridge: (opts) => settingsServices(platform()).pairing.pushBridgeConfig(opts),
    settingsShell: SettingsShell,
    pairingCard: PairingCardPart,
    accountLink: AccountLinkPart,
    updateBanner: UpdateBannerPart,
    pluginOffer: PluginOfferPart,
  };
}
