import { useLayoutEffect, useState, type RefObject } from 'react';

const TABBABLE = [
  'a[href]', 'area[href]', 'button', 'input', 'select', 'textarea', 'iframe', 'summary',
  '[tabindex]', '[contenteditable=""]', '[contenteditable="true"]',
].join(',');

function isHidden(el: HTMLElement): boolean {
  for (let n: HTMLElement | null = el; n; n = n.parentElement) {
    if (n.hidden || n.getAttribute('aria-hidden') === 'true' || n.getAttribute('inert') !== null) return true;
    const style = n.ownerDocument.defaultView?.getComputedStyle(n);
    if (style && (style.display === 'none' || style.visibility === 'hidden')) return true;
  }
  return false;
}

/** The elements inside a container that Tab reaches, in document order. */
export function tabbables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(TABBABLE)).filter((el) => {
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.tabIndex < 0) return false;
    if (el instanceof HTMLInputElement && el.type === 'hidden') return false;
    return !isHidden(el);
  });
}

function focusable(el: Element | null | undefined): el is HTMLElement {
  return !!el && el.isConnected && el instanceof HTMLElement && !(el as HTMLButtonElement).disabled && !isHidden(el);
}

/** Focus on open: the initial element, else the first tabbable one, else the dialog itself. */
export function focusOnOpen(dialog: HTMLElement, initial?: HTMLElement | null): HTMLElement {
  let target: HTMLElement = dialog;
  if (focusable(initial)) target = initial;
  else {
    const first = tabbables(dialog)[0];
    if (first) target = first;
    else if (!dialog.hasAttribute('tabindex')) dialog.tabIndex = -1;
  }
  target.focus();
  return target;
}

/** Keeps Tab and Shift+Tab cycling inside the dialog. Answers whether it moved the focus. */
export function trapTab(e: KeyboardEvent | React.KeyboardEvent, dialog: HTMLElement): boolean {
  if (e.key !== 'Tab') return false;
  const items = tabbables(dialog);
  const active = dialog.ownerDocument.activeElement as HTMLElement | null;
  if (items.length === 0) {
    e.preventDefault();
    dialog.focus();
    return true;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const inside = active ? dialog.contains(active) : false;
  if (e.shiftKey && (active === first || !inside)) {
    e.preventDefault();
    last.focus();
    return true;
  }
  if (!e.shiftKey && (active === last || !inside)) {
    e.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

/** Focus on close: back to the element focused before, else the fallback. */
export function restoreFocus(previous: Element | null, fallback?: HTMLElement | null): void {
  if (focusable(previous)) previous.focus();
  else if (focusable(fallback)) fallback.focus();
}

/**
 * After a row was removed from a list: unless the focus is still somewhere on
 * the page, focus the next row, else the previous ones (nearest first), else
 * the fallback. `rows` are the rows left; `index` is where the removed one stood.
 */
export function focusAfterRemoval(rows: ReadonlyArray<HTMLElement | null>, index: number, fallback?: HTMLElement | null, doc: Document = document): HTMLElement | null {
  const active = doc.activeElement;
  if (active && active !== doc.body && active.isConnected) return null;
  for (let i = index; i < rows.length; i++) {
    const r = rows[i];
    if (focusable(r)) return r.focus(), r;
    break; // only the next row counts as "next"
  }
  for (let i = Math.min(index, rows.length) - 1; i >= 0; i--) {
    const r = rows[i];
    if (focusable(r)) return r.focus(), r;
  }
  if (focusable(fallback)) return fallback.focus(), fallback;
  return null;
}

/** Dialog focus handling for a mounted dialog element. */
export function useDialogFocus(ref: RefObject<HTMLElement | null>, opts: { initial?: RefObject<HTMLElement | null>; fallback?: () => HTMLElement | null } = {}): void {
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const previous = dialog.ownerDocument.activeElement;
    focusOnOpen(dialog, opts.initial?.current);
    const onKey = (e: KeyboardEvent) => void trapTab(e, dialog);
    dialog.addEventListener('keydown', onKey);
    return () => {
      dialog.removeEventListener('keydown', onKey);
      restoreFocus(previous, opts.fallback?.() ?? null);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

/** A collapsible section's open state that opens by itself whenever `trigger` changes. */
export function useDisclosure(trigger: unknown, initial = false): [boolean, (open: boolean) => void] {
  const [open, setOpen] = useState(initial);
  const [seen, setSeen] = useState(trigger);
  if (!Object.is(seen, trigger)) {
    setSeen(trigger);
    setOpen(true);
  }
  return [open, setOpen];
}

/** No element holds the focus: the control that held it went away (often with the key press that activated it). */
export function focusLost(doc: Document = document): boolean {
  const active = doc.activeElement;
  return !active || active === doc.body || !active.isConnected;
}

/**
 * Gives the focus to `ref`'s element when it appears while the focus is lost, so that a
 * keyboard user goes on where the page went (the next step's control) instead of at the top
 * of the page, and text typed next lands in the field meant for it. With `select` the
 * field's text is selected, so typing replaces it.
 */
export function useTakeLostFocus(ref: RefObject<HTMLElement | null>, opts: { select?: boolean } = {}): void {
  const select = opts.select === true;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !focusLost(el.ownerDocument)) return;
    el.focus();
    if (select && el instanceof HTMLInputElement) el.select();
  }, [ref, select]);
}
