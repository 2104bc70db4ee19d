import { useId, type ReactNode } from 'react';
import { translate } from '../i18n/translate';

/** A titled card of settings with an optional aside and a "Saved" mark. */
export function SettingsGroup({ title, aside, saved, children }: { title: ReactNode; aside?: ReactNode; saved?: boolean; children?: ReactNode }) {
  return (
    <section className="kit-settings-group">
      <header className="kit-settings-head">
        <h3>{title}</h3>
        {saved && (
          <span className="kit-saved" role="status">
            {translate('shell.settings.saved')}
          </span>
        )}
        {aside && <div className="kit-settings-aside">{aside}</div>}
      </header>
      {children}
    </section>
  );
}

/** A row of a settings group: label and hint on one side, the control on the other. */
export function SettingsRow({ label, hint, children }: { label?: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div className="kit-settings-row">
      {(label || hint) && (
        <div className="kit-settings-text">
          {label && <div className="kit-settings-label">{label}</div>}
          {hint && <div className="kit-settings-hint">{hint}</div>}
        </div>
      )}
      <div className="kit-settings-control">{children}</div>
    </div>
  );
}

/** A row whose control sits below its label. */
export function StackedRow({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div className="kit-settings-row stacked">
      <div className="kit-settings-label">{label}</div>
      {children}
      {hint && <div className="kit-settings-hint">{hint}</div>}
    </div>
  );
}

/** A labelled field: label, control (given the field id), hint. */
export function FieldRow({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="kit-settings-row field">
      <label className="kit-settings-label" htmlFor={id}>
        {label}
      </label>
      {children(id)}
      {hint && <div className="kit-settings-hint">{hint}</div>}
    </div>
  );
}

export interface SwitchRowProps {
  checked: boolean;
  onChange(next: boolean): void;
  disabled?: boolean;
  hint?: ReactNode;
  children: ReactNode;
}

/** A labelled switch; a change calls onChange with the opposite value. */
export function SwitchRow({ checked, onChange, disabled, hint, children }: SwitchRowProps) {
  const id = useId();
  return (
    <div className="kit-settings-row switch">
      <div className="kit-settings-text">
        <label className="kit-settings-label" htmlFor={id}>
          {children}
        </label>
        {hint && <div className="kit-settings-hint">{hint}</div>}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        disabled={disabled}
        className="kit-switch"
        onClick={() => onChange(!checked)}
      >
        <span className="kit-switch-knob" />
      </button>
    </div>
  );
}
