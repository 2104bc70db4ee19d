// The menu under a line's name: who said this line. The user picks a person (or types a new
// one) and gives them this line or every line of the voice, splits a voice that holds two
// people, or listens to the voice first.

import { logFailure } from '../../../platform/log';
import { useEffect, useMemo, useState } from 'react';
import { useStore } from '../../../kit/use-store';
import { translate } from '../../../i18n/translate';
import { formatClock } from '../../../session/clock';
import type { SessionDoc } from '../../../session/doc/types';
import { lineNameMenu, NEW_PERSON_LENGTH, thisLine } from '../../../session/split/flows';
import type { Group } from '../../../session/split/match';
import { lineSamples, type Snippet } from '../../../session/voices/samples';
import { voicesFromEntries } from '../../../session/voices/speakers';
import { labelFunction } from '../editor/flow';
import { flowEditOf, renameLineSpeaker } from '../editor/flowRead';
import type { PageState, SessionPagePort } from '../../../session/controller/pagePort';
import { clipOutput, commitOutcome } from './panelModel';
import { SnippetPlayer } from './snippetPlayer';

type MenuDoc = Pick<SessionDoc, 'id' | 'sections' | 'segments' | 'speakers' | 'elapsed' | 'audio' | 'audioRanges' | 'refinement'>;

function docOf(s: PageState): MenuDoc {
  return {
    id: s.sessionId ?? '',
    sections: s.sections,
    segments: s.segments,
    speakers: s.speakers,
    elapsed: s.elapsed,
    audio: s.audioSections,
    audioRanges: s.audioRanges,
    refinement: s.refinement ?? undefined,
  };
}

export interface LineNameMenuProps {
  port: SessionPagePort;
  sectionId: string;
  entryId: number;
  close(): void;
}

