// Keyboard and mouse shortcuts of the desktop window, and the filter that
// keeps a double click from pressing a second control that appeared under it.
import { escapeStack, isComposing } from '../kit/escape';
import type { TabPath } from './navigator';

export type Shortcut = { kind: 'settings' } | { kind: 'new' } | { kind: 'tab'; tab: TabPath } | { kind: 'back' } | { kind: 'forward' };

export interface KeyLike {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

const DIGIT_TABS: Record<string, TabPath> = { '1': '/', '2': '/sessions', '3': '/settings' };

/** True on Apple systems, where the command key is Meta; elsewhere it is Control. */
export function isApple(platform: string = typeof navigator === 'undefined' ? '' : navigator.platform): boolean {
  return /Mac|iPhone|iPad/.test(platform);
}

/** The shortcut of a key press: the command key and no other modifier. */
export function shortcutOf(e: KeyLike, apple: boolean): Shortcut | null {
  if (isComposing(e)) return null;
  const command = apple ? e.metaKey : e.ctrlKey;
  const other = e.altKey || e.shiftKey || (apple ? e.ctrlKey : e.metaKey);
  if (!command || other) return null;
  const digit = /^Digit([1-3])$/.exec(e.code ?? '')?.[1] ?? (DIGIT_TABS[e.key] ? e.key : null);
  if (digit) return { kind: 'tab', tab: DIGIT_TABS[digit] };
  switch (e.key.toLowerCase()) {
    case ',':
      return { kind: 'settings' };
    case 'n':
      return { kind: 'new' };
    case '[':
      return { kind: 'back' };
    case ']':
      return { kind: 'forward' };
    default:
      return null;
  }
}

/** The act of a shortcut now, or null when it does not apply. */
export type ShortcutActs = (s: Shortcut) => (() => void) | null;

/** Installs the key and mouse shortcuts; the result removes them. */
export function installShortcuts(doc: Document, acts: ShortcutActs, apple = isApple()): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented || escapeStack.keysOwned()) return;
    const s = shortcutOf(e, apple);
    const act = s && acts(s);
    if (!act) return;
    e.preventDefault();
    (doc.activeElement as HTMLElement | null)?.blur?.();
    act();
  };
  const onMouse = (e: MouseEvent) => {
    const s: Shortcut | null = e.button === 3 ? { kind: 'back' } : e.button === 4 ? { kind: 'forward' } : null;
    const act = s && acts(s);
    if (!act) return;
    e.preventDefault();
    // Leaving the field first commits what is typed there to the page it was typed on.
    (doc.activeElement as HTMLElement | null)?.blur?.();
    act();
  };
  doc.addEventListener('keydown', onKey);
  doc.addEventListener('mouseup', onMouse);
  return () => {
    doc.removeEventListener('keydown', onKey);
    doc.removeEventListener('mouseup', onMouse);
  };
}

const CONTROLS = 'button, a[href], input, select, textarea, summary, label, [role="button"], [role="tab"], [role="menuitem"], [role="switch"]';

/** The control a click lands on; a label counts as its control. */
export function controlOf(target: EventTarget | null): Element | null {
  const el = target instanceof Element ? target.closest(CONTROLS) : null;
  if (el instanceof HTMLLabelElement) return el.control ?? el;
  return el;
}

/**
 * Swallows the second click of a double click when it lands on another
 * control than the first (a button that moved in under the pointer).
 */
export function installClickFilter(doc: Document): () => void {
  let first: Element | null = null;
  const onClick = (e: MouseEvent) => {
    const control = controlOf(e.target);
    if (e.detail <= 1) {
      first = control;
      return;
    }
    if (e.detail === 2 && control !== first) {
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
    }
  };
  doc.addEventListener('click', onClick, true);
  return () => doc.removeEventListener('click', onClick, true);
}
