// Reading an editable area as plain text, with a selection or range mapped to text offsets.

const BLOCKS = new Set(['DIV', 'P', 'LI', 'UL', 'OL', 'BLOCKQUOTE', 'PRE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'TR', 'TABLE', 'SECTION', 'ARTICLE']);

export interface Boundary {
  node: Node;
  offset: number;
}

export interface AreaRead {
  text: string;
  /** [smaller, larger] offsets of the two boundaries, when both were met. */
  range: [number, number] | null;
}

/** The area's text; the two boundaries (a selection's anchor and focus, or a range's ends) as offsets. */
export function readArea(root: Node, a?: Boundary | null, b?: Boundary | null): AreaRead {
  let out = '';
  let pendingFeed = false;
  const found: (number | null)[] = [null, null];
  const wanted = [a ?? null, b ?? null];

  const here = (): number => out.length + (pendingFeed && out !== '' && !out.endsWith('\n') ? 1 : 0);
  const add = (s: string) => {
    if (s === '') return;
    if (pendingFeed && out !== '' && !out.endsWith('\n')) out += '\n';
    pendingFeed = false;
    out += s;
  };
  const meet = (node: Node, offset: number, at: number) => {
    wanted.forEach((w, i) => {
      if (w && found[i] === null && w.node === node && w.offset === offset) found[i] = at;
    });
  };

  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const text = node.nodeValue ?? '';
      const start = here();
      wanted.forEach((w, i) => {
        if (w && found[i] === null && w.node === node) found[i] = start + Math.min(w.offset, text.length);
      });
      add(text);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const el = node as Element;
    if (el.tagName === 'BR') {
      add('\n');
      return;
    }
    const block = node !== root && BLOCKS.has(el.tagName);
    if (block) pendingFeed = true;
    const kids = node.childNodes;
    for (let i = 0; i < kids.length; i++) {
      meet(node, i, here());
      walk(kids[i]);
    }
    meet(node, kids.length, here());
    if (block) pendingFeed = true;
  };
  walk(root);
  if (out.endsWith('\n')) out = out.slice(0, -1);
  const clamp = (n: number) => Math.min(n, out.length);
  const range: [number, number] | null =
    found[0] !== null && found[1] !== null ? [clamp(Math.min(found[0], found[1])), clamp(Math.max(found[0], found[1]))] : null;
  return { text: out, range };
}

/** The text offset range of the page selection inside the area, or null. */
export function selectionIn(root: HTMLElement, sel: Selection | null = root.ownerDocument.getSelection()): [number, number] | null {
  if (!sel || sel.rangeCount === 0 || !sel.anchorNode || !sel.focusNode) return null;
  if (!root.contains(sel.anchorNode) || !root.contains(sel.focusNode)) return null;
  return readArea(root, { node: sel.anchorNode, offset: sel.anchorOffset }, { node: sel.focusNode, offset: sel.focusOffset }).range;
}

/** A static or live range's offsets inside the area, or null. */
export function rangeIn(root: HTMLElement, r: { startContainer: Node; startOffset: number; endContainer: Node; endOffset: number }): [number, number] | null {
  if (!root.contains(r.startContainer) || !root.contains(r.endContainer)) return null;
  return readArea(root, { node: r.startContainer, offset: r.startOffset }, { node: r.endContainer, offset: r.endOffset }).range;
}

/** The DOM position of a text offset inside the area (for placing a caret or measuring). */
export function positionOf(root: Node, offset: number): Boundary {
  let seen = 0;
  let last: Boundary = { node: root, offset: 0 };
  const walker = (root.ownerDocument ?? document).createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let n: Node | null = walker.currentNode; n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) {
      const len = n.nodeValue?.length ?? 0;
      if (offset <= seen + len) return { node: n, offset: offset - seen };
      seen += len;
      last = { node: n, offset: len };
    } else if ((n as Element).tagName === 'BR') {
      if (offset <= seen) return { node: n.parentNode ?? root, offset: Array.prototype.indexOf.call(n.parentNode?.childNodes ?? [], n) };
      seen += 1;
    }
  }
  return last;
}
