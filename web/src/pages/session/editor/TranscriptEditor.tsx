// The transcript of one section, edited in place as plain text.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { INLINE_EDIT_ATTR, isComposing } from '../../../kit/escape';
import { translate } from '../../../i18n/translate';
import type { Entry, Speaker, Word } from '../../../session/doc/types';
import { positionOf, rangeIn, readArea, selectionIn } from './area';
import { flowMarkup, flowPrefixLength, flowSnapshot, labelFunction, type FlowSnapshot } from './flow';
import type { FlowEditRecord } from './flowRead';
import { markPlayingLine } from './playingHighlight';
import { editRange, trackStart, trackUpdate, type EditRange, type LineTrack } from './track';

export interface TranscriptEditorProps {
  entries: readonly Entry[];
  speakers: readonly Speaker[];
  placeholder?: string | null;
  playing?: number | null;
  /** Entries the engine heard again and changed a moment ago: their time chips are marked. */
  revised?: readonly number[];
  onCommit(edit: FlowEditRecord): void;
  onTimeClick?(seconds: number): void;
  timePlays?(seconds: number): boolean;
  locked?: boolean;
  lockedMessage?: string;
  markLabel?: string;
  wordsOf?(entry: Entry, from: number, to: number): Word[] | null;
  onMark?(entryId: number, words: Word[]): void;
  nameMenu?(entryId: number, close: () => void): ReactNode;
}

interface EditSession {
  snapshot: FlowSnapshot;
  track: LineTrack;
}

const GAP = 4;

/** Whether contenteditable="plaintext-only" works here (typed Enter then adds a line feed). */
function plaintextOnly(): boolean {
  if (typeof document === 'undefined') return false;
  const d = document.createElement('div');
  d.contentEditable = 'plaintext-only';
  return d.contentEditable === 'plaintext-only';
}

