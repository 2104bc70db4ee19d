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
  const [editing, setEditing] = useState(false);
  const handlers = useInlineEdit({ save: onCommit, close: () => setEditing(false), value: text });
  if (!canEdit) return <span className={className}>{text}</span>;
  return (
    <span
      className={`kit-editable ${className ?? ''}`}
      role="textbox"
      tabIndex={0}
      title={translate('shell.edit.lineTitle')}
      contentEditable={editing ? 'plaintext-only' : false}
      suppressContentEditableWarning
      onClick={() => setEditing(true)}
      onFocus={(e) => {
        setEditing(true);
        handlers.onFocus(e);
      }}
      onKeyDown={handlers.onKeyDown}
      onBlur={handlers.onBlur}
    >
      {text}
    </span>
  );
}
