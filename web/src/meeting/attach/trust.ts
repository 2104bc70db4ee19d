// The question before a meeting service receives anything of the account: a service
// whose origin is not approved yet is asked about, one question per origin at a time.

import { translate } from '../../i18n/translate';
import type { ConfirmQuestion } from '../../kit/ask';

export interface TrustDeps {
  serviceTrust(service: string): Promise<{ origin: string; trusted: boolean }>;
  approve(service: string): Promise<unknown>;
  /** Brings the window forward; failures are ignored. */
  inView(): Promise<unknown>;
  confirm(q: ConfirmQuestion): Promise<boolean>;
}

export class TrustDeclined extends Error {}

export class TrustGate {
  private readonly asking = new Map<string, Promise<void>>();

  constructor(private readonly d: TrustDeps) {}

  /** Resolves when the service may be used; rejects with the shown text when it may not. */
  async check(service: string): Promise<void> {
    const first = await this.d.serviceTrust(service);
    if (first.trusted) return;
    const running = this.asking.get(first.origin);
    if (running) return running;
    const ask = this.ask(service).finally(() => this.asking.delete(first.origin));
    this.asking.set(first.origin, ask);
    return ask;
  }

  private async ask(service: string): Promise<void> {
    const again = await this.d.serviceTrust(service);
    if (again.trusted) return;
    // Bringing the window forward is a courtesy; the question is asked either way.
    await this.d.inView().catch(() => undefined);
    const yes = await this.d.confirm({
      title: translate('ossler.trust.ask', { origin: again.origin }),
      lede: translate('ossler.trust.lede'),
      label: translate('ossler.trust.connect'),
      tone: 'primary',
    });
    if (!yes) throw new TrustDeclined(translate('ossler.trust.declined', { origin: again.origin }));
    await this.d.approve(service);
  }
}
