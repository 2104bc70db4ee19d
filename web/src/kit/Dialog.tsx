import { useId, useRef, type ReactNode, type RefObject } from 'react';
import { useEscape } from './escape';
import { useDialogFocus } from './focus';

export interface DialogProps {
  title: ReactNode;
  children?: ReactNode;
  /** Escape and the veil close through this; leave it out to make the dialog modal-only. */
  onClose?: () => void;
  /** The veil click closes unless this is false. */
  veilCloses?: boolean;
  /** What a click on the veil does instead of onClose. */
  onVeil?: () => void;
  initialFocus?: RefObject<HTMLElement | null>;
  fallbackFocus?: () => HTMLElement | null;
  role?: 'dialog' | 'alertdialog';
  className?: string;
}

/** A modal dialog: focus moves in and cycles inside, returns on close; Escape closes. */
export function Dialog({ title, children, onClose, veilCloses = true, onVeil, initialFocus, fallbackFocus, role = 'dialog', className }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDialogFocus(ref, { initial: initialFocus, fallback: fallbackFocus });
  useEscape(() => onClose?.(), { ownsKeys: true });
  return (
    <div className="kit-veil" onMouseDown={(e) => e.target === e.currentTarget && veilCloses && (onVeil ?? onClose)?.()}>
      <div ref={ref} role={role} aria-modal="true" aria-labelledby={titleId} className={`kit-dialog ${className ?? ''}`}>
        <h2 id={titleId} className="kit-dialog-title">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}
