import { useEffect, useId, useRef, useState } from 'react';
import { useStore } from '../../../kit/use-store';
import { SettingsGroup, SwitchRow } from '../../../kit/Settings';
import { afterTurns, inTurn } from '../../../kit/turns';
import { translate } from '../../../i18n/translate';
import type { ServicesConfig } from '../../../platform/types';
import { errorText, useSavedMark, useSettings } from '../env';
import { FixedValue } from './FixedValue';

/** Where sessions are saved: the field, "Move sessions" and "Use default". */
function FolderGroup() {
  const { controller, launch } = useSettings();
  const facts = useStore(controller.facts);
  const [value, setValue] = useState(facts.vaultDir);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [saved, markSaved] = useSavedMark();
  const id = useId();
  /** Whether the user typed in the field since it last took the folder or asked for a move. */
  const typed = useRef(false);
  // The folder read or moved to shows here, unless the user is typing another one meanwhile.
  useEffect(() => {
    if (!typed.current) setValue(facts.vaultDir);
  }, [facts.vaultDir]);
  const fixed = launch.fixedField('vaultDir');
  const move = async (dir: string) => {
    typed.current = false;
    setError(null);
    setBusy(true);
    try {
      const path = await controller.moveVault(dir);
      if (!typed.current) setValue(path);
      markSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingsGroup title={translate('ossler.sessionsPane.folderTitle')} saved={saved}>
      {fixed ? (
        <FixedValue value={fixed.value} variable={fixed.variable} />
      ) : (
        <div className="kit-settings-row field">
          <label className="kit-settings-label" htmlFor={id}>
            {translate('ossler.sessionsPane.folderLabel')}
          </label>
          <input
            id={id}
            data-testid="vault-dir"
            value={value}
            onChange={(e) => {
              typed.current = true;
              setValue(e.target.value);
            }}
          />
          <div className="app-actions">
            <button
              type="button"
              className="kit-button primary"
              data-testid="vault-move"
              disabled={busy || value.trim() === facts.vaultDir || !value.trim() || !!facts.folderBlock}
              onClick={() => void move(value.trim())}
            >
              {translate('ossler.sessionsPane.move')}
            </button>
            <button type="button" className="kit-button quiet" disabled={busy || !!facts.folderBlock} onClick={() => void move('')}>
              {translate('ossler.sessionsPane.useDefault')}
            </button>
          </div>
          {facts.folderBlock && <p className="kit-settings-hint">{facts.folderBlock}</p>}
        </div>
      )}
      {error && (
        <p className="app-error" role="alert">
          {error}
        </p>
      )}
    </SettingsGroup>
  );
}

export const OPENED_MS = 3000;

/**
 * Reads the services settings, merges one change and writes them back; a change made while
 * another is on its way is read and written after it, so neither is lost.
 */
export function writeServices(
  bridge: { servicesConfigGet(): Promise<ServicesConfig | null>; servicesConfigSet(cfg: ServicesConfig): Promise<void> },
  change: Partial<ServicesConfig>,
): Promise<ServicesConfig> {
  return inTurn(bridge, 'services_config_set', async () => {
    const current = await bridge.servicesConfigGet();
    // Without the stored values the merge would write defaults over the other settings.
    if (!current) throw new Error(translate('ossler.summaries.saveFailed'));
    const next = { ...current, ...change };
    await bridge.servicesConfigSet(next);
    return next;
  });
}

/** The services settings as the writes asked for before leave them (a pane opened again while one is written). */
export function storedServices(bridge: { servicesConfigGet(): Promise<ServicesConfig | null> }): Promise<ServicesConfig | null> {
  return afterTurns(bridge, 'services_config_set', () => bridge.servicesConfigGet());
}

/** Opening the sessions in a browser (desktop only). */
function BrowserGroup() {
  const { bridge } = useSettings();
  const [phase, setPhase] = useState<'idle' | 'opening' | 'opened'>('idle');
  const [error, setError] = useState<string | null>(null);
  const [serve, setServe] = useState<boolean | null>(null);
  const [serveError, setServeError] = useState<string | null>(null);
  const [port, setPort] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    void storedServices(bridge).then((c) => live && c && setServe(c.twinServer === true));
    void bridge.twinPort().then((p) => live && setPort(p));
    return () => {
      live = false;
    };
  }, [bridge]);
  useEffect(() => {
    if (phase !== 'opened') return;
    const t = setTimeout(() => setPhase('idle'), OPENED_MS);
    return () => clearTimeout(t);
  }, [phase]);
  const open = async () => {
    setError(null);
    setPhase('opening');
    try {
      await bridge.openInBrowser();
      setPhase('opened');
      setPort(await bridge.twinPort());
    } catch (err) {
      setPhase('idle');
      setError(errorText(err));
    }
  };
  const toggle = async (next: boolean) => {
    const was = serve;
    setServe(next);
    setServeError(null);
    try {
      await writeServices(bridge, { twinServer: next });
      setPort(await bridge.twinPort());
    } catch (err) {
      setServe(was);
      setServeError(errorText(err));
    }
  };
  return (
    <SettingsGroup title={translate('ossler.sessionsPane.browserTitle')}>
      <div className="kit-settings-row">
        <button type="button" className="kit-button" data-testid="open-in-browser" disabled={phase === 'opening'} onClick={() => void open()}>
          {translate(phase === 'opening' ? 'ossler.sessionsPane.opening' : phase === 'opened' ? 'ossler.sessionsPane.opened' : 'ossler.sessionsPane.open')}
        </button>
        {error && (
          <p className="app-error" role="alert">
            {error}
          </p>
        )}
      </div>
      <SwitchRow
        checked={serve === true}
        disabled={serve === null}
        onChange={(v) => void toggle(v)}
        hint={port ? translate('ossler.twin.serving', { port }) : translate('ossler.twin.startsOnUse')}
      >
        {translate('ossler.sessionsPane.serveOnStart')}
      </SwitchRow>
      {serveError && (
        <p className="app-error" role="alert">
          {serveError}
        </p>
      )}
    </SettingsGroup>
  );
}

export function SessionsPane() {
  const { bridge } = useSettings();
  return (
    <div className="settings-groups">
      <FolderGroup />
      {bridge.mode === 'desktop' && <BrowserGroup />}
    </div>
  );
}
