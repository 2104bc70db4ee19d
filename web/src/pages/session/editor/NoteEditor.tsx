// The Markdown mode of the session document: the whole note in a plain text area over a
// highlighted copy of the same text.

import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { INLINE_EDIT_ATTR, isComposing } from '../../../kit/escape';
import { translate } from '../../../i18n/translate';
import type { EditRecord, NoteSnapshot } from '../../../session/note/references';
import { notePrefixLength } from './flow';
import { editRange, trackStart, trackUpdate, type EditRange, type LineTrack } from './track';

export interface NoteEditorProps {
  snapshot: NoteSnapshot;
  onCommit(edit: EditRecord): void;
}

const HEADING = /^#{1,6} /;
const TASK = /^- \[( |x)\] /;
const INLINE = /(\*\*[^*\n]+\*\*|\(\d+:\d{2}(?::\d{2})?\))/g;

function inline(line: string, key: number): ReactNode[] {
  return line.split(INLINE).map((part, i) => {
    if (i % 2 === 0) return part;
    return (
      <span key={`${key}-${i}`} className={part.startsWith('**') ? 'md-strong' : 'md-time'}>
        {part}
      </span>
    );
  });
}

/** The highlighted copy of a note. */
export function highlightNote(text: string): ReactNode[] {
  const lines = text.split('\n');
  let fmEnd = -1;
  if (lines[0] === '---') {
    const close = lines.indexOf('---', 1);
    fmEnd = close < 0 ? lines.length - 1 : close;
  }
  return lines.map((line, i) => {
    let cls = '';
    let body: ReactNode[] = [line];
    if (i <= fmEnd) cls = 'md-front';
    else if (HEADING.test(line)) cls = 'md-heading';
    else if (line.startsWith('> [')) cls = 'md-callout';
    else if (line.startsWith('>')) cls = 'md-quote';
    else if (line.startsWith('![[') || line.startsWith('[[')) cls = 'md-embed';
    else if (TASK.test(line)) body = [<span key="t" className="md-task">{line.slice(0, 6)}</span>, ...inline(line.slice(6), i)];
    else body = inline(line, i);
    return (
      <Fragment key={i}>
        {cls ? <span className={cls}>{line}</span> : body}
        {i < lines.length - 1 ? '\n' : null}
      </Fragment>
    );
  });
}

export function NoteEditor({ snapshot, onCommit }: NoteEditorProps) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const [text, setText] = useState(snapshot.text);
  const base = useRef<NoteSnapshot>(snapshot);
  const track = useRef<LineTrack>(trackStart(snapshot.text));
  const dirty = useRef(false);
  const before = useRef<EditRange | null>(null);
  const commitRef = useRef(onCommit);
  commitRef.current = onCommit;
  const textRef = useRef(text);
  textRef.current = text;

  const focused = () => !!ref.current && ref.current.ownerDocument.activeElement === ref.current;

  // New lines arrived: the area takes them unless the user edits; then the old snapshot stays.
  useEffect(() => {
    if (snapshot.text === base.current.text) {
      base.current = snapshot;
      return;
    }
    if (dirty.current && focused()) return;
    base.current = snapshot;
    track.current = trackStart(snapshot.text);
    dirty.current = false;
    setText(snapshot.text);
  }, [snapshot]);

  const record = (value: string): EditRecord => ({ snapshot: base.current, text: value, origins: trackUpdate(track.current, value, notePrefixLength).origins });

  const commit = () => {
    const value = textRef.current;
    if (!dirty.current) return;
    dirty.current = false;
    if (value === base.current.text) return;
    commitRef.current(record(value));
  };

  const restore = () => {
    dirty.current = false;
    track.current = trackStart(base.current.text);
    setText(base.current.text);
  };

  // Leaving with an uncommitted change commits it.
  useEffect(
    () => () => {
      if (dirty.current && textRef.current !== base.current.text) commitRef.current(record(textRef.current));
    },
    [],
  );

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  }, [text]);

  return (
    <div className="sp-note-editor">
      <pre className="sp-note-copy" aria-hidden="true">
        {highlightNote(text)}
        {'\n'}
      </pre>
      <textarea
        ref={ref}
        className="sp-note-area"
        data-testid="note-editor"
        value={text}
        spellCheck={false}
        aria-label={translate('ossler.doc.markdownLabel')}
        onFocus={(e) => e.currentTarget.setAttribute(INLINE_EDIT_ATTR, '')}
        onBlur={(e) => {
          e.currentTarget.removeAttribute(INLINE_EDIT_ATTR);
          commit();
        }}
        onKeyDown={(e) => {
          const el = e.currentTarget;
          if (e.key === 'Escape' && !isComposing(e.nativeEvent)) {
            e.preventDefault();
            e.stopPropagation();
            restore();
            return;
          }
          if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
            e.preventDefault();
            el.blur();
            return;
          }
          before.current = { from: el.selectionStart, to: el.selectionEnd };
        }}
        onBeforeInput={(e) => {
          const el = e.currentTarget;
          before.current = { from: el.selectionStart, to: el.selectionEnd };
        }}
        onChange={(e) => {
          const el = e.currentTarget;
          const value = el.value;
          const range = editRange(track.current.text, value, el.selectionEnd, before.current);
          before.current = null;
          track.current = trackUpdate(track.current, value, notePrefixLength, range);
          dirty.current = true;
          setText(value);
        }}
      />
    </div>
  );
}
