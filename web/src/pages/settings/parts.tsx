// The settings' parts the frame mounts: the pairing card, the account link, the update
// banner and the plugin offer, and what improving a transcript can do here.

import type { AppController } from '../../session/controller/app';
import { useApp } from '../../app/context';
import { confirmAsk } from '../../kit/ask';
import { useStore } from '../../kit/use-store';
import { deploymentStore } from '../../platform/deployment';
import { AccountLinkView, PairingCard } from './pairing/PairingViews';
import { settingsServices } from './services';
import type { ImproveStep } from '../../session/refine/plan';
import { improvable, type Improvable } from './offer';
import { PluginOfferCard } from './PluginOffer';
import { UpdateBannerView } from './UpdateBanner';

function usePairingOpen() {
  const { bridge } = useApp();
  return bridge.inDesktopShell ? (url: string) => void bridge.openUrl(url) : undefined;
}

export function PairingCardPart() {
  const { bridge } = useApp();
  return <PairingCard store={settingsServices(bridge).pairing} openUrl={usePairingOpen()} />;
}

export function AccountLinkPart({ onSettings, onHome }: { onSettings(): void; onHome: boolean }) {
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

export function UpdateBannerPart({ controller }: { controller: AppController }) {
  const { bridge } = useApp();
  return <UpdateBannerView controller={controller} updates={settingsServices(bridge).updates} />;
}

export function PluginOfferPart({ onOpenSettings }: { onOpenSettings?: () => void }) {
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
