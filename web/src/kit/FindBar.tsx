import { useCallback, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/translate';
import { escapeStack, isComposing, useEscape } from './escape';
import { findInArea, firstBelow } from './find';
import { clearMatches, paintMatches, revealMatch } from './highlight';

export const FIND_REFRESH_MS = 150;

function defaultArea(): HTMLElement | null {
  return document.querySelector<HTMLElement>('[data-find-area]') ?? document.querySelector('main');
}

export interface FindBarProps {
  /** The page area searched; `[data-find-area]`, else <main>. */
  area?: () => HTMLElement | null;
}

/**
 * Find in page. Cmd/Ctrl+F opens it, Cmd/Ctrl+G or F3 (with Shift: back)
 * and Enter in the field move between matches, Escape closes it and gives
 * the focus back.
 */
export function FindBar({ area = defaultArea }: FindBarProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [matches, setMatches] = useState<Range[]>([]);
  const [index, setIndex] = useState(0);
  const [note, setNote] = useState<string | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const returnTo = useRef<Element | null>(null);
  const fresh = useRef(true);

  const barBottom = () => bar.current?.getBoundingClientRect().bottom ?? 0;

  const compute = useCallback(
    (q: string, keepIndex: boolean) => {
      const el = area();
      setNote(el?.getAttribute('data-find-note') ?? null);
      const found = el && q ? findInArea(el, q) : [];
      setMatches(found);
      setIndex((i) => {
        if (!found.length) return 0;
        if (keepIndex) return Math.min(i, found.length - 1);
        return fresh.current ? firstBelow(found, barBottom()) : 0;
      });
      fresh.current = false;
    },
    [area],
  );

  const close = useCallback(() => {
    setOpen(false);
    clearMatches();
    const back = returnTo.current as HTMLElement | null;
    if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  }, []);

  const step = useCallback((by: number) => setIndex((i) => (matches.length ? (i + by + matches.length) % matches.length : 0)), [matches.length]);

  useEscape(close, { active: open });

  // Keys of the whole page.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isComposing(e)) return;
      const mod = e.metaKey || e.ctrlKey;
      const k = e.key.toLowerCase();
      if (mod && k === 'f') {
        if (escapeStack.keysOwned()) return;
        e.preventDefault();
        if (!open) {
          returnTo.current = document.activeElement;
          fresh.current = true;
          setOpen(true);
        } else input.current?.focus();
        input.current?.select();
        return;
      }
      if (open && ((mod && k === 'g') || e.key === 'F3')) {
        e.preventDefault();
        step(e.shiftKey ? -1 : 1);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open, step]);

  useEffect(() => {
    if (open) {
      input.current?.focus();
      input.current?.select();
    }
  }, [open]);

  useEffect(() => {
    if (open) compute(query, false);
  }, [open, query, compute]);

  // Page changes outside the bar: search again a moment later.
  useEffect(() => {
    const el = area();
    if (!open || !el) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const obs = new MutationObserver((records) => {
      if (records.every((r) => bar.current?.contains(r.target))) return;
      clearTimeout(timer);
      timer = setTimeout(() => compute(query, true), FIND_REFRESH_MS);
    });
    obs.observe(el, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden', 'open', 'data-find'] });
    return () => {
      obs.disconnect();
      clearTimeout(timer);
    };
  }, [open, query, area, compute]);

  useEffect(() => {
    if (!open) return;
    const current = matches[index] ?? null;
    paintMatches(matches, current);
    if (current) revealMatch(current, barBottom());
  }, [open, matches, index]);

  useEffect(() => () => clearMatches(), []);

  if (!open) return null;
  const count = !query ? '' : matches.length ? translate('shell.find.count', { current: index + 1, total: matches.length }) : translate('shell.find.none');
  return (
    <div ref={bar} className="kit-findbar" role="search" data-find="off">
      <input
        ref={input}
        type="search"
        aria-label={translate('shell.find.label')}
        placeholder={translate('shell.find.placeholder')}
        value={query}
        onChange={(e) => {
          fresh.current = true;
          setQuery(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !isComposing(e.nativeEvent)) {
            e.preventDefault();
            step(e.shiftKey ? -1 : 1);
          }
        }}
      />
      <span className="kit-find-count" role="status" aria-live="polite">
        {count}
      </span>
      <button type="button" className="kit-icon-button" aria-label={translate('shell.find.previous')} disabled={!matches.length} onClick={() => step(-1)}>
        ↑
      </button>
      <button type="button" className="kit-icon-button" aria-label={translate('shell.find.next')} disabled={!matches.length} onClick={() => step(1)}>
        ↓
      </button>
      <button type="button" className="kit-icon-button" aria-label={translate('shell.find.close')} onClick={close}>
        ×
      </button>
      {note && <p className="kit-find-note">{note}</p>}
    </div>
  );
}
