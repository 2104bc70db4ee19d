import { useEffect, useRef } from 'react';

/** A surface (dialog, menu, find bar) that answers Escape while it is visible. */
export interface Surface {
  onEscape(): void;
  /** Whether the surface is on screen now; hidden surfaces are skipped. */
  visible?(): boolean;
  /** While open, the page's own keyboard shortcuts are off. */
  ownsKeys?: boolean;
}

export const INLINE_EDIT_ATTR = 'data-inline-editing';

/** True for key events that belong to an input method composition. */
export function isComposing(e: KeyboardEvent | { isComposing?: boolean; keyCode?: number }): boolean {
  return !!e.isComposing || e.keyCode === 229;
}

/**
 * The stack of Escape handlers. Escape runs the handler of the innermost
 * (last registered) visible surface, unless an input method composes, the
 * key comes from an inline edit, or something already handled it.
 */
export class EscapeStack {
  private readonly surfaces: Surface[] = [];
  private attached: Document | null = null;

  private readonly onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' && e.key !== 'Esc') return;
    if (e.defaultPrevented || isComposing(e)) return;
    const t = e.target as Element | null;
    if (t && typeof t.closest === 'function' && t.closest(`[${INLINE_EDIT_ATTR}]`)) return;
    const top = this.innermost();
    if (!top) return;
    e.preventDefault();
    e.stopPropagation();
    top.onEscape();
  };

  attach(doc: Document): void {
    if (this.attached === doc) return;
    this.attached?.removeEventListener('keydown', this.onKey);
    doc.addEventListener('keydown', this.onKey);
    this.attached = doc;
  }

  detach(): void {
    this.attached?.removeEventListener('keydown', this.onKey);
    this.attached = null;
  }

  push(surface: Surface): () => void {
    this.surfaces.push(surface);
    return () => {
      const i = this.surfaces.lastIndexOf(surface);
      if (i >= 0) this.surfaces.splice(i, 1);
    };
  }

  innermost(): Surface | null {
    for (let i = this.surfaces.length - 1; i >= 0; i--) {
      const s = this.surfaces[i];
      if (!s.visible || s.visible()) return s;
    }
    return null;
  }

  /** True while a visible surface owns the keys; page shortcuts check this. */
  keysOwned(): boolean {
    return this.surfaces.some((s) => s.ownsKeys && (!s.visible || s.visible()));
  }
}

export const escapeStack = new EscapeStack();

/** Registers an Escape handler while `active`; the newest registration is the innermost. */
export function useEscape(onEscape: () => void, opts: { active?: boolean; ownsKeys?: boolean; visible?: () => boolean } = {}): void {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  const visible = useRef(opts.visible);
  visible.current = opts.visible;
  const active = opts.active ?? true;
  useEffect(() => {
    if (!active) return;
    escapeStack.attach(document);
    return escapeStack.push({
      onEscape: () => handler.current(),
      visible: () => (visible.current ? visible.current() : true),
      ownsKeys: opts.ownsKeys,
    });
  }, [active, opts.ownsKeys]);
}
