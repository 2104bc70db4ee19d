// The "someone else" dialog: who said the marked words, then one question per phrase that
// the comparison suggests, and Done moves the words. Nothing changes until Done.

import { useEffect, useReducer, useState } from 'react';
import { Dialog } from '../../../kit/Dialog';
import { askHost } from '../../../kit/ask';
import { useStore } from '../../../kit/use-store';
import { translate } from '../../../i18n/translate';
import { formatClock } from '../../../session/clock';
import type { SessionDoc } from '../../../session/doc/types';
import { NEW_PERSON_LENGTH, SomeoneElseDialog } from '../../../session/split/flows';
import { applyMatchCommit, phraseContext, type Group, type Marked, type WordRef } from '../../../session/split/match';
import { timedWordsOf } from '../../../session/transcript/lines';
import type { MarkedWords, SessionPagePort } from '../../../session/controller/pagePort';
import { clipOutput } from './panelModel';
import { SnippetPlayer } from './snippetPlayer';

/** The marked words as word indexes of their line; null when the line no longer has them. */
export function markedIndexes(doc: Pick<SessionDoc, 'sections'> | null, m: MarkedWords): Marked | null {
  const line = doc?.sections.find((s) => s.id === m.sectionId)?.entries.find((e) => e.id === m.entryId);
  const timed = line ? timedWordsOf(line) : null;
  if (!timed || m.words.length === 0) return null;
  const first = m.words[0];
  const last = m.words[m.words.length - 1];
  const from = timed.findIndex((w) => w.t === first.t && w.w === first.w);
  if (from < 0) return null;
  let to = from + m.words.length - 1;
  if (timed[to]?.t !== last.t) {
    to = -1;
    timed.forEach((w, i) => {
      if (i >= from && w.t === last.t) to = i;
    });
  }
  return to < from ? null : { sectionId: m.sectionId, entryId: m.entryId, from, to };
}

const text = (words: readonly WordRef[]) => words.map((w) => w.w).join(' ');

