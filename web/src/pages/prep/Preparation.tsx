import { useState } from 'react';
import { useApp } from '../../app/context';
import { ElementChip } from '../../kit/Badges';
import { Pebble } from '../../kit/Pebble';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import { modelName } from '../../kit/clock';
import { kindName } from '../../formats/catalogue';
import { englishOnlyName } from '../settings/models';
import { newSessionSections, prepPaths, titleAfterChoice } from '../../formats/sections';

export const PERSON_MAX = 40;
export const LANGUAGES: ReadonlyArray<{ code: string; label: string }> = [
  { code: 'auto', label: '' },
  { code: 'en', label: 'English' },
  { code: 'de', label: 'Deutsch' },
  { code: 'fr', label: 'Français' },
  { code: 'it', label: 'Italiano' },
];

let nextSection = 1000;
/** A fresh id for a section added by hand: "p" and a page-wide counter from 1000. */
export function newSectionId(): string {
  return `p${nextSection++}`;
}

/** The preparation of a new meeting: its path, sections, people and language. */
export function Preparation() {
  const { controller } = useApp();
  const f = useStore(controller.facts);
  const [person, setPerson] = useState('');
  const paths = prepPaths();
  // A speech model that hears English only writes English words for any speech: another
  // language cannot be chosen for it (one chosen before stays shown as chosen).
  const englishOnly = f.engine?.model && englishOnlyName(f.engine.model) ? modelName(f.engine.model) : null;
  const hears = (code: string) => !englishOnly || code === 'auto' || code === 'en';

  const choose = (id: string, pathTitle: string) => {
    controller.setFormatId(id);
    controller.setSections(newSessionSections(id));
    controller.setTitle(titleAfterChoice(f.title, pathTitle));
  };

  return (
    <div className="app-prep" data-testid="prep">
      <section className="app-card">
        <h2>{translate('ossler.prep.path')}</h2>
        <div className="app-paths" role="radiogroup" aria-label={translate('ossler.prep.path')}>
          {paths.map((p) => (
            <button
              key={p.id}
              type="button"
              role="radio"
              aria-checked={f.formatId === p.id}
              className="app-path"
              data-path={p.id}
              onClick={() => choose(p.id, p.title)}
            >
              <span className="app-path-name">{p.id === 'interview' ? translate('ossler.prep.interview') : p.title}</span>
              <span className="app-path-detail">{p.detail}</span>
            </button>
          ))}
        </div>
      </section>

      <section className="app-card">
        <h2>{translate('ossler.prep.sectionsHeading')}</h2>
        <ol className="app-prep-sections" data-testid="prep-sections">
          {f.sections.map((s, i) => (
            <li key={s.id} className="app-prep-section">
              {s.kind && <ElementChip kind={s.kind} label={kindName(s.kind)} />}
              <input
                value={s.title}
                aria-label={translate('ossler.prep.sectionTitle', { n: i + 1 })}
                onChange={(e) => {
                  const title = e.target.value;
                  controller.setSections((prev) => prev.map((x) => (x.id === s.id ? { ...x, title } : x)));
                }}
              />
              <button
                type="button"
                className="kit-icon-button"
                aria-label={translate('ossler.prep.removeSection', { title: s.title })}
                disabled={f.sections.length <= 1}
                onClick={() => controller.setSections((prev) => prev.filter((x) => x.id !== s.id))}
              >
                ×
              </button>
              {s.prompt && <span className="app-prompt">{s.prompt}</span>}
            </li>
          ))}
        </ol>
        <button
          type="button"
          className="kit-button quiet"
          onClick={() => controller.setSections((prev) => [...prev, { id: newSectionId(), title: translate('ossler.live.newSection'), entries: [] }])}
        >
          {translate('ossler.prep.addSection')}
        </button>
      </section>

      <section className="app-card">
        <h2>{translate('ossler.prep.people')}</h2>
        <ul className="app-people" data-testid="prep-people">
          {f.speakers.map((s) => (
            <li key={s.id} className="app-person">
              <Pebble name={s.name} seed={s.seed} size={24} />
              {s.name}
              {s.id !== 'you' && (
                <button type="button" className="kit-icon-button" aria-label={translate('ossler.prep.removePerson', { name: s.name })} onClick={() => controller.removeSpeaker(s.id)}>
                  ×
                </button>
              )}
            </li>
          ))}
        </ul>
        <input
          value={person}
          maxLength={PERSON_MAX}
          placeholder={translate('ossler.prep.addPerson')}
          aria-label={translate('ossler.prep.addPerson')}
          // At most 40 characters, cut between characters (a code unit cut would split a pictograph).
          onChange={(e) => setPerson(Array.from(e.target.value).slice(0, PERSON_MAX).join(''))}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
            e.preventDefault();
            if (person.trim()) controller.addSpeaker(person.trim());
            setPerson('');
          }}
        />
        <label className="app-lang">
          {translate('ossler.prep.language')}
          <select value={f.lang} onChange={(e) => controller.setLang(e.target.value)}>
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code} disabled={!hears(l.code) && l.code !== f.lang}>
                {l.code === 'auto' ? translate('ossler.prep.langAuto') : l.label}
              </option>
            ))}
          </select>
        </label>
        {englishOnly && (
          <p className={hears(f.lang) ? 'app-hint' : 'app-error'} data-testid="prep-english-only">
            {translate('ossler.prep.englishOnly', { model: englishOnly })}
          </p>
        )}
        <p className="app-hint">{translate('ossler.prep.note')}</p>
      </section>
    </div>
  );
}
