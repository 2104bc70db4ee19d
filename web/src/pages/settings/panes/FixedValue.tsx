import { translate } from '../../../i18n/translate';

/** A value the launch fixed: shown read-only with the launch note. */
export function FixedValue({ value, variable }: { value: string; variable: string }) {
  return (
    <div className="kit-settings-row field" data-testid="fixed-value">
      <input readOnly value={value} aria-readonly="true" />
      <div className="kit-settings-hint">{translate('ossler.launch.note', { variable })}</div>
    </div>
  );
}
