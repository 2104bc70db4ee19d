// The title control and the End button of a session's page head.

import { useState } from 'react';
import { useInlineEdit } from '../../kit/inline-edit';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import type { SessionPagePort } from '../../session/controller/pagePort';

export function TitleControl({ port }: { port: SessionPagePort }) {
  const s = useStore(port.state);
  // The title the edit started from, while one is under way. The handlers live as long as the
  // field: a title that lands meanwhile (the meeting's, on attaching) neither ends the edit
  // unsaved nor is written over by a field left untouched.
  const [editing, setEditing] = useState<string | null>(null);
  const handlers = useInlineEdit({
    value: editing ?? s.title,
    save: (t) => {
      if (t.trim()) port.setTitle(t.trim());
    },
    close: () => setEditing(null),
  });
  if (editing !== null) {
    return (
      <input
        type="text"
        className="app-title-input"
        data-testid="title-field"
        autoFocus
        defaultValue={editing}
        aria-label={translate('ossler.head.sessionTitle')}
        onFocus={(e) => {
          handlers.onFocus(e);
          e.currentTarget.select();
        }}
        onKeyDown={handlers.onKeyDown}
        onBlur={handlers.onBlur}
      />
    );
  }
  return (
    <h1 className="app-title">
      <button type="button" className="sp-title-button" title={translate('ossler.live.selectRename')} data-testid="session-title" onClick={() => setEditing(s.title)}>
        {s.title}
      </button>
    </h1>
  );
}

export function EndControl({ port }: { port: SessionPagePort }) {
  const s = useStore(port.state);
  if (s.phase !== 'live') return null;
  return (
    <button
      type="button"
      className="kit-button danger"
      data-testid="session-end"
      onClick={(e) => {
        // The second click of a double click (on Start the meeting, which this button
        // replaces) asks nothing: ending takes a click of its own.
        if (e.detail > 1) return;
        void port.endSession();
      }}
    >
      {translate(s.attached ? 'ossler.live.detach' : 'ossler.live.end')}
    </button>
  );
}
