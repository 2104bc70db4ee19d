import { rectOf } from './find';

// Highlights for find in page: the CSS custom highlights "tavelle-find" and
// "tavelle-find-current", or a ring around the current match where the
// platform lacks them.

export const FIND_HIGHLIGHT = 'tavelle-find';
export const FIND_CURRENT = 'tavelle-find-current';

interface HighlightRegistry {
  set(name: string, h: unknown): void;
  delete(name: string): void;
}

function registry(): { reg: HighlightRegistry; Highlight: new (...r: Range[]) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const H = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  return css?.highlights && H ? { reg: css.highlights, Highlight: H } : null;
}

export function paintMatches(all: Range[], current: Range | null, doc: Document = document): void {
  const r = registry();
  if (r) {
    r.reg.set(FIND_HIGHLIGHT, new r.Highlight(...all));
    if (current) r.reg.set(FIND_CURRENT, new r.Highlight(current));
    else r.reg.delete(FIND_CURRENT);
    return;
  }
  drawRing(current, doc);
}

export function clearMatches(doc: Document = document): void {
  const r = registry();
  if (r) {
    r.reg.delete(FIND_HIGHLIGHT);
    r.reg.delete(FIND_CURRENT);
  }
  drawRing(null, doc);
}

function drawRing(current: Range | null, doc: Document): void {
  let ring = doc.getElementById('kit-find-ring');
  if (!current) {
    ring?.remove();
    return;
  }
  if (!ring) {
    ring = doc.createElement('div');
    ring.id = 'kit-find-ring';
    ring.className = 'kit-find-ring';
    ring.setAttribute('aria-hidden', 'true');
    doc.body.appendChild(ring);
  }
  const box = rectOf(current);
  if (!box) return;
  const win = doc.defaultView;
  Object.assign(ring.style, {
    left: `${box.left + (win?.scrollX ?? 0) - 2}px`,
    top: `${box.top + (win?.scrollY ?? 0) - 2}px`,
    width: `${box.width + 4}px`,
    height: `${box.height + 4}px`,
  });
}

/** Scrolls a match to about a third of the window when it hides under the bar or near the bottom. */
export function revealMatch(range: Range, barBottom: number, win: Window = window): void {
  const box = rectOf(range);
  if (!box) return;
  const h = win.innerHeight;
  if (box.top < barBottom || box.bottom > h - 48) {
    win.scrollBy({ top: box.top - h / 3, behavior: 'instant' as ScrollBehavior });
  }
}
