import { useMemo, useRef } from 'react';
import type React from 'react';
import { INLINE_EDIT_ATTR, isComposing } from './escape';

export interface InlineEditOptions {
  save(value: string): void;
  close?(): void;
  /** Multi-line fields save with Cmd or Ctrl+Enter; plain Enter adds a line. */
  multiline?: boolean;
  /** The value the field stands for; leaving saves when the text differs from it. */
  value?: string;
  read?(el: HTMLElement): string;
  restore?(el: HTMLElement, value: string): void;
}

type Editable = HTMLElement & { value?: string };

function readDefault(el: Editable): string {
  return typeof el.value === 'string' && (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) ? el.value : el.textContent ?? '';
}

function restoreDefault(el: Editable, v: string): void {
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) el.value = v;
  else el.textContent = v;
}

/** Single-line text: line breaks with the blanks around them fold into one blank; trimmed. */
export function foldLine(text: string): string {
  return text.replace(/[ \t]*(?:\r\n|\r|\n)[ \t]*/g, ' ').trim();
}

/**
 * Handlers for editing text in place. Focus marks the element as edited and
 * remembers the text; Escape restores it and closes; Enter saves (Cmd or
 * Ctrl+Enter for multi-line); leaving saves when the text changed.
 */
export function inlineEditHandlers(opts: InlineEditOptions) {
  let start = '';
  let editing = false;
  const read = (el: HTMLElement) => {
    const raw = opts.read ? opts.read(el) : readDefault(el);
    return opts.multiline ? raw : foldLine(raw);
  };
  const finish = (el: HTMLElement) => {
    el.removeAttribute(INLINE_EDIT_ATTR);
    opts.close?.();
  };
  return {
    onFocus(e: React.FocusEvent<HTMLElement> | FocusEvent) {
      const el = e.currentTarget as HTMLElement;
      el.setAttribute(INLINE_EDIT_ATTR, '');
      start = opts.read ? opts.read(el) : readDefault(el);
      editing = true;
    },
    onKeyDown(e: React.KeyboardEvent<HTMLElement> | KeyboardEvent) {
      const el = e.currentTarget as HTMLElement;
      const native = 'nativeEvent' in e ? e.nativeEvent : e;
      if (isComposing(native)) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        editing = false;
        (opts.restore ?? restoreDefault)(el, start);
        finish(el);
        el.blur();
        return;
      }
      if (e.key === 'Enter') {
        const saveKey = opts.multiline ? e.metaKey || e.ctrlKey : true;
        if (!saveKey) return;
        e.preventDefault();
        editing = false;
        opts.save(read(el));
        finish(el);
        el.blur();
      }
    },
    onBlur(e: React.FocusEvent<HTMLElement> | FocusEvent) {
      const el = e.currentTarget as HTMLElement;
      if (!editing) return;
      editing = false;
      const now = read(el);
      // A single line compares folded on both sides: a value it cannot show as it is stays
      // untouched unless the person typed.
      const given = opts.value ?? start;
      const before = opts.multiline ? given : foldLine(given);
      el.removeAttribute(INLINE_EDIT_ATTR);
      if (now !== before) opts.save(now);
      opts.close?.();
    },
  };
}

/**
 * The handlers of one field for its whole life. The edit's state (whether it is under way, the
 * text it started from) lives in the handlers, so they must outlast the drawings of the page
 * during the edit; each call reads the newest options.
 */
export function useInlineEdit(opts: InlineEditOptions) {
  const latest = useRef(opts);
  latest.current = opts;
  return useMemo(
    () =>
      inlineEditHandlers({
        save: (v) => latest.current.save(v),
        close: () => latest.current.close?.(),
        get multiline() {
          return latest.current.multiline;
        },
        get value() {
          return latest.current.value;
        },
        read: (el) => (latest.current.read ? latest.current.read(el) : readDefault(el)),
        restore: (el, v) => (latest.current.restore ?? restoreDefault)(el, v),
      }),
    [],
  );
}
