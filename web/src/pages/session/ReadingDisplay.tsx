// A stored session for reading: the timeline, the ended and path cards, the speakers and
// the read-only document.

import { translate } from '../../i18n/translate';
import type { SessionDoc } from '../../session/doc/types';
import { NotesDocView } from './document/NotesDocView';
import { EndedCard, PathCard, StaticVoicesCard } from './rail/Cards';
import { SessionTimeline } from './timeline/SessionTimeline';

export function ReadingDisplay({ doc }: { doc: SessionDoc }) {
  return (
    <div className="sp-page sp-reading" data-testid="reading-display">
      <SessionTimeline segments={doc.segments} sections={doc.sections} speakers={doc.speakers} activity={doc.activity} now={doc.elapsed} ended={doc.phase === 'done'} />
      <div className="sp-grid">
        <aside className="app-rail sp-rail">
          <EndedCard sections={doc.sections} elapsed={doc.elapsed} title={doc.phase === 'live' ? translate('ossler.read.notEnded') : undefined} />
          <PathCard
            sections={doc.sections}
            live={false}
            current={null}
            locked={false}
            blockOf={(id) => document.querySelector<HTMLElement>(`[data-section-block="${CSS.escape(id)}"]`)}
          />
          <StaticVoicesCard speakers={doc.speakers} />
        </aside>
        <NotesDocView
          testId="reading-doc"
          view={{ title: doc.title, elapsed: doc.elapsed, live: false, ended: doc.phase === 'done', allowEdits: false, synced: false, speakers: doc.speakers, sections: doc.sections }}
        />
      </div>
    </div>
  );
}
