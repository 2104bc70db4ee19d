// The voices panel: listen to the voices that speaker separation found, name them, merge
// them into people and split voices that hold two people. Nothing changes until Done.

import { logFailure } from '../../../platform/log';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Dialog } from '../../../kit/Dialog';
import { askHost } from '../../../kit/ask';
import { isComposing } from '../../../kit/escape';
import { Pebble } from '../../../kit/Pebble';
import { useStore } from '../../../kit/use-store';
import { translate } from '../../../i18n/translate';
import { formatClock } from '../../../session/clock';
import type { Snippet, VoiceSamples } from '../../../session/voices/samples';
import { nextEntryId } from '../../../session/ids';
import { requestSplit } from '../../../session/split/flows';
import { remapVoiceState, undoSplit, type SplitContext, type SplitDraft } from '../../../session/split/split';
import { voicesFromEntries } from '../../../session/voices/speakers';
import type { SessionPagePort } from '../../../session/controller/pagePort';
import {
  assignedName,
  clipInRecording,
  clipOutput,
  commitOutcome,
  fewerText,
  introText,
  rowStats,
  rowsOf,
  snippetKey,
  madeBySplit,
  splitsOf,
  typedNames,
  waitText,
  type Assignment,
} from './panelModel';
import { SnippetPlayer } from './snippetPlayer';

const MAX_NAME = 40;

function workingCopyOf(port: SessionPagePort): SplitDraft {
  const s = port.state.get();
  const r = s.refinement;
  const copy: SplitDraft = {
    sections: s.sections,
    segments: s.segments,
    speakers: s.speakers,
    voices: r?.voices ?? voicesFromEntries(s.sections),
    turns: r?.turns ?? [],
  };
  if (r?.suggestions) copy.suggestions = r.suggestions;
  return copy;
}

interface RunningSplit {
  cancel(): void;
  id: number;
}

