import { useState } from 'react';
import { translate } from '../i18n/translate';
import { useInlineEdit } from './inline-edit';

export interface EditableLineProps {
  text: string;
  canEdit: boolean;
  onCommit(text: string): void;
  className?: string;
}

/** A line that turns into an inline edit on click or focus. */
export function EditableLine({ text, canEdit, onCommit, className }: EditableLineProps) {
  // The text the edit opened with, while one is under way: the line keeps drawing it, so a text
  // that changes meanwhile (a participant's edit) neither replaces what is typed nor is
  // written over by a field left untouched.
  const [editing, setEditing] = useState<string | null>(null);
  const handlers = useInlineEdit({ save: onCommit, close: () => setEditing(null), value: editing ?? text });
  const open = () => setEditing((was) => was ?? text);
  if (!canEdit) return <span className={className}>{text}</span>;
  return (
    <span
      className={`kit-editable ${className ?? ''}`}
      role="textbox"
      tabIndex={0}
      title={translate('shell.edit.lineTitle')}
      contentEditable={editing !== null ? 'plaintext-only' : false}
      suppressContentEditableWarning
      onClick={open}
      onFocus={(e) => {
        open();
        handlers.onFocus(e);
      }}
      onKeyDown={handlers.onKeyDown}
      onBlur={handlers.onBlur}
    >
      {editing ?? text}
    </span>
  );
}
