import { useApp } from '../../app/context';
import { ElementChip } from '../../kit/Badges';
import { formatClock } from '../../kit/clock';
import { Pebble } from '../../kit/Pebble';
import { RichMarkdown } from '../../kit/RichMarkdown';
import { actionText } from '../../kit/stored-text';
import { translate } from '../../i18n/translate';
import type { SessionDoc, Speaker } from '../../session/doc/types';
import { kindName } from '../../formats/catalogue';

function speakerName(s: Speaker | undefined, id: string): string {
  if (!id) return translate('ossler.session.room');
  if (id === 'you' && (!s || !s.name)) return translate('ossler.session.you');
  return s?.name || id;
}

/** A stored session, read-only: its length, sections and speakers beside the document. */
function PlainReading({ doc }: { doc: SessionDoc }) {
  const byId = new Map(doc.speakers.map((s) => [s.id, s]));
  const anchor = (id: string) => `read-${doc.id}-${id}`;
  return (
    <div className="app-reading">
      <aside className="app-rail">
        <section className="app-card">
          <h3>{translate('ossler.read.length')}</h3>
          <p className="app-clock">{formatClock(doc.elapsed)}</p>
        </section>
        <section className="app-card">
          <h3>{translate('ossler.read.sections')}</h3>
          <ol className="app-rail-list">
            {doc.sections.map((s) => (
              <li key={s.id}>
                <a href={`#${anchor(s.id)}`} onClick={(e) => {
                  e.preventDefault();
                  document.getElementById(anchor(s.id))?.scrollIntoView({ block: 'start' });
                }}>
                  {s.title}
                </a>
              </li>
            ))}
          </ol>
        </section>
        <section className="app-card">
          <h3>{translate('ossler.read.speakers')}</h3>
          <ul className="app-rail-list plain">
            {doc.speakers.map((s) => (
              <li key={s.id} className="app-speaker">
                <Pebble name={speakerName(s, s.id)} seed={s.seed} size={24} />
                {speakerName(s, s.id)}
              </li>
            ))}
          </ul>
        </section>
      </aside>
      <article className="app-doc" data-testid="reading-doc">
        {doc.sections.map((s) => (
          <section key={s.id} id={anchor(s.id)} className="app-doc-section">
            <h2>
              {s.kind && <ElementChip kind={s.kind} label={kindName(s.kind)} />} {s.title}
            </h2>
            {s.prompt && <p className="app-prompt">{s.prompt}</p>}
            {s.summary && (
              <div className="app-summary">
                <RichMarkdown text={s.summary.text} />
                {s.summary.actions.length > 0 && (
                  <ul className="app-actions">
                    {s.summary.actions.map((a, i) => (
                      <li key={i}>
                        <input type="checkbox" checked={a.done} readOnly disabled /> {actionText(a.text)}
                      </li>
                    ))}
                  </ul>
                )}
              </div>
            )}
            {s.entries.length === 0 ? (
              <p className="app-note">{translate('ossler.read.empty')}</p>
            ) : (
              <ol className="app-lines">
                {s.entries.map((e) => (
                  <li key={e.id} className="app-line">
                    <span className="app-line-who">{speakerName(byId.get(e.speakerId), e.speakerId)}</span>
                    <span className="app-line-at">{formatClock(e.at)}</span>
                    <span className="app-line-text">{e.text}</span>
                  </li>
                ))}
              </ol>
            )}
          </section>
        ))}
      </article>
    </div>
  );
}

export function ReadingView({ doc }: { doc: SessionDoc }) {
  const { parts } = useApp();
  const Display = parts.readingDisplay;
  return Display ? <Display doc={doc} /> : <PlainReading doc={doc} />;
}