export function VoicesPanel({ port }: { port: SessionPagePort }) {
  const state = useStore(port.state);
  const [copy, setCopy] = useState<SplitDraft>(() => workingCopyOf(port));
  const [assignments, setAssignments] = useState<Map<string, Assignment>>(new Map());
  const [changing, setChanging] = useState<Set<string>>(new Set());
  const [splits, setSplits] = useState<Map<string, RunningSplit>>(new Map());
  const [notes, setNotes] = useState<Map<string, string>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const [committing, setCommitting] = useState(false);
  const asking = useRef(false);
  const splitSeq = useRef(0);
  const copyRef = useRef(copy);
  copyRef.current = copy;
  const splitsRef = useRef(splits);
  splitsRef.current = splits;

  const [player] = useState(() => new SnippetPlayer((sectionId) => (state.sessionId ? port.vault.audioUrl(state.sessionId, sectionId) : Promise.resolve(null))));
  const playing = useStore(player.playing);
  useEffect(() => () => player.dispose(), [player]);

  const rows = useMemo(() => rowsOf(copy, state.elapsed, state.audioRanges), [copy, state.elapsed, state.audioRanges]);
  const hasTurns = copy.turns.length > 0;
  const dirty = assignments.size > 0 || (copy.undoHistory?.length ?? 0) > 0;
  const ctx = useMemo<SplitContext>(() => ({ words: state.refineRecord?.sectionWords ?? {}, nextId: nextEntryId }), [state.refineRecord]);

  const close = () => {
    for (const s of splitsRef.current.values()) s.cancel();
    player.stop();
    port.setVoicePanel(false);
  };

  // With no rows the panel closes itself.
  useEffect(() => {
    if (rows.length === 0) close();
  }, [rows.length]); // eslint-disable-line react-hooks/exhaustive-deps

  const setNote = (id: string, text: string | null) =>
    setNotes((m) => {
      const n = new Map(m);
      if (text === null) n.delete(id);
      else n.set(id, text);
      return n;
    });

  const startSplit = (voiceId: string) => {
    setNote(voiceId, null);
    splitsRef.current.get(voiceId)?.cancel();
    const id = ++splitSeq.current;
    const st = port.state.get();
    const run = requestSplit(
      copyRef.current,
      voiceId,
      { id: st.sessionId ?? '', audio: st.audioSections, audioRanges: st.audioRanges, elapsed: st.elapsed },
      st.mode,
      (req) => port.startVoiceJob(req),
      ctx,
    );
    setSplits((m) => new Map(m).set(voiceId, { cancel: run.cancel, id }));
    void run.outcome.then((out) => {
      if (splitsRef.current.get(voiceId)?.id !== id) return;
      setSplits((m) => {
        const n = new Map(m);
        n.delete(voiceId);
        return n;
      });
      if (out.status === 'note') setNote(voiceId, out.message);
      else if (out.status === 'split') {
        setCopy(out.draft);
        setAssignments((m) => {
          const n = new Map(m);
          n.delete(voiceId);
          return n;
        });
      }
    });
  };

  const cancelSplit = (voiceId: string) => {
    const s = splitsRef.current.get(voiceId);
    if (!s) return;
    s.cancel();
    setSplits((m) => {
      const n = new Map(m);
      n.delete(voiceId);
      return n;
    });
  };

  // A voice handed in when the panel opened is split at once.
  useEffect(() => {
    const v = state.voicePanelSplit;
    if (!v) return;
    port.clearVoicePanelSplit();
    startSplit(v);
  }, [state.voicePanelSplit]); // eslint-disable-line react-hooks/exhaustive-deps

  const undo = (voiceId: string) => {
    const result = undoSplit(copy, voiceId, ctx);
    if (!result) return;
    setCopy(result.draft);
    setAssignments((m) => new Map(Object.entries(remapVoiceState(Object.fromEntries(m), result))));
    setNotes((m) => new Map(Object.entries(remapVoiceState(Object.fromEntries(m), result))));
  };

  const assign = (voiceId: string, a: Assignment | null) =>
    setAssignments((m) => {
      const n = new Map(m);
      if (a === null) n.delete(voiceId);
      else n.set(voiceId, a);
      return n;
    });

  const done = async () => {
    if (splits.size > 0 || committing) return;
    if (!dirty) {
      close();
      return;
    }
    setCommitting(true);
    setError(null);
    let outcome: 'saved' | 'failed' | 'locked';
    try {
      outcome = commitOutcome(
        await port.commitVoicePanel({
          splits: splitsOf(copy),
          assignments: [...assignments].map(([voiceId, a]) => ({ voiceId, ...a })),
        }),
      );
    } catch (err) {
      logFailure('saving the voices', err);
      outcome = 'failed';
    }
    setCommitting(false);
    if (outcome === 'saved') close();
    else setError(translate(outcome === 'locked' ? 'ossler.refine.editLocked' : 'ossler.voices.notSaved'));
  };

  const askClose = async () => {
    if (!dirty) {
      close();
      return;
    }
    if (asking.current) return;
    asking.current = true;
    try {
      const yes = await askHost.confirm({
        title: translate('ossler.voices.closeTitle'),
        lede: translate('ossler.voices.closeLede'),
        label: translate('ossler.close.confirm'),
        tone: 'danger',
      });
      if (yes) close();
    } finally {
      asking.current = false;
    }
  };

  const playClip = (row: VoiceSamples, s: Snippet) => {
    const { from, to } = clipInRecording(copy, state.elapsed, s, state.audioRanges);
    void player.play({ key: snippetKey(row.speaker.id, s), sectionId: s.sectionId, from, to, mix: clipOutput(s, row.speaker, state.mode) });
  };

  const named = copy.speakers.filter((s) => !s.auto);
  const wait = waitText(state.summaryWait, state.waitingSummaries);
  const fewer = rows.length > 0 ? fewerText(copy) : null;

  return (
    <Dialog title={translate('ossler.voices.title')} onClose={() => void askClose()} className="sp-voices" fallbackFocus={() => null}>
      <p className="app-hint" data-testid="voices-intro">
        {introText(rows, assignments.size)}
      </p>
      {wait && <p className="app-hint">{wait}</p>}
      {fewer && <p className="app-hint">{fewer}</p>}
      <ul className="sp-voices-rows">
        {rows.map((row) => {
          const id = row.speaker.id;
          const a = assignments.get(id);
          const split = splits.get(id);
          const fromSplit = madeBySplit(copy, id);
          const open = !a && (!row.named || changing.has(id));
          return (
            <li key={id} className="sp-voice-row" data-voice={id}>
              <div className="sp-voice-head">
                <Pebble name={row.speaker.name} seed={row.speaker.seed} size={28} />
                <span className="sp-voice-name">{row.speaker.name}</span>
                {id === 'you' && <span className="kit-you">{translate('ossler.session.you')}</span>}
                <span className="app-hint">{rowStats(row)}</span>
                {a ? (
                  <>
                    <span className="sp-voice-target">→ {assignedName(a, copy.speakers)}</span>
                    <button type="button" className="kit-button quiet" onClick={() => assign(id, null)}>
                      {translate('ossler.voices.change')}
                    </button>
                  </>
                ) : row.named ? (
                  <button
                    type="button"
                    className="kit-button quiet"
                    onClick={() =>
                      setChanging((c) => {
                        const n = new Set(c);
                        if (n.has(id)) n.delete(id);
                        else n.add(id);
                        return n;
                      })
                    }
                  >
                    {translate(changing.has(id) ? 'ossler.voices.keepName' : 'ossler.voices.change')}
                  </button>
                ) : null}
                {fromSplit && (
                  <button type="button" className="kit-button quiet" onClick={() => undo(id)}>
                    {translate('ossler.voices.undoSplit')}
                  </button>
                )}
                {split ? (
                  <>
                    <span className="app-hint">{translate('ossler.voices.splitting')}</span>
                    <button type="button" className="kit-button quiet" onClick={() => cancelSplit(id)}>
                      {translate('ossler.voices.cancel')}
                    </button>
                  </>
                ) : (
                  !a &&
                  hasTurns && (
                    <button type="button" className="kit-button quiet" onClick={() => startSplit(id)}>
                      {translate('ossler.voices.notOnePerson')}
                    </button>
                  )
                )}
              </div>
              {notes.get(id) && <p className="app-error">{notes.get(id)}</p>}
              {open && (
                <div className="sp-voice-assign">
                  <div className="sp-voice-clips">
                    {row.snippets
                      .filter((s) => port.recordingPlays(s.sectionId))
                      .map((s) => {
                        const key = snippetKey(id, s);
                        return (
                          <button key={key} type="button" className="sp-clip" title={translate('ossler.voices.playMoment')} onClick={() => playClip(row, s)}>
                            <span aria-hidden="true">{playing === key ? '◼' : '▶'}</span> {formatClock(s.start)} {s.text}
                          </button>
                        );
                      })}
                  </div>
                  <div className="sp-voice-targets">
                    <span>{translate('ossler.voices.thisIs')}</span>
                    {named
                      .filter((s) => s.id !== id)
                      .map((s) => (
                        <button
                          key={s.id}
                          type="button"
                          className="kit-button quiet"
                          title={translate('ossler.voices.assignTitle', { name: s.name })}
                          onClick={() => assign(id, { targetId: s.id })}
                        >
                          {s.name}
                          {copy.suggestions?.[id]?.speakerId === s.id && <span className="sp-suggested"> {translate('ossler.voices.suggested')}</span>}
                        </button>
                      ))}
                    {typedNames(assignments, id, copy.speakers).map((n) => (
                      <button key={`typed-${n}`} type="button" className="kit-button quiet" onClick={() => assign(id, { name: n })}>
                        {n}
                      </button>
                    ))}
                    <NewNameField name={row.speaker.name} onName={(n) => assign(id, { name: n })} />
                  </div>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {error && (
        <p className="app-error" role="alert" data-testid="voices-error">
          {error}
        </p>
      )}
      <p className="app-hint">{translate(hasTurns ? 'ossler.voices.footSplit' : 'ossler.voices.footImprove')}</p>
      <div className="kit-dialog-actions">
        <button type="button" className="kit-button primary" data-testid="voices-done" disabled={splits.size > 0 || committing} onClick={() => void done()}>
          {translate('ossler.voices.done')}
        </button>
      </div>
    </Dialog>
  );
}

function NewNameField({ name, onName }: { name: string; onName(n: string): void }) {
  const [value, setValue] = useState('');
  const take = () => {
    const n = value.trim();
    if (!n) return;
    onName(n);
    setValue('');
  };
  return (
    <input
      type="text"
      className="app-title-input"
      maxLength={MAX_NAME}
      placeholder={translate('ossler.voices.newName')}
      aria-label={translate('ossler.voices.nameFor', { name })}
      value={value}
      onChange={(e) => setValue(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !isComposing(e.nativeEvent)) {
          e.preventDefault();
          take();
        }
      }}
      onBlur={take}
    />
  );
}
