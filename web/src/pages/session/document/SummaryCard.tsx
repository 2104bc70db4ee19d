// A section's summary with its actions, editable in place when edits are allowed, and the
// note that says when the summary no longer describes the transcript.

import { useState } from 'react';
import { EditableLine } from '../../../kit/EditableLine';
import { useInlineEdit } from '../../../kit/inline-edit';
import { RichMarkdown } from '../../../kit/RichMarkdown';
import { actionText } from '../../../kit/stored-text';
import { translate } from '../../../i18n/translate';
import type { Section, Summary } from '../../../session/doc/types';
import { engineName } from '../../../session/summary/engines';
import type { SummaryState } from '../../../session/summary/request';
import type { SummaryWait } from '../../../session/controller/pagePort';

/** The summary edits of a document; absent where the document is read-only. */
export interface DocumentEdits {
  setSummaryText(sectionId: string, text: string): void;
  patchAction(sectionId: string, index: number, change: { text?: string; done?: boolean } | null): void;
  addAction(sectionId: string, text: string): void;
}

export interface SummaryCardProps {
  section: Section;
  summary: Summary;
  edits: DocumentEdits | null;
  refreshing: boolean;
  onSeek?(seconds: number): void;
  seeks?(seconds: number): boolean;
}

export function SummaryCard({ section, summary, edits, refreshing, onSeek, seeks }: SummaryCardProps) {
  // The text the edit started from, while one is under way. The handlers live as long as the
  // field: a summary that lands meanwhile neither ends the edit unsaved nor is written over
  // by a field left untouched.
  const [editing, setEditing] = useState<string | null>(null);
  const handlers = useInlineEdit({
    multiline: true,
    value: editing ?? summary.text,
    save: (text) => edits?.setSummaryText(section.id, text),
    close: () => setEditing(null),
  });
  const kicker = [translate('shell.notes.summary'), summary.engine ? engineName(summary.engine) : null, refreshing ? translate('ossler.doc.refreshing') : null].filter(Boolean).join(' · ');
  return (
    <div className="sp-summary" data-testid="summary-card">
      <p className="app-kicker">{kicker}</p>
      {editing !== null && edits ? (
        <textarea
          className="sp-summary-edit"
          autoFocus
          defaultValue={editing}
          rows={Math.max(3, editing.split('\n').length + 1)}
          aria-label={translate('ossler.doc.editSummary')}
          onFocus={handlers.onFocus}
          onKeyDown={handlers.onKeyDown}
          onBlur={handlers.onBlur}
        />
      ) : (
        <div
          className={edits ? 'sp-summary-text editable' : 'sp-summary-text'}
          title={edits ? translate('ossler.doc.clickToEdit') : undefined}
          onClick={(e) => {
            if (!edits || (e.target as Element).closest('button, a')) return;
            setEditing(summary.text);
          }}
        >
          <RichMarkdown text={summary.text} onSeek={onSeek} seeks={seeks} />
        </div>
      )}
      {(summary.actions.length > 0 || edits) && (
        <ul className="app-actions">
          {summary.actions.map((a, i) => (
            <li key={i} className={a.done ? 'done' : undefined}>
              <button
                type="button"
                className="sp-check"
                aria-pressed={a.done}
                aria-label={translate(a.done ? 'ossler.doc.markOpen' : 'ossler.doc.markDone')}
                disabled={!edits}
                onClick={() => edits?.patchAction(section.id, i, { done: !a.done })}
              >
                ✓
              </button>
              <EditableLine text={actionText(a.text)} canEdit={!!edits} onCommit={(text) => edits?.patchAction(section.id, i, { text })} />
              {edits && (
                <button type="button" className="kit-icon-button" aria-label={translate('ossler.doc.removeAction')} onClick={() => edits.patchAction(section.id, i, null)}>
                  ×
                </button>
              )}
            </li>
          ))}
          {edits && (
            <li>
              <button type="button" className="kit-button quiet" onClick={() => edits.addAction(section.id, translate('ossler.session.newAction'))}>
                {translate('ossler.doc.addAction')}
              </button>
            </li>
          )}
        </ul>
      )}
    </div>
  );
}

export function SummaryNote(p: { rating: SummaryState | null; wait: SummaryWait; disabled: boolean; onUpdate(): void }) {
  if (!p.rating) return null;
  const text =
    p.rating === 'kept'
      ? translate('ossler.doc.summaryKept')
      : p.rating === 'names'
        ? translate('ossler.doc.summaryNames')
        : p.wait === 'names'
          ? translate('ossler.doc.summaryStaleWaits')
          : translate('ossler.doc.summaryStale');
  return (
    <p className="sp-summary-note app-hint">
      {text}{' '}
      <button type="button" className="kit-button quiet" disabled={p.disabled} onClick={p.onUpdate}>
        {translate(p.rating === 'names' ? 'ossler.doc.writeAgain' : 'ossler.refine.summaryUpdate')}
      </button>
    </p>
  );
}
