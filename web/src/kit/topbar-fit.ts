import { useLayoutEffect, useState, type RefObject } from 'react';
import { pageStorage } from '../platform/page-storage';

export type TopbarRow = 'one-line' | 'name-below' | 'wrap';
export const TOPBAR_KEY = 'tavelle-topbar-row';

/**
 * How the top bar fits: on one line; with the moment's name below when only
 * the name does not fit; or wrapped. `needed` is the width of a hidden copy
 * (the theme picker counted closed), `pickerOpen` the extra width the open
 * picker with its longest label takes.
 */
export function fitTopbar(available: number, needed: number, pickerOpen: number): TopbarRow {
  if (needed > available) return 'wrap';
  if (needed + pickerOpen > available) return 'name-below';
  return 'one-line';
}

function storedRow(): TopbarRow {
  try {
    const v = pageStorage.getItem(TOPBAR_KEY);
    return v === 'wrap' || v === 'name-below' ? v : 'one-line';
  } catch {
    // Storage the page may not use: the default layout.
    return 'one-line';
  }
}

/** Measures the bar on resize; before it has settled the last stored layout is used. */
export function useTopbarFit(bar: RefObject<HTMLElement | null>, measure: RefObject<HTMLElement | null>, pickerOpen: number): TopbarRow {
  const [row, setRow] = useState<TopbarRow>(storedRow);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const update = () => {
      const next = fitTopbar(el.clientWidth, measure.current?.scrollWidth ?? 0, pickerOpen);
      setRow(next);
      try {
        pageStorage.setItem(TOPBAR_KEY, next);
      } catch {
        /* layout only */
      }
      document.documentElement.setAttribute('data-topbar-row', next);
    };
    update();
    if (typeof ResizeObserver === 'undefined') return;
    const obs = new ResizeObserver(update);
    obs.observe(el);
    return () => obs.disconnect();
  }, [bar, measure, pickerOpen]);
  return row;
}