export function SomeoneElseDialogView({ port }: { port: SessionPagePort }) {
  const state = useStore(port.state);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [dialog, setDialog] = useState<SomeoneElseDialog | null>(null);
  const [unmarked, setUnmarked] = useState(false);
  const [newName, setNewName] = useState('');
  const [player] = useState(() => new SnippetPlayer((sectionId) => (state.sessionId ? port.vault.audioUrl(state.sessionId, sectionId) : Promise.resolve(null))));
  const playing = useStore(player.playing);
  useEffect(() => () => player.dispose(), [player]);

  // One dialog per opening; it goes (and its comparison stops) with the view.
  useEffect(() => {
    const open = port.state.get().someoneElse;
    if (!open) return;
    const marked = markedIndexes(port.heldDoc(), open.marked);
    if (!marked) {
      setUnmarked(true);
      return;
    }
    const d: SomeoneElseDialog = new SomeoneElseDialog(
      {
        sessionId: port.state.get().sessionId ?? '',
        read: () => port.heldDoc(),
        startJob: (req) => port.startVoiceJob(req),
        commit: async () => {
          const plan = d.view.plan;
          const answers = d.view.questions.answers;
          if (!plan) return 'failed';
          // The moves are made again on the held document as it is when saved, so an edit
          // that arrived meanwhile is kept.
          const answer = await port.commitSomeoneElse({
            apply: (doc) => {
              const change = applyMatchCommit(doc, plan, answers, () => port.nextId());
              return change ? { ...doc, ...change } : null;
            },
            moved: answers.filter((a) => a.answer === 'yes').length + 1,
          });
          return answer === 'saved' ? 'saved' : answer === 'locked' ? 'locked' : 'failed';
        },
        confirm: (q) => askHost.confirm(q),
        nextId: () => port.nextId(),
        onChange: redraw,
      },
      marked,
    );
    setDialog(d);
    if (open.target) d.choose(open.target);
    return () => d.dispose();
  }, [port]);

  // The dialog closes by itself when the voice is gone.
  useEffect(() => {
    dialog?.check();
  }, [dialog, state.speakers]);

  const view = dialog?.view ?? null;
  useEffect(() => {
    if (view?.closed) {
      player.stop();
      port.closeSomeoneElse();
    }
  }, [view?.closed, port, player]);

  const close = () => {
    if (!dialog) {
      port.closeSomeoneElse();
      return;
    }
    void dialog.close();
  };

  const title = translate('ossler.doc.someoneElse');
  if (unmarked) {
    return (
      <Dialog title={title} onClose={close} className="sp-someone">
        <p className="kit-note" data-testid="someone-plan-error">
          {translate('ossler.someoneElse.lineChanged')}
        </p>
        <div className="kit-dialog-actions">
          <button type="button" className="kit-button quiet" onClick={close}>
            {translate('ossler.someoneElse.cancel')}
          </button>
        </div>
      </Dialog>
    );
  }
  if (!dialog || !view) return null;

  const doc = port.heldDoc();
  const voiceName = doc?.speakers.find((s) => s.id === doc.sections.find((x) => x.id === dialog.marked.sectionId)?.entries.find((e) => e.id === dialog.marked.entryId)?.speakerId)?.name ?? '';
  const line = doc?.sections.find((s) => s.id === dialog.marked.sectionId)?.entries.find((e) => e.id === dialog.marked.entryId);
  const markedText = (line ? (timedWordsOf(line) ?? []) : []).slice(dialog.marked.from, dialog.marked.to + 1).map((w) => w.w).join(' ');
  const voiceId = line?.speakerId ?? null;
  const people = (doc?.speakers ?? []).filter((s) => !s.auto && s.id !== voiceId);
  const choose = (g: Group) => dialog.choose(g);
  const plan = view.plan;
  const card = view.questions.card;
  const phrase = plan && card ? plan.phrases[card.phrase] : null;
  const context = plan && phrase ? phraseContext(plan, phrase) : null;
  const voice = doc?.speakers.find((s) => s.id === plan?.voiceId);
  const clipKey = card ? `phrase-${card.phrase}` : '';

  return (
    <Dialog title={title} onClose={close} className="sp-someone" fallbackFocus={() => null}>
      {view.step === 'who' && (
        <div data-testid="someone-who">
          <h3>{translate('ossler.someoneElse.who')}</h3>
          <p>
            <span className="sp-someone-voice">{voiceName}</span> <q>{markedText}</q>
          </p>
          <ul className="sp-someone-people">
            {people.map((p) => (
              <li key={p.id}>
                <button type="button" className="kit-button quiet" onClick={() => choose({ speakerId: p.id, name: p.name })}>
                  {p.name}
                </button>
              </li>
            ))}
          </ul>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const name = newName.trim();
              if (name) choose({ speakerId: null, name });
            }}
          >
            <input
              type="text"
              aria-label={translate('ossler.someoneElse.newPerson')}
              placeholder={translate('ossler.someoneElse.newPerson')}
              maxLength={NEW_PERSON_LENGTH}
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
            />
            <button type="submit" className="kit-button" disabled={!newName.trim()}>
              {translate('ossler.someoneElse.continue')}
            </button>
          </form>
          {view.planError && (
            <p className="kit-note" data-testid="someone-plan-error">
              {view.planError}
            </p>
          )}
        </div>
      )}
      {view.step === 'compare' && <p data-testid="someone-comparing">{translate('ossler.someoneElse.comparing')}</p>}
      {view.step === 'card' && plan && card && phrase && context && (
        <div data-testid="someone-card">
          <h3>{translate('ossler.someoneElse.didSay', { name: plan.groups[card.group]?.name ?? '' })}</h3>
          <p>
            <span className="sp-someone-time">{formatClock(phrase.start)}</span> {context.before.length > 0 && <span>{text(context.before)} </span>}
            <b>{text(phrase.words)}</b>
            {context.after.length > 0 && <span> {text(context.after)}</span>}
          </p>
          {port.recordingPlays(phrase.span.sectionId) && (
            <button
              type="button"
              className="kit-button quiet"
              onClick={() =>
                void player.play({
                  key: clipKey,
                  sectionId: phrase.span.sectionId,
                  from: phrase.span.audioStart,
                  to: phrase.span.audioEnd,
                  mix: voice ? clipOutput({ channel: plan.channel }, voice, state.mode) : 'both',
                })
              }
            >
              {translate(playing === clipKey ? 'ossler.someoneElse.stop' : 'ossler.someoneElse.play')}
            </button>
          )}
          <div className="sp-someone-answers">
            <button type="button" className="kit-button" onClick={() => dialog.answer('yes')}>
              {translate('ossler.someoneElse.yes')}
            </button>
            <button type="button" className="kit-button" onClick={() => dialog.answer('no')}>
              {translate('ossler.someoneElse.no')}
            </button>
            <button type="button" className="kit-button" onClick={() => dialog.answer('unsure')}>
              {translate('ossler.someoneElse.notSure')}
            </button>
          </div>
        </div>
      )}
      {view.step === 'end' && !view.error && (
        <p data-testid="someone-end">{translate(view.comparing ? 'ossler.someoneElse.comparing' : 'ossler.someoneElse.noMore')}</p>
      )}
      {view.error && (
        <p className="kit-note" data-testid="someone-error">
          {view.error}{' '}
          <button type="button" className="kit-button quiet" onClick={() => dialog.retry()}>
            {translate('ossler.someoneElse.retry')}
          </button>
        </p>
      )}
      {view.counts.length > 0 && (
        <ul className="sp-someone-counts" data-testid="someone-counts">
          {view.counts.map((c) => (
            <li key={c}>{c}</li>
          ))}
        </ul>
      )}
      {view.doneError && (
        <p className="kit-note" data-testid="someone-done-error">
          {view.doneError}
        </p>
      )}
      <div className="kit-dialog-actions">
        {plan && (
          <button type="button" className="kit-button quiet" disabled={view.questions.answers.length === 0} onClick={() => dialog.back()}>
            {translate('ossler.someoneElse.back')}
          </button>
        )}
        <button type="button" className="kit-button quiet" onClick={close}>
          {translate('ossler.someoneElse.cancel')}
        </button>
        {plan && (
          <button type="button" className="kit-button primary" data-testid="someone-done" disabled={view.saving} onClick={() => void dialog.done()}>
            {translate('ossler.someoneElse.done')}
          </button>
        )}
      </div>
    </Dialog>
  );
}
