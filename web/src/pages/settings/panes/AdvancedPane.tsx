import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { heldAsk } from '../../../kit/ask';
import { SettingsGroup } from '../../../kit/Settings';
import { useStore } from '../../../kit/use-store';
import { translate } from '../../../i18n/translate';
import { BUILT_IN } from '../../../platform/build-settings';
import { pageAccountOrigin } from '../../../platform/deployment';
import { addressReading } from '../../../platform/local-addresses';
import type { LocalAddressKey } from '../../../platform/types';
import { errorText, useSavedMark, useSettings } from '../env';
import { confirmUnpair } from '../pairing/store';
import { FixedValue } from './FixedValue';

interface AddressFieldProps {
  address: LocalAddressKey;
  label: string;
  placeholder: string;
  hint?: string;
  /** Store on every change that reads as an address (else on leaving the field or on Enter). */
  eager?: boolean;
  testId?: string;
}

/**
 * A field over an address the user sets, which the program keeps (for the
 * window and the browser view alike); a launch-fixed value shows read-only.
 * A refusal shows the program's reason below the field.
 */
function AddressField({ address, label, placeholder, hint, eager, testId }: AddressFieldProps) {
  const { addresses, launch } = useSettings();
  const stored = useStore(addresses)[address] ?? '';
  const [value, setValue] = useState(stored);
  const [error, setError] = useState<string | null>(null);
  const [saved, markSaved] = useSavedMark();
  const input = useRef<HTMLInputElement>(null);
  const id = useId();
  const fixed = launch.fixed(address);
  const editing = () => typeof document !== 'undefined' && document.activeElement === input.current;
  // A value changed in the other view shows here, unless the field is being edited.
  useEffect(() => {
    if (!editing()) setValue(stored);
  }, [stored]);
  const store = async (v: string, quietly = false) => {
    // Against what the writes already asked for leave, not the copy read before them.
    if (v.trim() === addresses.intended(address)) {
      if (!quietly) setError(null);
      return;
    }
    try {
      await addresses.set(address, v);
      setError(null);
      markSaved();
      if (!editing()) setValue(addresses.read(address));
    } catch (err) {
      if (!quietly) setError(errorText(err));
    }
  };
  return (
    <SettingsGroup title={label} saved={saved}>
      {fixed ? (
        <FixedValue value={fixed.value} variable={fixed.variable} />
      ) : (
        <div className="kit-settings-row field">
          {/* The group's title names the field; the input carries it for assistive technology. */}
          <input
            ref={input}
            id={id}
            aria-label={label}
            aria-invalid={error ? true : undefined}
            data-testid={testId}
            value={value}
            placeholder={placeholder}
            onChange={(e) => {
              const v = e.target.value;
              setValue(v);
              // While typing, only what already reads as an address (or nothing) is stored.
              if (eager && (!v.trim() || addressReading(address, v))) void store(v, true);
            }}
            onBlur={() => void store(value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void store(value);
            }}
          />
          {hint && <div className="kit-settings-hint">{hint}</div>}
          {error && (
            <p className="app-error" role="alert" data-testid={testId ? `${testId}-error` : undefined}>
              {error}
            </p>
          )}
        </div>
      )}
    </SettingsGroup>
  );
}

