import { useEffect, useId, useRef, useState, useSyncExternalStore } from 'react';
import { LanguagePicker } from '../../../i18n/LanguagePicker';
import { choose } from '../../../i18n/runtime';
import { translate } from '../../../i18n/translate';
import { SettingsGroup } from '../../../kit/Settings';
import { useStore } from '../../../kit/use-store';
import { MAX_OWNER_NAME } from '../../../stores/owner';
import { errorText, useSavedMark, useSettings } from '../env';
import { licenceEntries } from '../licences';
import { PairingGroup } from '../pairing/PairingViews';
import { VersionGroup } from '../VersionGroup';

/** The owner's name: saved on leaving the field or on Enter when it differs from the stored one (or from the one on its way). */
function NameGroup() {
  const { owner, pairing } = useSettings();
  const stored = useSyncExternalStore(owner.subscribe, owner.storedName, owner.storedName);
  const account = useStore(pairing).account;
  const [value, setValue] = useState(stored);
  const [error, setError] = useState<string | null>(null);
  const [saved, markSaved] = useSavedMark();
  const id = useId();
  const input = useRef<HTMLInputElement>(null);
  /** The name last handed to the program, until its answer comes. */
  const asked = useRef<string | null>(null);
  const editing = () => typeof document !== 'undefined' && document.activeElement === input.current;
  // A name stored meanwhile shows here, unless the field is being edited.
  useEffect(() => {
    if (!editing()) setValue(stored);
  }, [stored]);
  const commit = async () => {
    if (value === (asked.current ?? stored)) return;
    asked.current = value;
    setError(null);
    try {
      await owner.setName(value);
      markSaved();
      if (!editing()) setValue(owner.storedName());
    } catch (err) {
      setError(errorText(err));
    } finally {
      if (asked.current === value) asked.current = null;
    }
  };
  return (
    <SettingsGroup title={translate('ossler.settings.nameTitle')} saved={saved}>
      <div className="kit-settings-row field">
        {/* The group's heading names the field; the label is for screen readers. */}
        <label className="kit-visually-hidden" htmlFor={id}>
          {translate('ossler.settings.nameLabel')}
        </label>
        <input
          ref={input}
          id={id}
          data-testid="owner-name"
          maxLength={MAX_OWNER_NAME}
          value={value}
          placeholder={account?.name ?? ''}
          onChange={(e) => setValue(e.target.value)}
          onBlur={() => void commit()}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void commit();
          }}
        />
        <div className="kit-settings-hint">{translate('ossler.settings.nameHint')}</div>
        {error && (
          <p className="app-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </SettingsGroup>
  );
}

function LanguageGroup() {
  const { bridge, pairing } = useSettings();
  const [error, setError] = useState<string | null>(null);
  // The language the program keeps is the one every start takes: it is stored first, and only
  // a stored choice is applied (one applied without would go back at the reload).
  const pick = async (l: string) => {
    setError(null);
    try {
      await bridge.uiLocaleSet(l);
    } catch (err) {
      setError(errorText(err));
      return;
    }
    await choose(l, undefined, {
      tellAccount: (locale) => {
        const token = pairing.token();
        if (token) void pairing.tellLocale(locale, token);
      },
    });
  };
  return (
    <SettingsGroup title={translate('shell.language')}>
      <div className="kit-settings-row">
        <LanguagePicker hideLabel onPick={(l) => void pick(l)} />
        {error && (
          <p className="app-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </SettingsGroup>
  );
}

/** The downloadable models and where each one's licence is published; links open in the default browser. */
function LicencesGroup() {
  const { bridge, plugins, speechModel } = useSettings();
  const entries = licenceEntries(useStore(speechModel).status, useStore(plugins).data);
  if (entries.length === 0) return null;
  return (
    <SettingsGroup title={translate('ossler.licences.title')}>
      <p className="kit-settings-hint">{translate('ossler.licences.lede')}</p>
      <ul className="settings-list" data-testid="licences">
        {entries.map((e) => (
          <li key={e.id} className="kit-settings-row">
            <span>{e.name}</span>
            <a
              href={e.source}
              target="_blank"
              rel="noopener noreferrer"
              onClick={(ev) => {
                if (!bridge.inDesktopShell) return;
                ev.preventDefault();
                void bridge.openUrl(e.source);
              }}
            >
              {translate('ossler.licences.source')}
            </a>
          </li>
        ))}
      </ul>
    </SettingsGroup>
  );
}

export function AccountPane() {
  const env = useSettings();
  return (
    <div className="settings-groups">
      <PairingGroup store={env.pairing} confirm={env.confirm} openUrl={env.bridge.inDesktopShell ? (u) => void env.bridge.openUrl(u) : undefined} />
      <NameGroup />
      <LanguageGroup />
      <VersionGroup updates={env.updates} gate={env.controller.restartGate} />
      <LicencesGroup />
    </div>
  );
}
