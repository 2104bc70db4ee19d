import { useEffect, useId, useState } from 'react';
import { translate } from '../i18n/translate';
import { usePopup } from './popup';
import { useStore } from './use-store';
import { DARK_MOMENTS, MOMENTS, type Moment } from '../theme/moments';
import { themeStore as defaultStore, type ThemeStore } from '../theme/store';

const momentName = (m: Moment) => translate(`shell.moment.${m}`);

/** The label of a moment in the open wheel: its name, with a hint for the stored or automatic one. */
export function wheelLabel(m: Moment, stored: Moment | null, current: Moment): string {
  const name = momentName(m);
  if (stored === m) return translate('shell.moment.clickForAuto', { name });
  if (stored === null && current === m) return translate('shell.moment.auto', { name });
  return name;
}

/** The time-of-day theme picker of the top bar. */
export function ThemePicker({ store = defaultStore() }: { store?: ThemeStore }) {
  const { stored, current } = useStore(store.store);
  const { open, setOpen, root, button } = usePopup();
  const [shown, setShown] = useState<Moment | null>(null);
  const groupId = useId();

  // The automatic moment follows the clock.
  useEffect(() => {
    const t = setInterval(() => store.refresh(), 60_000);
    return () => clearInterval(t);
  }, [store]);

  const dark = DARK_MOMENTS.has(current);
  return (
    <div ref={root} className="kit-theme-picker">
      <button
        ref={button}
        type="button"
        className="kit-theme-button"
        aria-expanded={open}
        aria-controls={groupId}
        aria-label={translate('shell.moment.button', { name: momentName(current), auto: stored === null })}
        onClick={() => setOpen(!open)}
      >
        <span aria-hidden="true" className={dark ? 'dim' : ''}>☀</span>
        <span className="kit-theme-name">{momentName(current)}</span>
        <span aria-hidden="true" className={dark ? '' : 'dim'}>☾</span>
      </button>
      {open && (
        <div id={groupId} role="radiogroup" aria-label={translate('shell.moment.wheel')} className="kit-theme-wheel">
          {MOMENTS.map((m) => (
            <button
              key={m}
              type="button"
              role="radio"
              aria-checked={current === m}
              aria-label={wheelLabel(m, stored, current)}
              className={`kit-theme-dot moment-${m}`}
              onMouseEnter={() => setShown(m)}
              onFocus={() => setShown(m)}
              onMouseLeave={() => setShown(null)}
              onClick={(e) => {
                store.choose(m);
                if (e.detail > 0) setOpen(false);
              }}
            />
          ))}
          <span className="kit-theme-label" aria-hidden="true">
            {wheelLabel(shown ?? current, stored, current)}
          </span>
        </div>
      )}
    </div>
  );
}
