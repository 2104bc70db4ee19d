// Find in page: matching that ignores case and (unless the search holds
// accents itself) diacritics, over the visible text runs of a page area.

const MARK = /\p{M}/u;

/** Text prepared for matching, with each folded character's index in the source. */
export interface Folded {
  text: string;
  map: number[];
}

/** Case-folded, decomposed text; combining marks dropped unless `keepMarks`. */
export function fold(source: string, keepMarks: boolean): Folded {
  let text = '';
  const map: number[] = [];
  for (let i = 0; i < source.length; ) {
    const cp = source.codePointAt(i)!;
    const ch = String.fromCodePoint(cp);
    for (const part of ch.normalize('NFD')) {
      if (!keepMarks && MARK.test(part)) continue;
      for (const unit of part.toLowerCase()) {
        for (let k = 0; k < unit.length; k++) {
          text += unit[k];
          map.push(i);
        }
      }
    }
    i += ch.length;
  }
  return { text, map };
}

/** Whether a search text holds combining marks once decomposed ("é" does, "e" does not). */
export function searchHasMarks(query: string): boolean {
  return MARK.test(query.normalize('NFD'));
}

export interface Span {
  start: number;
  end: number;
}

/** Every non-overlapping match of the query in the text, as source index spans (trailing marks included). */
export function findSpans(source: string, query: string): Span[] {
  const keep = searchHasMarks(query);
  const q = fold(query, keep).text;
  if (!q) return [];
  const f = fold(source, keep);
  const out: Span[] = [];
  for (let from = 0; ; ) {
    const at = f.text.indexOf(q, from);
    if (at < 0) break;
    const start = f.map[at];
    const lastSrc = f.map[at + q.length - 1];
    let end = lastSrc + String.fromCodePoint(source.codePointAt(lastSrc)!).length;
    while (end < source.length) {
      const next = String.fromCodePoint(source.codePointAt(end)!);
      if (!MARK.test(next)) break;
      end += next.length;
    }
    out.push({ start, end });
    from = at + q.length;
  }
  return out;
}

/** A run of page text between block boundaries, with the text nodes it came from. */
export interface TextRun {
  text: string;
  pieces: Array<{ node: Text; start: number }>;
}

const BLOCK_TAGS = new Set([
  'ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'DD', 'DETAILS', 'DIALOG', 'DIV', 'DL', 'DT', 'FIELDSET', 'FIGCAPTION',
  'FIGURE', 'FOOTER', 'FORM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR', 'LI', 'MAIN', 'NAV', 'OL', 'P', 'PRE',
  'SECTION', 'SUMMARY', 'TABLE', 'TBODY', 'TD', 'TFOOT', 'TH', 'THEAD', 'TR', 'UL',
]);
const SKIPPED_TAGS = new Set(['BUTTON', 'INPUT', 'TEXTAREA', 'SELECT', 'OPTION', 'SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT', 'SVG', 'CANVAS']);

function hiddenElement(el: Element): boolean {
  if ((el as HTMLElement).hidden || el.getAttribute('aria-hidden') === 'true') return true;
  if (el.getAttribute('data-find') === 'off') return true;
  const style = el.ownerDocument.defaultView?.getComputedStyle(el);
  return !!style && (style.display === 'none' || style.visibility === 'hidden');
}

function isBlock(el: Element): boolean {
  if (BLOCK_TAGS.has(el.tagName)) return true;
  const d = el.ownerDocument.defaultView?.getComputedStyle(el).display ?? '';
  return /^(block|flex|grid|list-item|table)/.test(d);
}

/**
 * The visible text of an area split into runs at block boundaries, line
 * breaks and controls. Controls, hidden parts, closed details (except their
 * summary) and elements marked data-find="off" are left out.
 */
export function collectRuns(area: Element): TextRun[] {
  const runs: TextRun[] = [];
  let cur: TextRun = { text: '', pieces: [] };
  const cut = () => {
    if (cur.text) runs.push(cur);
    cur = { text: '', pieces: [] };
  };
  const visit = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const t = node as Text;
      if (t.data) {
        cur.pieces.push({ node: t, start: cur.text.length });
        cur.text += t.data;
      }
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const el = node as Element;
    if (el.tagName === 'BR') return cut();
    if (SKIPPED_TAGS.has(el.tagName.toUpperCase())) return cut();
    if (hiddenElement(el)) return;
    const block = isBlock(el);
    if (block) cut();
    if (el.tagName === 'DETAILS' && !(el as HTMLDetailsElement).open) {
      const summary = Array.from(el.children).find((c) => c.tagName === 'SUMMARY');
      if (summary) visit(summary);
    } else {
      for (const child of Array.from(el.childNodes)) visit(child);
    }
    if (block) cut();
  };
  for (const child of Array.from(area.childNodes)) visit(child);
  cut();
  return runs;
}

/** A DOM range over a span of a run (it may cross several text nodes). */
export function rangeOf(run: TextRun, span: Span, doc: Document): Range {
  const locate = (pos: number, isEnd: boolean) => {
    for (const p of run.pieces) {
      const len = p.node.data.length;
      if (isEnd ? pos > p.start && pos <= p.start + len : pos >= p.start && pos < p.start + len) return { node: p.node, offset: pos - p.start };
    }
    const last = run.pieces[run.pieces.length - 1];
    return { node: last.node, offset: last.node.data.length };
  };
  const r = doc.createRange();
  const a = locate(span.start, false);
  const b = locate(span.end, true);
  r.setStart(a.node, a.offset);
  r.setEnd(b.node, b.offset);
  return r;
}

/** All matches of the query in the area, in page order. */
export function findInArea(area: Element, query: string): Range[] {
  if (!query) return [];
  const doc = area.ownerDocument;
  return collectRuns(area).flatMap((run) => findSpans(run.text, query).map((s) => rangeOf(run, s, doc)));
}

/** The first match at or below a line (the bar's bottom edge); 0 when none lies below. */
export function firstBelow(ranges: Range[], top: number): number {
  const i = ranges.findIndex((r) => (rectOf(r)?.top ?? top) >= top);
  return i < 0 ? 0 : i;
}

/** The box of a range, where the platform measures ranges. */
export function rectOf(r: Range): DOMRect | null {
  return typeof r.getBoundingClientRect === 'function' ? r.getBoundingClientRect() : null;
}
