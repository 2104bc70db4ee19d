// The title control and the End button of a session's page head.

import { useMemo, useState } from 'react';
import { inlineEditHandlers } from '../../kit/inline-edit';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import type { SessionPagePort } from '../../session/controller/pagePort';

export function TitleControl({ port }: { port: SessionPagePort }) {
  const s = useStore(port.state);
  const [editing, setEditing] = useState(false);
  const handlers = useMemo(
    () =>
      inlineEditHandlers({
        value: s.title,
        save: (t) => {
          if (t.trim()) port.setTitle(t.trim());
        },
        close: () => setEditing(false),
      }),
    [port, s.title],
  );
  if (editing) {
    return (
      <input
        type="text"
        className="app-title-input"
        data-testid="title-field"
        autoFocus
        defaultValue={s.title}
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
      <button type="button" className="sp-title-button" title={translate('ossler.live.selectRename')} data-testid="session-title" onClick={() => setEditing(true)}>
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
