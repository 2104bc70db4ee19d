// What the root draws on the session and settings routes until their pages
// are registered (see slots.ts).
import { useStore } from '../kit/use-store';
import { translate } from '../i18n/translate';
import { SETTINGS_INTRO_KEY, SETTINGS_SECTIONS } from './navigator';
import type { SessionPageProps, SettingsShellProps } from './slots';

export function SessionPlaceholder({ controller }: SessionPageProps) {
  const f = useStore(controller.facts);
  return (
    <section className="app-card app-placeholder" data-testid="session-placeholder" data-phase={f.phase}>
      <ol className="app-rail-list">
        {f.sections.map((s) => (
          <li key={s.id} aria-current={s.id === f.currentSection ? 'step' : undefined}>
            {s.title}
          </li>
        ))}
      </ol>
      <p className="app-note">{translate('ossler.placeholder.session')}</p>
    </section>
  );
}

export function SettingsPlaceholder({ section, onSection }: SettingsShellProps) {
  return (
    <div className="app-settings" data-testid="settings-placeholder">
      <nav className="app-settings-rail" role="tablist" aria-orientation="vertical">
        {SETTINGS_SECTIONS.map((s) => (
          <button key={s} type="button" role="tab" aria-selected={s === section} data-section={s} onClick={() => onSection(s)}>
            {translate(`ossler.section.${s}`)}
          </button>
        ))}
      </nav>
      <section className="app-card" role="tabpanel">
        <h2>{translate(`ossler.section.${section}`)}</h2>
        <p className="app-hint">{translate(SETTINGS_INTRO_KEY[section])}</p>
        <p className="app-note">{translate('ossler.placeholder.settings')}</p>
      </section>
    </div>
  );
}