/** The approved meeting services, each with Remove. */
function TrustGroup() {
  const { bridge } = useSettings();
  const [list, setList] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = useCallback(async () => {
    try {
      const l = await bridge.serviceTrustList();
      setList(Array.isArray(l) ? l.filter((o): o is string => typeof o === 'string') : []);
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  }, [bridge]);
  useEffect(() => void read(), [read]);
  const remove = (origin: string) =>
    void heldAsk({
      title: translate('ossler.trust.removeTitle', { origin }),
      lede: translate('ossler.trust.removeLede'),
      label: translate('ossler.trust.remove'),
      tone: 'danger',
      act: async () => {
        try {
          await bridge.serviceTrustForget(origin);
        } catch (err) {
          return errorText(err);
        }
        await read();
        return null;
      },
    });
  if (!list?.length && !error) return null;
  return (
    <SettingsGroup title={translate('ossler.trust.title')}>
      {error && (
        <p className="app-error" role="alert" data-testid="trust-error">
          {error}
        </p>
      )}
      {list && list.length > 0 && (
        <ul className="settings-list" data-testid="trust-list">
          {list.map((o) => (
            <li key={o} className="kit-settings-row">
              <span>{o}</span>
              <button type="button" className="kit-button quiet" onClick={() => remove(o)}>
                {translate('ossler.trust.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </SettingsGroup>
  );
}

type Seen = { state: 'none' | 'locked' | 'ready'; declined: boolean } | null;

function IdentityGroup() {
  const { pairing, confirm, identity } = useSettings();
  const s = useStore(pairing);
  const [, redraw] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [seen, setSeen] = useState<Seen>(null);
  const [asking, setAsking] = useState(false);
  // Opening the pane only looks: the keyring is asked (and may put its question) only when
  // the person asks for the identity. A back end that cannot look is asked as before.
  const look = useCallback(() => {
    if (!identity) return;
    setError(null);
    identity.peek().then(
      (r) => {
        if (r) setSeen(r);
        else void identity.identity().then(() => setSeen({ state: 'ready', declined: false }), (err: unknown) => setError(errorText(err)));
      },
      (err: unknown) => setError(errorText(err)),
    );
  }, [identity]);
  /** The person asks for the identity: made or unlocked now, the keyring may ask first. */
  const load = useCallback(() => {
    if (!identity) return;
    setError(null);
    setAsking(true);
    identity.identity().then(
      () => {
        setAsking(false);
        setSeen({ state: 'ready', declined: false });
      },
      (err: unknown) => {
        setAsking(false);
        setError(errorText(err));
        void identity.peek().then((r) => r && setSeen(r), () => undefined);
      },
    );
  }, [identity]);
  useEffect(() => {
    if (!identity) return;
    const off = identity.subscribe(() => redraw((n) => n + 1));
    look();
    return off;
  }, [identity, look]);
  const forget = async () => {
    if (!identity) return;
    const yes = await confirm({
      title: translate('ossler.attachSettings.forgetTitle'),
      lede: translate('ossler.attachSettings.forgetLede'),
      label: translate('ossler.attachSettings.forget'),
      tone: 'danger',
    });
    if (!yes) return;
    try {
      await identity.forget();
      await identity.identity();
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  };
  if (!identity && !s.paired) return null;
  const shown = identity?.publicIdentity() ?? null;
  const state = shown !== null ? 'ready' : seen?.state ?? null;
  const word =
    shown ??
    translate(
      asking ? 'ossler.attachSettings.creating' : state === 'none' ? 'ossler.attachSettings.none' : state === 'locked' ? 'ossler.attachSettings.locked' : error ? 'ossler.attachSettings.unavailable' : 'ossler.attachSettings.creating',
    );
  const offer = !shown && !asking && (state === 'none' || state === 'locked');
  return (
    <SettingsGroup title={translate('ossler.advanced.identityTitle')}>
      {identity && (
        <div className="kit-settings-row" data-testid="agent-identity">
          <span>{translate('ossler.attachSettings.public')}</span> <code>{word}</code>
        </div>
      )}
      {offer && (
        <div data-testid="identity-offer">
          <p className="kit-settings-hint">{translate(state === 'none' ? 'ossler.attachSettings.noneHint' : 'ossler.attachSettings.lockedHint')}</p>
          {seen?.declined && <p className="kit-settings-hint">{translate('ossler.attachSettings.declined')}</p>}
          <button type="button" className="kit-button" data-testid="identity-ask" onClick={load}>
            {translate(state === 'none' ? 'ossler.attachSettings.make' : 'ossler.attachSettings.show')}
          </button>
        </div>
      )}
      {error && (
        <div data-testid="identity-error">
          <p className="app-error" role="alert">
            {translate('ossler.keychain.identityFailed', { reason: error })}
          </p>
          {!offer && (
            <button type="button" className="kit-button" onClick={load}>
              {translate('ossler.keychain.retry')}
            </button>
          )}
        </div>
      )}
      <div className="kit-settings-row">
        {s.paired && (
          <button type="button" className="kit-button danger" onClick={() => void confirmUnpair(pairing, (q) => confirm(q))}>
            {translate('ossler.pairingUi.unpair')}
          </button>
        )}
        {/* Only an identity that could be read can be forgotten: without the keyring both fail. */}
        {identity && shown !== null && (
          <button type="button" className="kit-button danger" data-testid="forget-identity" onClick={() => void forget()}>
            {translate('ossler.attachSettings.forget')}
          </button>
        )}
      </div>
    </SettingsGroup>
  );
}

export function AdvancedPane() {
  const { launch, deployment } = useSettings();
  const addresses = useStore(deployment.store);
  const dataDir = launch.fixedField('dataDir');
  const pageOrigin = pageAccountOrigin(typeof location !== 'undefined' ? location.href : '', BUILT_IN.accountPages);
  return (
    <div className="settings-groups">
      <AddressField address="authUrl" testId="auth-url" label={translate('ossler.advanced.signIn')} placeholder={pageOrigin} />
      <AddressField
        address="serviceUrl"
        testId="service-url"
        label={translate('ossler.advanced.service')}
        placeholder={addresses.addresses.service}
        hint={translate('ossler.advanced.serviceHint', { path: '/.well-known/tavelle.json', port: 4500 })}
        eager
      />
      <TrustGroup />
      <AddressField address="syncUrl" testId="sync-url" label={translate('ossler.advanced.sync')} placeholder={BUILT_IN.sync} />
      <AddressField address="shareBase" testId="share-base" label={translate('ossler.advanced.shareBase')} placeholder={addresses.addresses.app} />
      {dataDir && (
        <SettingsGroup title={translate('ossler.advanced.dataDir')}>
          <FixedValue value={dataDir.value} variable={dataDir.variable} />
        </SettingsGroup>
      )}
      <IdentityGroup />
    </div>
  );
}
