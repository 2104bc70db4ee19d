import { useEffect, useId, useState, type ReactNode } from 'react';
import { translate } from '../i18n/translate';
import { usePopup } from './popup';
import { DefaultPortrait } from './Pebble';

export interface MenuAction {
  id: string;
  label: string;
  tone?: 'danger' | 'primary' | 'quiet';
  disabled?: boolean;
  onSelect(): void;
}

/** A "more" button with a pop-up list of actions. */
export function OverflowMenu({ label, actions, note }: { label?: string; actions: MenuAction[]; note?: ReactNode }) {
  const p = usePopup();
  const menuId = useId();
  return (
    <div ref={p.root} className="kit-menu" onBlur={p.onBlur}>
      <button
        ref={p.button}
        type="button"
        className="kit-icon-button"
        aria-haspopup="menu"
        aria-expanded={p.open}
        aria-controls={menuId}
        aria-label={label ?? translate('shell.menu.more')}
        onClick={() => p.setOpen(!p.open)}
      >
        ⋯
      </button>
      {p.open && (
        <div id={menuId} role="menu" className="kit-menu-list">
          {note && <div className="kit-menu-note">{note}</div>}
          {actions.map((a) => (
            <button
              key={a.id}
              type="button"
              role="menuitem"
              className={`kit-menu-item ${a.tone ?? ''}`}
              disabled={a.disabled}
              onClick={() => {
                p.setOpen(false);
                a.onSelect();
              }}
            >
              {a.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export interface AccountLink {
  label: string;
  href: string;
}

export interface AccountMenuProps {
  name: string;
  email?: string;
  seed: number;
  paint?: number | null;
  photo?: string | null;
  links: AccountLink[];
  signOut: { label: string; tone?: 'danger' | 'quiet'; onSelect(): void };
  onOpenLink?(href: string): void;
}

/** The account's portrait and name with a pop-up: e-mail, links and sign-out. */
export function AccountMenu({ name, email, seed, paint, photo, links, signOut, onOpenLink }: AccountMenuProps) {
  const p = usePopup();
  const [photoKey, setPhotoKey] = useState(0);
  useEffect(() => {
    const onFocus = () => setPhotoKey((k) => k + 1);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);
  return (
    <div ref={p.root} className="kit-menu kit-account" onBlur={p.onBlur}>
      <button ref={p.button} type="button" className="kit-account-button" aria-haspopup="menu" aria-expanded={p.open} onClick={() => p.setOpen(!p.open)}>
        <DefaultPortrait key={photoKey} id={email ?? name} seed={seed} paint={paint} photo={photo} size={28} />
        <span className="kit-account-name">{name || email}</span>
      </button>
      {p.open && (
        <div role="menu" aria-label={translate('shell.account.menu')} className="kit-menu-list">
          {email && <div className="kit-menu-note">{email}</div>}
          {links.map((l) => (
            <a
              key={l.href}
              role="menuitem"
              className="kit-menu-item"
              href={l.href}
              target="_blank"
              rel="noopener noreferrer"
              onClick={(e) => {
                if (onOpenLink) {
                  e.preventDefault();
                  onOpenLink(l.href);
                }
                p.setOpen(false);
              }}
            >
              {l.label}
            </a>
          ))}
          <button
            type="button"
            role="menuitem"
            className={`kit-menu-item ${signOut.tone ?? 'danger'}`}
            onClick={() => {
              p.setOpen(false);
              signOut.onSelect();
            }}
          >
            {signOut.label}
          </button>
        </div>
      )}
    </div>
  );
}
