// The session document, read-only: what the reading view of a stored session shows.

import { ElementChip } from '../../../kit/Badges';
import { DefaultPortrait } from '../../../kit/Pebble';
import { translate } from '../../../i18n/translate';
import { kindName } from '../../../formats/catalogue';
import { formatClock } from '../../../session/clock';
import type { Section, Speaker } from '../../../session/doc/types';
import { SummaryCard } from './SummaryCard';

export interface DocumentView {
  title: string;
  elapsed: number;
  live: boolean;
  ended: boolean;
  allowEdits: boolean;
  synced: boolean;
  speakers: readonly Speaker[];
  sections: readonly Section[];
}

function labelOf(speakers: readonly Speaker[], id: string): string {
  if (id === '') return translate('ossler.session.room');
  return speakers.find((s) => s.id === id)?.name ?? '?';
}

export function NotesDocView({ view, testId = 'notes-doc-view' }: { view: DocumentView; testId?: string }) {
  return (
    <article className="sp-doc sp-doc-read" data-find-area data-testid={testId}>
      {view.sections.map((section) => {
        const seeds = section.entries.filter((e) => e.src === 'seed');
        const lines = section.entries.filter((e) => e.src !== 'seed');
        const summary = section.summary && (section.summary.text !== '' || section.summary.actions.length > 0) ? section.summary : null;
        return (
          <section key={section.id} className="app-doc-section sp-section" data-section-block={section.id}>
            <h2 className="sp-section-head">{section.kind ? <ElementChip kind={section.kind} label={kindName(section.kind)} /> : section.title}</h2>
            {section.prompt && <p className="app-prompt">{section.prompt}</p>}
            {summary && <SummaryCard section={section} summary={summary} edits={null} refreshing={false} />}
            {seeds.map((e) => (e.text.trim() ? <p key={e.id} className="sp-seed">{e.text}</p> : null))}
            {lines.length > 0 && (
              <ol className="app-lines">
                {lines.map((e) => {
                  const speaker = view.speakers.find((s) => s.id === e.speakerId);
                  return (
                    <li key={e.id} className="app-line">
                      <DefaultPortrait id={e.speakerId} seed={speaker?.seed ?? 0} size={24} />
                      <span className="app-line-who">
                        {labelOf(view.speakers, e.speakerId)} · {formatClock(e.at)}
                      </span>
                      <span className="app-line-text">{e.text}</span>
                    </li>
                  );
                })}
              </ol>
            )}
            {section.entries.length === 0 && !summary && <p className="app-note">{translate('shell.notes.empty')}</p>}
          </section>
        );
      })}
    </article>
  );
}