export function LineNameMenu({ port, sectionId, entryId, close }: LineNameMenuProps) {
  const state = useStore(port.state);
  const doc = useMemo(() => docOf(state), [state]);
  const menu = useMemo(() => lineNameMenu(doc, sectionId, entryId), [doc, sectionId, entryId]);
  const line = doc.sections.find((s) => s.id === sectionId)?.entries.find((e) => e.id === entryId) ?? null;
  const speaker = line ? (doc.speakers.find((s) => s.id === line.speakerId) ?? null) : null;
  const [picked, setPicked] = useState<string | null>(() => menu?.suggestion?.id ?? null);
  const [typed, setTyped] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [player] = useState(() => new SnippetPlayer((id) => (state.sessionId ? port.vault.audioUrl(state.sessionId, id) : Promise.resolve(null))));
  const playing = useStore(player.playing);
  useEffect(() => () => player.dispose(), [player]);

  const samples = useMemo(() => {
    const voices = doc.refinement?.voices ?? voicesFromEntries(doc.sections);
    return lineSamples(doc, voices, doc.refinement?.turns ?? [], sectionId, entryId);
  }, [doc, sectionId, entryId]);

  if (!menu || !line) return null;

  // A typed name wins over a picked person.
  const name = typed.trim();
  const chosenSpeaker = menu.people.find((p) => p.id === picked) ?? null;
  const target: Group | null = name ? { speakerId: null, name } : chosenSpeaker ? { speakerId: chosenSpeaker.id, name: chosenSpeaker.name } : null;
  const voiceName = speaker?.name ?? '?';

  const giveLine = () => {
    if (!target) return;
    const action = thisLine(doc, sectionId, entryId, target);
    if (action.kind === 'dialog') {
      port.openSomeoneElse(action.marked, target);
      close();
      return;
    }
    const section = doc.sections.find((s) => s.id === sectionId);
    const record = section ? renameLineSpeaker(section.entries, labelFunction(doc.speakers, translate('ossler.session.room')), entryId, target.name) : null;
    if (record) void port.applyFlow(sectionId, flowEditOf(record, doc.speakers));
    close();
  };

  const giveVoice = async () => {
    if (!target || saving) return;
    setSaving(true);
    setNote(null);
    let outcome: 'saved' | 'failed' | 'locked';
    try {
      const assignment = target.speakerId ? { voiceId: line.speakerId, targetId: target.speakerId } : { voiceId: line.speakerId, name: target.name };
      outcome = commitOutcome(await port.commitVoicePanel({ splits: [], assignments: [assignment] }));
    } catch (err) {
      logFailure("saving the name of a line's voice", err);
      outcome = 'failed';
    }
    setSaving(false);
    if (outcome === 'saved') close();
    else setNote(translate(outcome === 'locked' ? 'ossler.refine.editLocked' : 'ossler.lineName.notSaved'));
  };

  const play = (s: Snippet) => {
    if (!speaker) return;
    void player.play({ key: s.play.key, sectionId: s.sectionId, from: s.play.from, to: s.play.to, mix: clipOutput(s, speaker, state.mode) });
  };

  const lineButton = (
    <button type="button" className={`kit-button${menu.thisLineMain ? ' primary' : ' quiet'}`} disabled={!target || saving} onClick={giveLine}>
      {translate('ossler.someoneElse.thisLine')}
    </button>
  );
  const voiceButton = menu.allLines ? (
    <button type="button" className={`kit-button${menu.thisLineMain ? ' quiet' : ' primary'}`} disabled={!target || saving} onClick={() => void giveVoice()}>
      {translate('ossler.someoneElse.allLinesOf', { name: voiceName })}
    </button>
  ) : null;

  return (
    <div className="sp-line-menu" data-testid="line-name-menu">
      {menu.people.length > 0 && (
        <ul className="sp-line-menu-people" aria-label={translate('ossler.someoneElse.who')}>
          {[...(menu.suggestion ? [menu.suggestion] : []), ...menu.people.filter((p) => p.id !== menu.suggestion?.id)].map((p) => (
            <li key={p.id}>
              <button
                type="button"
                className="kit-button quiet"
                aria-pressed={!name && picked === p.id}
                onClick={() => {
                  setPicked(p.id);
                  setTyped('');
                }}
              >
                {p.name}
                {menu.suggestion?.id === p.id && <span className="sp-suggested"> {translate('ossler.voices.suggested')}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
      <input
        type="text"
        className="app-search"
        aria-label={translate('ossler.someoneElse.newPerson')}
        placeholder={translate('ossler.someoneElse.newPerson')}
        maxLength={NEW_PERSON_LENGTH}
        value={typed}
        onChange={(e) => setTyped(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && name) {
            e.preventDefault();
            if (menu.thisLineMain || !menu.allLines) giveLine();
            else void giveVoice();
          }
        }}
      />
      <div className="sp-line-menu-actions">
        {menu.thisLineMain ? (
          <>
            {lineButton}
            {voiceButton}
          </>
        ) : (
          <>
            {voiceButton}
            {lineButton}
          </>
        )}
      </div>
      {menu.notOnePerson && speaker && (
        <button
          type="button"
          className="kit-button quiet"
          onClick={() => {
            port.setVoicePanel(true, speaker.id);
            close();
          }}
        >
          {translate('ossler.someoneElse.notOnePerson')}
        </button>
      )}
      {note && (
        <p className="app-error" role="alert">
          {note}
        </p>
      )}
      {samples.length > 0 && (
        <ul className="sp-line-menu-samples">
          {samples.map((s) => (
            <li key={s.play.key}>
              {port.recordingPlays(s.sectionId) ? (
                <button type="button" className="sp-clip" title={translate('ossler.voices.playMoment')} onClick={() => play(s)}>
                  <span aria-hidden="true">{playing === s.play.key ? '◼' : '▶'}</span> {formatClock(s.start)} {s.text}
                </button>
              ) : (
                <span className="sp-clip">
                  {formatClock(s.start)} {s.text}
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