export function TranscriptEditor(props: TranscriptEditorProps) {
  const { entries, speakers, locked = false } = props;
  const p = useRef(props);
  p.current = props;
  const box = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLDivElement>(null);
  const session = useRef<EditSession | null>(null);
  const dirty = useRef(false);
  const before = useRef<EditRange | null>(null);
  const written = useRef<string | null>(null);
  const [menu, setMenu] = useState<{ entry: number; left: number; top: number } | null>(null);
  const [mark, setMark] = useState<{ entry: number; words: Word[]; left: number; top: number } | null>(null);
  const [mode] = useState(() => (plaintextOnly() ? 'plaintext-only' : 'true'));

  // The page renders with every change of a meeting (levels, the clock, partial lines): the
  // text is built again only when the lines or the names change.
  const room = translate('ossler.session.room');
  const shown = useMemo(() => {
    const label = labelFunction(speakers, room);
    return { snap: flowSnapshot(entries, label), markup: flowMarkup(entries, label) };
  }, [entries, speakers, room]);
  const { snap, markup } = shown;
  const current = useRef(shown);
  current.current = shown;
  // Whether the area may differ from what shows: its text or nodes changed since it was last
  // compared, or what shows changed. Reading the area back costs a walk over every line.
  const watch = useRef<{ obs: MutationObserver | null; changed: boolean }>({ obs: null, changed: false });
  const compared = useRef<typeof shown | null>(null);
  const stale = useRef(true);

  const focused = () => !!area.current && area.current.ownerDocument.activeElement === area.current;
  const editing = () => dirty.current && focused();

  const startSession = () => {
    const el = area.current;
    if (!el || p.current.locked) {
      session.current = null;
      return;
    }
    const s = current.current.snap;
    session.current = { snapshot: s, track: trackUpdate(trackStart(s.text), readArea(el).text, flowPrefixLength) };
  };

  const write = () => {
    const el = area.current;
    if (!el) return;
    el.innerHTML = current.current.markup;
    written.current = current.current.markup;
    watch.current.obs?.takeRecords();
    watch.current.changed = false;
    if (focused()) startSession();
  };

  const decorate = () => {
    const el = area.current;
    if (!el) return;
    for (const chip of el.querySelectorAll<HTMLElement>('.ts-chip')) {
      const sec = Number(chip.dataset.sec);
      if (chip.dataset.sec !== undefined && chip.dataset.sec !== '' && Number.isFinite(sec) && p.current.timePlays?.(sec)) {
        chip.setAttribute('data-plays', '');
        chip.title = translate('ossler.flow.playFrom', { time: chip.dataset.time ?? '' });
      } else {
        chip.removeAttribute('data-plays');
        chip.removeAttribute('title');
      }
      if (p.current.playing !== null && p.current.playing !== undefined && chip.dataset.entry === String(p.current.playing)) chip.setAttribute('aria-current', 'true');
      else chip.removeAttribute('aria-current');
      if (p.current.revised?.includes(Number(chip.dataset.entry))) {
        chip.setAttribute('data-revised', '');
        chip.setAttribute('aria-description', translate('ossler.flow.revised'));
      } else {
        chip.removeAttribute('data-revised');
        chip.removeAttribute('aria-description');
      }
    }
    markPlayingLine(el, p.current.playing ?? null);
  };

  // Showing: the current entries are written whenever what shows differs, unless the user edits.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const w = watch.current;
    if (!w.obs && typeof MutationObserver !== 'undefined') {
      w.obs = new MutationObserver(() => {
        w.changed = true;
      });
      w.obs.observe(el, { childList: true, characterData: true, subtree: true });
    }
    if (w.changed || (w.obs?.takeRecords().length ?? 1) > 0 || compared.current !== shown) stale.current = true;
    w.changed = false;
    compared.current = shown;
    if (stale.current && !editing()) {
      stale.current = false;
      if (readArea(el).text !== snap.text || written.current !== markup) write();
    }
    decorate();
  });

  useLayoutEffect(
    () => () => {
      watch.current.obs?.disconnect();
      watch.current.obs = null;
    },
    [],
  );

  useEffect(() => {
    const el = area.current;
    return () => {
      if (el) markPlayingLine(el, null);
      // Going away with an uncommitted edit commits it, as leaving the area does.
      commit(el);
    };
  }, []);

  // The menu closes when its entry goes or the editor locks.
  useEffect(() => {
    if (menu && (locked || !entries.some((e) => e.id === menu.entry))) setMenu(null);
  }, [menu, locked, entries]);

  useEffect(() => {
    if (!menu) return;
    const doc = area.current?.ownerDocument ?? document;
    const onDown = (e: PointerEvent | MouseEvent) => {
      const t = e.target as Element | null;
      if (t?.closest('.sp-name-menu') || t?.closest('.name-chip')) return;
      setMenu(null);
    };
    doc.addEventListener('mousedown', onDown);
    return () => doc.removeEventListener('mousedown', onDown);
  }, [menu]);

  // The mark button follows the selection.
  useEffect(() => {
    const el = area.current;
    if (!el || locked || !props.wordsOf || !props.onMark || !props.markLabel) {
      setMark(null);
      return;
    }
    const doc = el.ownerDocument;
    const onSel = () => setMark(markFor());
    doc.addEventListener('selectionchange', onSel);
    return () => doc.removeEventListener('selectionchange', onSel);
  }, [locked, props.wordsOf, props.onMark, props.markLabel]);

  const markFor = (): { entry: number; words: Word[]; left: number; top: number } | null => {
    const el = area.current;
    const wrap = box.current;
    const wordsOf = p.current.wordsOf;
    if (!el || !wrap || !wordsOf || dirty.current) return null;
    const sel = el.ownerDocument.getSelection();
    if (!sel || sel.isCollapsed) return null;
    const s = current.current.snap;
    if (readArea(el).text !== s.text) return null;
    const range = selectionIn(el, sel);
    if (!range || range[0] === range[1]) return null;
    const lines = s.text.split('\n');
    let start = 0;
    let line = -1;
    for (let i = 0; i < lines.length; i++) {
      const end = start + lines[i].length;
      if (range[0] >= start && range[0] <= end) {
        line = i;
        break;
      }
      start = end + 1;
    }
    if (line < 0 || range[1] > start + lines[line].length) return null;
    const id = s.ids[line];
    if (id === null || s.more[line + 1] === id) return null;
    const entry = current.current.snap && p.current.entries.find((e) => e.id === id);
    if (!entry || entry.text.includes('\n')) return null;
    const prefix = flowPrefixLength(lines[line]);
    const to = range[1] - start - prefix;
    if (to <= 0) return null;
    const words = wordsOf(entry, Math.max(0, range[0] - start - prefix), to);
    if (!words || words.length === 0) return null;
    const rects = sel.getRangeAt(0).getClientRects();
    const last = rects[rects.length - 1];
    const outer = wrap.getBoundingClientRect();
    const left = last ? Math.max(0, Math.min(last.right - outer.left, outer.width)) : 0;
    const top = last ? last.bottom - outer.top + GAP : 0;
    return { entry: id, words, left, top };
  };

  const commit = (el: HTMLDivElement | null = area.current) => {
    const s = session.current;
    session.current = null;
    const wasDirty = dirty.current;
    dirty.current = false;
    if (!el || !s || p.current.locked || !wasDirty) return;
    const text = readArea(el).text;
    if (text === current.current.snap.text) return;
    const track = trackUpdate(s.track, text, flowPrefixLength);
    p.current.onCommit({ snapshot: s.snapshot, text, origins: track.origins });
  };

  const restore = () => {
    dirty.current = false;
    write();
    startSession();
  };

  const onBeforeInput = (e: InputEvent) => {
    const el = area.current;
    const s = session.current;
    before.current = null;
    if (!el || !s || e.inputType.startsWith('history')) return;
    if (readArea(el).text !== s.track.text) return;
    const targets = typeof e.getTargetRanges === 'function' ? e.getTargetRanges() : [];
    const r = targets.length === 1 ? rangeIn(el, targets[0]) : selectionIn(el);
    if (r) before.current = { from: r[0], to: r[1] };
  };

  const onInput = () => {
    const el = area.current;
    if (!el) return;
    dirty.current = true;
    setMenu(null);
    setMark(null);
    if (!session.current) startSession();
    const s = session.current;
    if (!s) return;
    const sel = el.ownerDocument.getSelection();
    const read =
      sel && sel.focusNode && el.contains(sel.focusNode)
        ? readArea(el, { node: sel.focusNode, offset: sel.focusOffset }, { node: sel.focusNode, offset: sel.focusOffset })
        : readArea(el);
    const caret = read.range ? read.range[1] : null;
    const range = editRange(s.track.text, read.text, caret, before.current);
    before.current = null;
    s.track = trackUpdate(s.track, read.text, flowPrefixLength, range);
  };

  // Native listeners: React's synthetic beforeinput lacks the target ranges.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const bi = (e: Event) => onBeforeInput(e as InputEvent);
    el.addEventListener('beforeinput', bi);
    return () => el.removeEventListener('beforeinput', bi);
  }, []);

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape' && !isComposing(e.nativeEvent)) {
      e.preventDefault();
      e.stopPropagation();
      setMenu(null);
      restore();
      return;
    }
    if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      area.current?.blur();
      return;
    }
    if (e.key === 'Enter' && mode !== 'plaintext-only' && !isComposing(e.nativeEvent)) {
      e.preventDefault();
      insertFeed();
    }
  };

  /** Plain Enter where the area is not plain-text: a line feed at the caret. */
  const insertFeed = () => {
    const el = area.current;
    const sel = el?.ownerDocument.getSelection();
    if (!el || !sel || sel.rangeCount === 0) return;
    const r = sel.getRangeAt(0);
    r.deleteContents();
    const node = el.ownerDocument.createTextNode('\n');
    r.insertNode(node);
    r.setStartAfter(node);
    r.collapse(true);
    sel.removeAllRanges();
    sel.addRange(r);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };

  const onMouseDown = (e: React.MouseEvent) => {
    const t = e.target as HTMLElement;
    const ts = t.closest('.ts-chip[data-plays]');
    if (ts) {
      e.preventDefault();
      return;
    }
    if (t.closest('.name-chip') && p.current.nameMenu && !p.current.locked) e.preventDefault();
  };

  const onClick = (e: React.MouseEvent) => {
    const t = e.target as HTMLElement;
    const ts = t.closest<HTMLElement>('.ts-chip[data-plays]');
    if (ts) {
      const sec = Number(ts.dataset.sec);
      if (Number.isFinite(sec)) p.current.onTimeClick?.(sec);
      return;
    }
    const chip = t.closest<HTMLElement>('.name-chip');
    if (chip && p.current.nameMenu && !p.current.locked && !editing()) {
      const id = Number(chip.dataset.entry);
      if (menu?.entry === id) {
        setMenu(null);
        return;
      }
      const wrap = box.current?.getBoundingClientRect();
      const r = chip.getBoundingClientRect();
      if (!wrap) return;
      setMenu({ entry: id, left: Math.max(0, r.left - wrap.left), top: r.bottom - wrap.top + GAP });
    }
  };

  const menuRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const m = menuRef.current;
    const wrap = box.current;
    if (!m || !wrap || !menu) return;
    const over = m.offsetLeft + m.offsetWidth - wrap.clientWidth;
    if (over > 0) m.style.left = `${Math.max(0, menu.left - over)}px`;
    m.scrollIntoView?.({ block: 'nearest' });
  }, [menu]);

  return (
    <div ref={box} className="sp-flow-box">
      {locked && props.lockedMessage && (
        <p className="sp-flow-locked" role="status">
          {props.lockedMessage}
        </p>
      )}
      <div
        ref={area}
        className="sp-flow"
        data-testid="transcript-editor"
        contentEditable={locked ? false : (mode as 'true')}
        suppressContentEditableWarning
        spellCheck={false}
        role="textbox"
        aria-multiline="true"
        aria-readonly={locked || undefined}
        aria-label={translate('ossler.flow.label')}
        data-placeholder={props.placeholder ?? undefined}
        onFocus={(e) => {
          e.currentTarget.setAttribute(INLINE_EDIT_ATTR, '');
          dirty.current = false;
          startSession();
        }}
        onBlur={(e) => {
          e.currentTarget.removeAttribute(INLINE_EDIT_ATTR);
          commit();
        }}
        onInput={onInput}
        onKeyDown={onKeyDown}
        onMouseDown={onMouseDown}
        onClick={onClick}
      />
      {menu && props.nameMenu && (
        <div ref={menuRef} className="sp-name-menu" style={{ left: menu.left, top: menu.top }}>
          {props.nameMenu(menu.entry, () => setMenu(null))}
        </div>
      )}
      {mark && props.markLabel && (
        <button
          type="button"
          className="kit-button sp-mark"
          style={{ left: mark.left, top: mark.top }}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            const m = mark;
            area.current?.ownerDocument.getSelection()?.removeAllRanges();
            area.current?.blur();
            setMark(null);
            p.current.onMark?.(m.entry, m.words);
          }}
        >
          {props.markLabel}
        </button>
      )}
    </div>
  );
}

/** Places the caret at a text offset of the area (for tests and keyboard helpers). */
export function placeCaret(area: HTMLElement, offset: number): void {
  const pos = positionOf(area, offset);
  const sel = area.ownerDocument.getSelection();
  if (!sel) return;
  const r = area.ownerDocument.createRange();
  r.setStart(pos.node, pos.offset);
  r.collapse(true);
  sel.removeAllRanges();
  sel.addRange(r);
}
