// The session document: every section's transcript with its prompt, recording, summary
// and processing buttons, in Notes or Markdown mode, with the improvement rows and tools.

import { useCallback, useEffect, useId, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { askHost } from '../../../kit/ask';
import { ElementChip } from '../../../kit/Badges';
import { useStore } from '../../../kit/use-store';
import { translate } from '../../../i18n/translate';
import { kindName } from '../../../formats/catalogue';
import { outsideNoteOf, subscribeOutsideNotes, type OutsideNote } from '../../../session/doc/outside';
import type { Entry, Section, Word } from '../../../session/doc/types';
import { lineAt, timedWordsOf } from '../../../session/transcript/lines';
import { summaryState } from '../../../session/summary/request';
import { sessionVoices } from '../../../session/voices/speakers';
import { SectionRecording } from '../audio/SectionRecording';
import { flowEditOf } from '../editor/flowRead';
import { NoteEditor } from '../editor/NoteEditor';
import { TranscriptEditor } from '../editor/TranscriptEditor';
import { PlayingLineFollower } from '../player/follow';
import { useSessionPieces, type Improvable } from '../pieces';
import type { ImproveStep } from '../../../session/refine/plan';
import type { PageState, SessionPagePort } from '../../../session/controller/pagePort';
import { buttonLabel, buttonTitle, capabilitiesOf, KINDS, sectionWorkOf, type Kind } from './capabilities';
import { RefineRow, SummaryWaitRow } from './RefineRow';
import { SummaryCard, SummaryNote, type DocumentEdits } from './SummaryCard';

export interface DocumentPanelProps {
  port: SessionPagePort;
  onOpenTranscripts?(): void;
}

function outsideText(note: OutsideNote): string {
  const found =
    note.state === 'changed'
      ? translate('ossler.doc.outsideChanged')
      : note.state === 'unreadable'
        ? translate('ossler.doc.outsideUnreadable')
        : translate('ossler.doc.outsideAlone');
  const properties = note.properties ? ` ${translate('ossler.doc.outsideProperties', { line: note.properties.line, text: note.properties.text })}` : '';
  const kept = note.keptIn === 'folder' ? translate('ossler.doc.outsideKeptFolder') : translate('ossler.doc.outsideKeptTrash');
  return `${found}${properties} ${kept}`;
}

/** What the Ossler found when it opened a session whose note was changed outside it, and where that file goes. */
function OutsideNoteLine({ sessionId }: { sessionId: string | null }) {
  const note = useSyncExternalStore(subscribeOutsideNotes, () => outsideNoteOf(sessionId));
  if (!note) return null;
  return (
    <p className="app-note" role="status" data-find="off" data-testid="outside-note" data-state={note.state}>
      {outsideText(note)}
    </p>
  );
}

/** The words of an entry inside a character range of its text (only for entries with word times). */
export function wordsInRange(entry: Entry, from: number, to: number): Word[] | null {
  const timed = timedWordsOf(entry);
  if (!timed) return null;
  const out: Word[] = [];
  let at = 0;
  const text = entry.text;
  timed.forEach((w) => {
    const i = text.indexOf(w.w, at);
    const start = i < 0 ? at : i;
    const end = start + w.w.length;
    at = end;
    if (end > from && start < to) out.push({ w: w.w, t: w.t });
  });
  return out.length > 0 ? out : null;
}

export function DocumentPanel({ port, onOpenTranscripts }: DocumentPanelProps) {
  const s = useStore(port.state);
  const [mode, setMode] = useState<'notes' | 'markdown'>('notes');
  const [playing, setPlaying] = useState<{ section: string; entry: number } | null>(null);
  const [copiedLocal, setCopiedLocal] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const [follower, setFollower] = useState<PlayingLineFollower | null>(null);
  const following = useStore(follower?.following ?? NEVER);
  const live = s.phase === 'live';
  const done = s.phase === 'done';
  const locked = s.pipelineRunningForCurrent;
  const pieces = useSessionPieces();
  const improveHintId = useId();

  useEffect(() => {
    const f = new PlayingLineFollower({ container: null, topInset: 64 });
    setFollower(f);
    return () => f.dispose();
  }, []);

  useEffect(() => {
    if (!follower || live || mode !== 'notes') return;
    const el = playing ? root.current?.querySelector<HTMLElement>(`[data-section-block="${playing.section}"] .name-chip[data-entry="${playing.entry}"]`) : null;
    follower.setTarget(el ?? null);
  }, [follower, playing, live, mode]);

  useEffect(() => {
    if (!s.copied) return;
    setCopiedLocal(true);
    const t = setTimeout(() => setCopiedLocal(false), 1800);
    return () => clearTimeout(t);
  }, [s.copied]);

  const [exportShown, setExportShown] = useState(s.exportNote);
  useEffect(() => {
    setExportShown(s.exportNote);
    if (!s.exportNote || s.exportNote.failed) return;
    const t = setTimeout(() => setExportShown(null), 4000);
    return () => clearTimeout(t);
  }, [s.exportNote]);

  const edits = useMemo<DocumentEdits>(
    () => ({
      setSummaryText: (id, text) => void port.editSummaryText(id, text),
      patchAction: (id, i, change) => void port.patchAction(id, i, change),
      addAction: (id, text) => void port.addAction(id, text),
    }),
    [port],
  );

  const unnamedVoices = useMemo(
    () => sessionVoices({ sections: s.sections, speakers: s.speakers, voices: s.refinement?.voices ?? {} }).unnamed > 0,
    [s.sections, s.speakers, s.refinement],
  );

  const seekable = useCallback((sectionId: string, t: number) => port.recordingPlays(sectionId) && port.player.seekable(sectionId, t), [port]);
  const [, bump] = useState(0);
  useEffect(() => port.player.watch(() => bump((n) => n + 1)), [port]);

  const runKind = async (sectionId: string, kind: Kind) => {
    if (kind === 'summarize') {
      void port.summarize(sectionId);
      return;
    }
    const yes = await askHost.confirm(
      kind === 'retranscribe'
        ? { title: translate('ossler.processing.retranscribeAsk'), lede: translate('ossler.processing.retranscribeLede'), label: translate('ossler.processing.retranscribeConfirm'), tone: 'danger' }
        : { title: translate('ossler.processing.refineAsk'), lede: translate('ossler.processing.refineLede'), label: translate('ossler.processing.refine'), tone: 'danger' },
    );
    if (!yes) return;
    if (kind === 'retranscribe') void port.retranscribe(sectionId);
    else void port.refineSection(sectionId);
  };

  // Improving is offered only where it can do something: with a words model or the
  // separator usable (disabled, with the reason, while one can still be installed).
  const hostedSpeakers = useMemo(() => s.sections.some((x) => x.entries.some((e) => e.src === 'room')), [s.sections]);
  const useImprovable = pieces.useImprovable ?? unknownImprovable;
  const improvable = useImprovable(hostedSpeakers);
  // The install hint of a run names the models it missed: only when one of them can be installed here.
  const missedInstallable = useImprovable(hostedSpeakers, s.pipelineView?.missingPlugins ?? NO_STEPS) === 'install';
  const showImprove = done && !s.isAttachedMeeting && s.audioSections.length > 0 && !locked && (improvable === 'ready' || improvable === 'install');
  const snapshot = mode === 'markdown' && !locked ? port.noteSnapshot() : null;

  return (
    <div ref={root} className="sp-doc" data-find-area data-find-note={mode === 'markdown' ? translate('ossler.doc.findMarkdown') : undefined} data-testid="session-document">
      {done && (
        <div data-find="off">
          {!s.isAttachedMeeting && pieces.speechPluginOffer && onOpenTranscripts && <pieces.speechPluginOffer onOpenTranscripts={onOpenTranscripts} />}
          {s.pipelineView && (
            <RefineRow
              view={s.pipelineView}
              attached={s.isAttachedMeeting}
              sections={s.sections}
              unnamedVoices={unnamedVoices}
              summaryWait={s.summaryWait}
              canOpenSettings={!!onOpenTranscripts}
              improvable={improvable}
              canInstall={missedInstallable}
              onCancel={() => port.cancelImproveTranscript()}
              onStart={(o) => void port.startImproveTranscript(o)}
              onNameVoices={() => port.setVoicePanel(true)}
              onOpenTranscripts={() => onOpenTranscripts?.()}
            />
          )}
          <SummaryWaitRow
            wait={s.summaryWait}
            waiting={s.waitingSummaries}
            writing={s.writingWaitingSummaries}
            onNameVoices={() => port.setVoicePanel(true)}
            onWrite={() => void port.writeWaitingSummaries()}
          />
        </div>
      )}
      <div className="sp-doc-head" data-find="off">
        <div className="sp-mode" role="group" aria-label={translate('ossler.doc.mode')}>
          <button type="button" className="kit-button quiet" aria-pressed={mode === 'notes'} onClick={() => setMode('notes')}>
            {translate('ossler.doc.notes')}
          </button>
          <button type="button" className="kit-button quiet" aria-pressed={mode === 'markdown'} data-testid="mode-markdown" onClick={() => setMode('markdown')}>
            {translate('ossler.doc.markdown')}
          </button>
        </div>
        {showImprove && (
          <button
            type="button"
            className="kit-button"
            data-testid="improve-transcript"
            disabled={improvable !== 'ready'}
            aria-describedby={improvable !== 'ready' ? improveHintId : undefined}
            onClick={() => void port.startImproveTranscript({ forceWords: true, forceSpeakers: true })}
          >
            {translate('ossler.refine.improve')}
          </button>
        )}
        <button type="button" className="kit-button quiet" onClick={() => void port.copyMd()}>
          {translate(copiedLocal ? 'ossler.doc.copied' : 'ossler.doc.copy')}
        </button>
        <button type="button" className="kit-button quiet" onClick={() => void port.downloadMd()}>
          {translate('ossler.doc.export')}
        </button>
      </div>
      {showImprove && improvable !== 'ready' && (
        <p id={improveHintId} className="app-hint" data-find="off">
          {translate('ossler.refine.installFirst')}
        </p>
      )}
      {exportShown && (
        <p className={exportShown.failed ? 'app-error' : 'app-hint'} role="status" data-find="off">
          {exportShown.text}
        </p>
      )}
      <OutsideNoteLine sessionId={s.sessionId} />
      {mode === 'markdown' ? (
        locked ? (
          <p className="sp-flow-locked" role="status">
            {translate('ossler.refine.editLocked')}
          </p>
        ) : snapshot ? (
          // One editor per session: an edit still open when another session comes up goes to its own.
          <NoteEditor key={s.sessionId ?? ''} snapshot={snapshot} onCommit={(edit) => void port.applyMarkdown(edit, s.sessionId ?? undefined)} />
        ) : null
      ) : (
        s.sections.map((section) => (
          <SectionBlock
            key={`${s.sessionId ?? ''}:${section.id}`}
            port={port}
            s={s}
            section={section}
            edits={edits}
            playing={playing?.section === section.id ? playing.entry : null}
            onPlaying={(entry) => setPlaying(entry === null ? null : { section: section.id, entry })}
            onStopped={() => setPlaying((p) => (p?.section === section.id ? null : p))}
            onTimeClick={(t) => {
              follower?.resumeQuietly();
              port.player.seek(section.id, t);
            }}
            seekable={seekable}
            runKind={runKind}
          />
        ))
      )}
      {!live && mode === 'notes' && playing && !following && (
        <button type="button" className="kit-button sp-show-line" onClick={() => follower?.resume()}>
          {translate('shell.player.showLine')}
        </button>
      )}
    </div>
  );
}

const NEVER = { get: () => true, subscribe: () => () => {} };
/** Without the plugin list nothing says improving could work: it is not offered. */
const unknownImprovable = (): Improvable => 'unknown';
const NO_STEPS: readonly ImproveStep[] = [];

interface SectionBlockProps {
  port: SessionPagePort;
  s: PageState;
  section: Section;
  edits: DocumentEdits;
  playing: number | null;
  onPlaying(entry: number | null): void;
  onStopped(): void;
  onTimeClick(t: number): void;
  seekable(sectionId: string, t: number): boolean;
  runKind(sectionId: string, kind: Kind): void;
}

function SectionBlock({ port, s, section, edits, playing, onPlaying, onStopped, onTimeClick, seekable, runKind }: SectionBlockProps) {
  const live = s.phase === 'live';
  const current = live && s.currentSection === section.id;
  const locked = s.pipelineRunningForCurrent;
  const stored = port.recordingStored(section.id);
  const caps = capabilitiesOf(s, section, stored);
  const work = sectionWorkOf(s, section.id);
  const hasSummary = !!section.summary && section.summary.text !== '';
  const pieces = useSessionPieces();
  const listeningHere = s.listening || s.attached;
  // The lines being heard take the placeholder's place.
  const hearing = !!(s.partials.mic || s.partials.sys);
  // A speech engine that is known not to work gives no transcript: the audio is recorded alone.
  const noEngine = !!s.engine && !s.engine.ready;
  const waiting = noEngine ? 'ossler.doc.recordingNoEngine' : s.heardNoText ? 'ossler.doc.heardNoText' : 'ossler.doc.listeningPlaceholder';
  const placeholder = current && !hearing ? translate(listeningHere ? waiting : noEngine ? 'ossler.doc.pressListenToRecord' : 'ossler.doc.pressListen') : null;
  // Keyed by section ids, which a meeting's service names: only a section's own entries count.
  const own = <V,>(rec: Record<string, V>): V | undefined => (Object.hasOwn(rec, section.id) ? rec[section.id] : undefined);
  const rangesKey = JSON.stringify(own(s.audioRanges) ?? null);
  const taskNote = own(s.taskNotes);
  const spoken = useMemo(() => section.entries.filter((e) => e.src !== 'seed'), [section.entries]);

  return (
    <section className={`app-doc-section sp-section${current ? ' active' : ''}`} data-section-block={section.id}>
      <header className="sp-section-head">
        <button type="button" className="sp-section-title" onClick={() => port.pickSection(section.id)}>
          {section.kind ? <ElementChip kind={section.kind} label={kindName(section.kind)} /> : null}
          <span>{section.title}</span>
          {current && <span className="app-chip">{translate('ossler.doc.now')}</span>}
        </button>
        <span className="sp-processing">
          {KINDS.map((kind) => {
            const cap = caps[kind];
            if (cap.state === 'unavailable') return null;
            return (
              <button
                key={kind}
                type="button"
                className="kit-button quiet"
                data-kind={kind}
                disabled={cap.state === 'blocked' || work.running !== null}
                title={buttonTitle(kind, cap, hasSummary, !port.inDesktopShell)}
                onClick={() => void runKind(section.id, kind)}
              >
                {buttonLabel(kind, work.running, hasSummary)}
              </button>
            );
          })}
        </span>
      </header>
      {section.prompt && <p className="app-prompt">{section.prompt}</p>}
      {work.error && <p className="app-error">{work.error}</p>}
      {taskNote && <p className="app-hint">{taskNote}</p>}
      {s.sessionId && stored && (
        <SectionRecording
          key={`${s.sessionId}:${section.id}:${rangesKey}`}
          vault={port.vault}
          sessionId={s.sessionId}
          section={section}
          sections={s.sections}
          segments={s.segments}
          elapsed={s.elapsed}
          audio={s.audioSections}
          audioRanges={s.audioRanges}
          revision={own(s.audioRevisions)}
          speakers={s.speakers}
          call={s.mode === 'call' || section.entries.some((e) => e.src === 'sys' || e.ch === 'sys')}
          port={port.player}
          onTimeChange={(t) => {
            const hit = lineAt(section.entries, t);
            onPlaying(hit ? hit.entry.id : null);
          }}
          onStop={onStopped}
          onMissing={(revision) => port.recordingMissing(section.id, revision)}
        />
      )}
      {s.missingAudio.includes(section.id) && (
        <p className="app-hint" data-testid="recording-missing">
          {translate('ossler.audio.missing')}
        </p>
      )}
      {section.summary && (hasSummary || section.summary.actions.length > 0) && (
        <SummaryCard
          section={section}
          summary={section.summary}
          edits={edits}
          refreshing={s.summarizing.includes(section.id)}
          onSeek={(t) => port.player.seek(section.id, t)}
          seeks={(t) => seekable(section.id, t)}
        />
      )}
      {!live && !locked && (
        <SummaryNote
          rating={summaryState({ sections: s.sections, speakers: s.speakers, refinement: s.refinement ?? undefined }, section.id)}
          wait={s.summaryWait}
          disabled={locked || s.summarizing.includes(section.id)}
          onUpdate={() => void port.updateEditedSummary(section.id)}
        />
      )}
      {/* Note lines (typed into the note, in the app or elsewhere) are the user's text, not spoken lines. */}
      {section.entries.map((e) =>
        e.src === 'seed' && e.text.trim() ? (
          <p key={e.id} className="sp-seed" data-testid="note-line" data-entry={e.id}>
            {e.text}
          </p>
        ) : null,
      )}
      <TranscriptEditor
        entries={spoken}
        speakers={s.speakers}
        placeholder={placeholder}
        playing={!live ? playing : null}
        revised={live ? s.revisedLines : undefined}
        locked={locked}
        lockedMessage={translate('ossler.refine.editLocked')}
        markLabel={translate('ossler.doc.someoneElse')}
        wordsOf={wordsInRange}
        onMark={(entryId, words) => port.openSomeoneElse({ sectionId: section.id, entryId, words })}
        nameMenu={
          pieces.lineNameMenu
            ? (entryId, close) => {
                const Menu = pieces.lineNameMenu!;
                return <Menu port={port} sectionId={section.id} entryId={entryId} close={close} />;
              }
            : undefined
        }
        onCommit={(record) => {
          const now = port.state.get();
          // An edit of a session no longer shown reads its names as that session had them.
          const speakers = now.sessionId === s.sessionId ? now.speakers : s.speakers;
          void port.applyFlow(section.id, flowEditOf(record, speakers), s.sessionId ?? undefined);
        }}
        onTimeClick={onTimeClick}
        timePlays={(t) => seekable(section.id, t)}
      />
      {current && <PartialLines s={s} />}
      {current && <NoteInput port={port} sectionId={section.id} speakerId={s.currentSpeaker} />}
    </section>
  );
}

function PartialLines({ s }: { s: PageState }) {
  const nameOf = (id: string | null, fallback: string) => (id ? (s.speakers.find((x) => x.id === id)?.name ?? fallback) : fallback);
  const lines = [
    s.partials.mic ? { key: 'mic', who: nameOf(s.partialSpeakers.mic, translate('ossler.session.room')), text: s.partials.mic } : null,
    s.partials.sys ? { key: 'sys', who: nameOf(s.partialSpeakers.sys, translate('ossler.doc.caller')), text: s.partials.sys } : null,
  ].filter((x): x is { key: string; who: string; text: string } => x !== null);
  return (
    <div className="sp-partials" aria-live="polite">
      {lines.map((l) => (
        <p key={l.key} className="sp-partial">
          <strong>{l.who}</strong> {l.text}
          <span className="sp-caret" aria-hidden="true" />
        </p>
      ))}
    </div>
  );
}

function NoteInput({ port, sectionId, speakerId }: { port: SessionPagePort; sectionId: string; speakerId: string }) {
  const [text, setText] = useState('');
  return (
    <form
      className="sp-note-input"
      onSubmit={(e) => {
        e.preventDefault();
        if (!text.trim()) return;
        port.appendEntry(sectionId, speakerId, text, port.now());
        setText('');
      }}
    >
      <input type="text" className="app-search" value={text} placeholder={translate('ossler.doc.typeNote')} aria-label={translate('ossler.doc.addNote')} onChange={(e) => setText(e.currentTarget.value)} />
    </form>
  );
}
