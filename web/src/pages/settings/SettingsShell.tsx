import { useMemo, useRef, type KeyboardEvent } from 'react';
import { useApp, type SettingsShellProps } from '../../app/context';
import { SETTINGS_INTRO_KEY, SETTINGS_SECTIONS, type SettingsSection } from '../../app/navigator';
import { confirmAsk } from '../../kit/ask';
import { translate } from '../../i18n/translate';
import { deploymentStore } from '../../platform/deployment';
import { launchOverrides } from '../../platform/launch';
import { SettingsEnvContext, type SettingsEnv } from './env';
import { AccountPane } from './panes/AccountPane';
import { AdvancedPane } from './panes/AdvancedPane';
import { AgentsPane } from './panes/AgentsPane';
import { SessionsPane } from './panes/SessionsPane';
import { SummariesPane } from './panes/SummariesPane';
import { TranscriptsPane } from './panes/TranscriptsPane';
import { railMove } from './rail';
import { meetingPiecesFor, pageStores, settingsServices } from './services';
import './settings.css';

const PANES: Record<SettingsSection, () => React.ReactNode> = {
  account: () => <AccountPane />,
  transcripts: () => <TranscriptsPane />,
  summaries: () => <SummariesPane />,
  agents: () => <AgentsPane />,
  sessions: () => <SessionsPane />,
  advanced: () => <AdvancedPane />,
};

/** The rail of sections and the pane of the one chosen. */
export function SettingsFrame({ section, onSection, env }: { section: SettingsSection; onSection(s: SettingsSection): void; env: SettingsEnv }) {
  const tabs = useRef<Array<HTMLButtonElement | null>>([]);
  const onKey = (e: KeyboardEvent, index: number) => {
    const to = railMove(e.key, index, SETTINGS_SECTIONS.length);
    if (to === null) return;
    e.preventDefault();
    onSection(SETTINGS_SECTIONS[to]);
    tabs.current[to]?.focus();
  };
  return (
    <SettingsEnvContext.Provider value={env}>
      <div className="app-settings settings" data-testid="settings">
        <nav className="app-settings-rail" role="tablist" aria-orientation="vertical">
          {SETTINGS_SECTIONS.map((s, i) => (
            <button
              key={s}
              ref={(el) => void (tabs.current[i] = el)}
              type="button"
              role="tab"
              id={`settings-tab-${s}`}
              aria-selected={s === section}
              aria-controls="settings-pane"
              tabIndex={s === section ? 0 : -1}
              data-section={s}
              onClick={() => onSection(s)}
              onKeyDown={(e) => onKey(e, i)}
            >
              {translate(`ossler.section.${s}`)}
            </button>
          ))}
        </nav>
        <section className="settings-pane" role="tabpanel" id="settings-pane" aria-labelledby={`settings-tab-${section}`} data-pane={section}>
          <header className="settings-pane-head">
            <h2>{translate(`ossler.section.${section}`)}</h2>
            <p className="app-hint">{translate(introKey(section, env.bridge.mode))}</p>
          </header>
          {PANES[section]()}
        </section>
      </div>
    </SettingsEnvContext.Provider>
  );
}

/** The line under a pane's title: opening the sessions in a browser is offered in the desktop window only. */
export function introKey(section: SettingsSection, mode: string): string {
  return section === 'sessions' && mode !== 'desktop' ? 'ossler.section.sessionsIntroFolder' : SETTINGS_INTRO_KEY[section];
}

/** The settings page below its head, as the application root mounts it. */
export function SettingsShell({ section, onSection, controller }: SettingsShellProps) {
  const app = useApp();
  const moveTo = useRef(onSection);
  moveTo.current = onSection;
  const env = useMemo<SettingsEnv>(() => {
    const own = settingsServices(app.bridge);
    return {
      ...own,
      bridge: app.bridge,
      controller,
      speechModel: app.speechModel,
      machine: app.machine,
      owner: pageStores(app.bridge).owner,
      launch: launchOverrides,
      deployment: deploymentStore,
      confirm: (q) => confirmAsk({ ...q }),
      openSection: (s) => moveTo.current(s as SettingsSection),
      identity: meetingPiecesFor(app.bridge).identity,
    };
  }, [app, controller]);
  return <SettingsFrame section={section} onSection={onSection} env={env} />;
}
