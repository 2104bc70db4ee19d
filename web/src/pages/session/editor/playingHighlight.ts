// The page-wide text highlight "flow-playing": one range per transcript editor, from the
// playing entry's name chip to the next one.

export const PLAYING_HIGHLIGHT = 'flow-playing';

interface HighlightApi {
  set(name: string, h: unknown): void;
  delete(name: string): void;
}

const ranges = new Map<HTMLElement, Range>();

function api(): { reg: HighlightApi; Highlight: new (...r: Range[]) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightApi } }).CSS;
  const H = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  return css?.highlights && H ? { reg: css.highlights, Highlight: H } : null;
}

function paint(): void {
  const a = api();
  if (!a) return;
  const all = [...ranges.values()];
  if (all.length === 0) a.reg.delete(PLAYING_HIGHLIGHT);
  else a.reg.set(PLAYING_HIGHLIGHT, new a.Highlight(...all));
}

/** Marks the playing entry's line in an editor (or clears the editor's mark). */
export function markPlayingLine(editor: HTMLElement, entryId: number | null): void {
  ranges.delete(editor);
  const chips = entryId === null ? [] : [...editor.querySelectorAll<HTMLElement>('.name-chip')];
  const i = chips.findIndex((c) => c.dataset.entry === String(entryId));
  if (i >= 0) {
    const r = editor.ownerDocument.createRange();
    r.setStartBefore(chips[i]);
    if (chips[i + 1]) r.setEndBefore(chips[i + 1]);
    else r.setEnd(editor, editor.childNodes.length);
    ranges.set(editor, r);
  }
  paint();
}

/** The editor's range as marked now, for checks. */
export function playingRangeOf(editor: HTMLElement): Range | null {
  return ranges.get(editor) ?? null;
}
