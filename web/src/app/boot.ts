// What runs before the interface renders: the stored interface language, the
// page title, the launch overrides and the page's own values; the bridge record starts then.
import { logged } from '../platform/log';
import { normalise, type Locale } from '../i18n/locales';
import { apply } from '../i18n/runtime';
import { translate } from '../i18n/translate';
import type { PlatformBridge } from '../platform/bridge';
import { deploymentStore } from '../platform/deployment';
import { launchOverrides } from '../platform/launch';
import { pageStorage } from '../platform/page-storage';
import { themeStore } from '../theme/store';

export const RELOAD_GUARD = 'tavelle-locale-reload';

export interface LocaleEnv {
  /** The page's language as the start-up script set it. */
  pageLang: string | null;
  guard: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  apply(locale: Locale): void;
  reload(): void;
}

/**
 * Brings the page to the stored interface language. Nothing stored keeps the
 * page's language and stores it, so that the back end's texts come in the
 * page's language too; an invalid stored value is replaced by the page's; a
 * value that normalises differently is written back. A language other than
 * the page's is applied and the page reloads once (the guard in session
 * storage stops a second reload for the same language). Answers whether the
 * page reloads.
 */
export async function bootstrapLocale(bridge: Pick<PlatformBridge, 'uiLocaleGet' | 'uiLocaleSet'>, env: LocaleEnv): Promise<boolean> {
  let read = true;
  // The bridge logs a failed read; the page language is used and not stored over the unread one.
  const stored = await bridge.uiLocaleGet().catch(() => {
    read = false;
    return null;
  });
  const page = normalise(env.pageLang);
  if (stored === null) {
    if (read && page) await bridge.uiLocaleSet(page).catch(logged('storing the interface language'));
    return false;
  }
  const locale = normalise(stored) ?? page;
  if (!locale) return false;
  if (locale !== stored) await bridge.uiLocaleSet(locale).catch(logged('storing the interface language'));
  const guard = (f: () => unknown) => {
    try {
      return f();
    } catch {
      // Storage the page may not use: no reload guard, the language is still applied.
      return null;
    }
  };
  if (locale === page) {
    guard(() => env.guard?.removeItem(RELOAD_GUARD));
    return false;
  }
  env.apply(locale);
  if (guard(() => env.guard?.getItem(RELOAD_GUARD)) === locale) return false;
  guard(() => env.guard?.setItem(RELOAD_GUARD, locale));
  env.reload();
  return true;
}

function sessionStore(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    // Storage the page may not use: no reload guard.
    return null;
  }
}

/** The start sequence; answers false when the page reloads instead of rendering. */
export async function boot(bridge: PlatformBridge, pushBridge?: (opts: { start: boolean }) => Promise<void>): Promise<boolean> {
  void deploymentStore.refresh(bridge);
  const reloads = await bootstrapLocale(bridge, {
    pageLang: document.documentElement.getAttribute('lang'),
    guard: sessionStore(),
    apply: (l) => apply(l),
    reload: () => window.location.reload(),
  });
  if (reloads) return false;
  document.title = translate('ossler.page.title');
  await Promise.all([launchOverrides.load(bridge), pageStorage.load(bridge)]);
  // The stored theme, read now that the page's values are there.
  themeStore();
  // In a browser too: the page reads back the pairing the back end keeps. The keychain behind it
  // can wait for the person (a locked keyring), so the page renders meanwhile; the pairing
  // store takes the stored pairing in whenever it comes and its views follow.
  if (pushBridge) void pushBridge({ start: true }).catch(logged('handing the pairing to the back end at start'));
  return true;
}
