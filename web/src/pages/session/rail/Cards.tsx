// The rail cards of the session page: the attached meeting, the ended card, the path,
// voices, who speaks now, who is in the meeting, and sharing.

import { useState } from 'react';
import { askHost } from '../../../kit/ask';
import { isComposing } from '../../../kit/escape';
import { useInlineEdit } from '../../../kit/inline-edit';
import { Pebble } from '../../../kit/Pebble';
import { translate } from '../../../i18n/translate';
import { formatClock } from '../../../session/clock';
import type { EngineStatus } from '../../../platform/types';
import type { Section, Speaker } from '../../../session/doc/types';
import { sessionVoices } from '../../../session/voices/speakers';
import { elementColor } from '../../../theme/moments';
import type { PageState, SessionPagePort, ShareFailure } from '../../../session/controller/pagePort';

const MAX_NAME = 40;

export function AttachedCard({ s }: { s: PageState }) {
  const a = s.attach;
  const chip = a?.phase === 'attached' ? translate('ossler.attach.attached') : a?.phase === 'pending' ? a.reason || translate('ossler.attach.waiting') : translate('ossler.attach.attaching');
  return (
    <section className="app-card sp-card" data-testid="attached-card">
      <h3>{translate('ossler.live.attachedGroup')}</h3>
      <p>
        <span className="app-chip">{chip}</span> {a?.phase === 'attached' && a.recording && <span className="app-chip">{translate('ossler.live.recChip')}</span>}
      </p>
      <p className="app-hint">{translate('ossler.attach.shares')}</p>
      <p className="app-hint">{translate('ossler.attach.how')}</p>
      <p className="app-clock">{formatClock(s.elapsed)}</p>
      {(a?.notices ?? []).map((n, i) => (
        <p key={i} className="app-error">
          {n}
        </p>
      ))}
      {a?.hearingNote && <p className="app-error">{a.hearingNote}</p>}
    </section>
  );
}

/** The sections of the session (as the path card lists them), and every action of every summary. */
export function endedCounts(sections: readonly Section[]): { sections: number; actions: number } {
  return {
    sections: sections.length,
    actions: sections.reduce((n, s) => n + (s.summary?.actions.length ?? 0), 0),
  };
}

/**
 * Why a finished session has no transcript, when it has none and the speech engine says why
 * (its model did not load, or there is none); null otherwise.
 */
export function noTranscriptReason(sections: readonly Section[], engine: EngineStatus | null): string | null {
  if (!engine || engine.ready || !engine.hint) return null;
  if (sections.some((s) => s.entries.some((e) => e.src !== 'seed'))) return null;
  return translate('ossler.live.noTranscript', { reason: engine.hint });
}

export function EndedCard({
  sections,
  elapsed,
  reason,
  title,
  engine = null,
}: {
  sections: readonly Section[];
  elapsed: number;
  reason?: string | null;
  title?: string;
  engine?: EngineStatus | null;
}) {
  const c = endedCounts(sections);
  const missing = noTranscriptReason(sections, engine);
  return (
    <section className="app-card sp-card" data-testid="ended-card">
      <h3>{title ?? translate('ossler.live.ended')}</h3>
      <p>
        <span className="app-clock">{formatClock(elapsed)}</span> · {translate('ossler.live.endedSections', { n: c.sections })} · {translate('ossler.live.endedActions', { n: c.actions })}
      </p>
      {reason && <p className="app-hint">{reason}</p>}
      {missing && (
        <p className="app-error" data-testid="no-transcript">
          {missing}
        </p>
      )}
    </section>
  );
}

function reducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export interface PathCardProps {
  sections: readonly Section[];
  live: boolean;
  current: string | null;
  locked: boolean;
  onPick?(id: string): void;
  onAdd?(title: string): void;
  /** Where a section's block is, for scrolling to it in the done phase. */
  blockOf?(id: string): HTMLElement | null;
}

export function PathCard(p: PathCardProps) {
  const [adding, setAdding] = useState(false);
  const [title, setTitle] = useState('');
  const add = () => {
    const t = title.trim();
    setAdding(false);
    setTitle('');
    if (t) p.onAdd?.(t);
  };
  return (
    <section className="app-card sp-card" data-testid="path-card">
      <h3>{translate('ossler.live.path')}</h3>
      <ol className="sp-path">
        {p.sections.map((sec) => (
          <li key={sec.id}>
            <button
              type="button"
              className="sp-path-item"
              aria-current={p.live && sec.id === p.current ? 'step' : undefined}
              disabled={p.locked}
              title={p.locked ? translate('ossler.live.pathLocked') : undefined}
              onClick={() => {
                if (p.live) p.onPick?.(sec.id);
                else p.blockOf?.(sec.id)?.scrollIntoView({ behavior: reducedMotion() ? 'auto' : 'smooth', block: 'start' });
              }}
            >
              <span className="sp-path-mark" style={{ background: sec.kind ? elementColor(sec.kind) : 'var(--line)' }}>
                {p.live && sec.id === p.current ? <span className="sp-path-dot" /> : null}
              </span>
              <span className="sp-path-title">{sec.title}</span>
              <span className="sp-path-count">{sec.entries.length > 0 ? sec.entries.length : ''}</span>
            </button>
          </li>
        ))}
      </ol>
      {p.live && p.onAdd && !p.locked && (
        adding ? (
          <input
            type="text"
            className="app-title-input"
            autoFocus
            placeholder={translate('ossler.live.sectionTitle')}
            aria-label={translate('ossler.live.newSectionTitle')}
            value={title}
            onChange={(e) => setTitle(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (isComposing(e.nativeEvent)) return;
              if (e.key === 'Enter') {
                e.preventDefault();
                add();
              } else if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                setAdding(false);
                setTitle('');
              }
            }}
            onBlur={add}
          />
        ) : (
          <button type="button" className="kit-button quiet" onClick={() => setAdding(true)}>
            + {translate('ossler.live.newSection')}
          </button>
        )
      )}
    </section>
  );
}

/** The name field that replaces a speaker's name while renaming. */
export function RenameField({ speaker, onSave, onClose }: { speaker: Speaker; onSave(name: string): void; onClose(): void }) {
  // Compared with the name the field opened with: a field left untouched writes nothing over
  // a name that changed meanwhile (the meeting renaming its participant).
  const [opened] = useState(speaker.name);
  const handlers = useInlineEdit({ save: onSave, close: onClose, value: opened });
  return (
    <input
      type="text"
      className="app-title-input sp-rename"
      data-testid="rename-field"
      autoFocus
      maxLength={MAX_NAME}
      defaultValue={opened}
      aria-label={translate('ossler.live.renameSpeaker')}
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      onFocus={handlers.onFocus}
      onKeyDown={(e) => {
        e.stopPropagation();
        handlers.onKeyDown(e);
      }}
      onBlur={handlers.onBlur}
    />
  );
}

function SpeakerButton(p: { speaker: Speaker; current?: boolean; title?: string; disabled?: boolean; renaming: boolean; port: SessionPagePort; onClick(): void; extra?: React.ReactNode }) {
  const { speaker, port } = p;
  return (
    <li className="sp-speaker" data-speaker={speaker.id}>
      {p.renaming ? (
        <span className="sp-speaker-button">
          <Pebble name={speaker.name} seed={speaker.seed} size={24} />
          <RenameField
            speaker={speaker}
            onSave={(name) => void port.renameSpeaker(speaker.id, name)}
            onClose={() => port.setRenaming(null)}
          />
        </span>
      ) : (
        <button type="button" className="sp-speaker-button" aria-current={p.current ? 'true' : undefined} title={p.title} disabled={p.disabled} onClick={p.onClick}>
          <Pebble name={speaker.name} seed={speaker.seed} size={24} />
          <span className="sp-speaker-name">{speaker.name}</span>
          {speaker.id === 'you' && <span className="kit-you">{translate('ossler.session.you')}</span>}
          {p.extra}
        </button>
      )}
    </li>
  );
}

export function VoicesCard({ port, s }: { port: SessionPagePort; s: PageState }) {
  const locked = s.pipelineRunningForCurrent;
  const draft = { sections: s.sections, speakers: s.speakers, voices: s.refinement?.voices ?? {} };
  const { voices, unnamed } = sessionVoices(draft);
  const reset = async () => {
    const yes = await askHost.confirm({
      title: translate('ossler.live.resetAsk'),
      lede: translate('ossler.live.resetLede'),
      label: translate('ossler.live.resetVoices'),
      tone: 'danger',
    });
    if (yes) void port.resetVoices();
  };
  return (
    <section className="app-card sp-card" data-testid="voices-card">
      <h3>{translate('ossler.live.voices')}</h3>
      <ul className="sp-speakers">
        {s.speakers.map((sp) => (
          <SpeakerButton
            key={sp.id}
            speaker={sp}
            port={port}
            renaming={s.renaming === sp.id}
            disabled={locked}
            title={translate(sp.auto ? 'ossler.live.hearUnnamed' : 'ossler.live.selectRename')}
            onClick={() => (sp.auto ? port.setVoicePanel(true) : port.setRenaming(sp.id))}
            extra={sp.auto ? <span className="app-chip">{translate('ossler.live.unnamed')}</span> : null}
          />
        ))}
      </ul>
      {voices.length > 0 && (
        <div className="app-card-actions">
          <button type="button" className="kit-button" data-testid="assign-voices" disabled={locked} onClick={() => port.setVoicePanel(true)}>
            {translate('ossler.live.assignVoices')}
          </button>
          <button type="button" className="kit-button quiet" title={translate('ossler.live.resetTitle')} disabled={unnamed === 0 || locked} onClick={() => void reset()}>
            {translate('ossler.live.resetVoices')}
          </button>
        </div>
      )}
      {voices.length > 0 && unnamed === 0 && <p className="app-hint">{translate('ossler.live.allNamed')}</p>}
    </section>
  );
}

/** The voices card of the reading view: avatar, name and the "You" mark, no actions. */
export function StaticVoicesCard({ speakers }: { speakers: readonly Speaker[] }) {
  return (
    <section className="app-card sp-card">
      <h3>{translate('ossler.live.voices')}</h3>
      <ul className="sp-speakers">
        {speakers.map((sp) => (
          <li key={sp.id} className="sp-speaker">
            <span className="sp-speaker-button">
              <Pebble name={sp.name} seed={sp.seed} size={24} />
              <span className="sp-speaker-name">{sp.name}</span>
              {sp.id === 'you' && <span className="kit-you">{translate('ossler.session.you')}</span>}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function AutoSummarize({ port, s }: { port: SessionPagePort; s: PageState }) {
  return (
    <label className="sp-switch">
      <input type="checkbox" role="switch" checked={s.autoSummarize} onChange={(e) => port.setAutoSummarize(e.currentTarget.checked)} /> {translate('ossler.live.autoSummarize')}
    </label>
  );
}

export function SpeakingNowCard({ port, s }: { port: SessionPagePort; s: PageState }) {
  return (
    <section className="app-card sp-card" data-testid="speaking-card">
      <h3>{translate('ossler.live.speakingNow')}</h3>
      {s.mode === 'room' && s.currentSpeaker === '' && <p className="app-hint">{translate('ossler.live.noOneSelected')}</p>}
      <ul className="sp-speakers">
        {s.speakers.map((sp) => (
          <SpeakerButton
            key={sp.id}
            speaker={sp}
            port={port}
            current={sp.id === s.currentSpeaker}
            renaming={s.renaming === sp.id}
            title={sp.id === s.currentSpeaker ? translate('ossler.live.selectAgain') : translate('ossler.live.selectName', { name: sp.name })}
            onClick={() => port.pickSpeaker(sp.id)}
          />
        ))}
      </ul>
      <button type="button" className="kit-button quiet" onClick={() => port.newSpeakerNow()}>
        + {translate('ossler.live.newSpeaker')}
      </button>
      <AutoSummarize port={port} s={s} />
    </section>
  );
}

export function InMeetingCard({ port, s }: { port: SessionPagePort; s: PageState }) {
  const people = s.speakers.filter((sp) => sp.id !== 'you');
  return (
    <section className="app-card sp-card" data-testid="in-meeting-card">
      <h3>{translate('ossler.live.inMeeting')}</h3>
      <ul className="sp-chips">
        {people.map((sp) => (
          <li key={sp.id} className="app-chip">
            <Pebble initials={[...sp.name].slice(0, 2).join('').toUpperCase()} seed={sp.seed} size={20} /> {sp.name}
          </li>
        ))}
      </ul>
      {s.speakers.length <= 1 && <p className="app-hint">{translate('ossler.live.joinHint')}</p>}
      <AutoSummarize port={port} s={s} />
    </section>
  );
}

/** Why the share did not start or ended, in the page's language. */
export function shareFailureText(failure: ShareFailure, server: string): string {
  if (failure.reason === 'refused') return translate(failure.withoutToken ? 'ossler.share.failed.refusedUnpaired' : 'ossler.share.failed.refused', { server });
  return translate(failure.reason === 'noAnswer' ? 'ossler.share.failed.noAnswer' : 'ossler.share.failed.unreachable', { server });
}

export function ShareCard({ port, s }: { port: SessionPagePort; s: PageState }) {
  const sh = s.share;
  const start = (label: string) => (
    <button type="button" className="kit-button" onClick={() => void port.startSharing()}>
      {translate(label)}
    </button>
  );
  let body;
  if (!sh) {
    body = (
      <>
        <p className="app-hint">{translate('ossler.share.intro', { server: s.shareServer })}</p>
        {start('ossler.share.start')}
      </>
    );
  } else if (sh.connecting) {
    body = (
      <>
        <p role="status">
          <span className="app-chip">{translate('ossler.share.connecting', { server: s.shareServer })}</span>
        </p>
        <button type="button" className="kit-button quiet" onClick={() => port.stopSharing()}>
          {translate('ossler.share.cancel')}
        </button>
      </>
    );
  } else if (sh.live) {
    body = (
      <>
        <p role="status">
          <span className="app-chip">
            {translate(sh.lost ? 'ossler.share.lost' : 'ossler.share.live')}
            {sh.peers > 0 && !sh.lost ? ` · ${translate('ossler.share.peers', { n: sh.peers })}` : ''}
          </span>
        </p>
        <label className="sp-switch">
          <input type="checkbox" role="switch" checked={sh.allowEdits} onChange={(e) => port.toggleEdits(e.currentTarget.checked)} /> {translate('ossler.share.allowEdits')}
        </label>
        <button type="button" className="kit-button quiet" onClick={() => port.stopSharing()}>
          {translate('ossler.share.stop')}
        </button>
        <button type="button" className="kit-button quiet" onClick={() => void port.copyShareLink(sh.room)}>
          {translate(s.shareCopied ? 'ossler.share.copied' : 'ossler.share.copy')}
        </button>
      </>
    );
  } else if (sh.failure) {
    body = (
      <>
        <p className="app-error" role="alert">
          {shareFailureText(sh.failure, s.shareServer)}
        </p>
        {start('ossler.share.retry')}
      </>
    );
  } else {
    body = (
      <>
        <p role="status">
          <span className="app-chip">{translate('ossler.share.stopped')}</span>
        </p>
        {start('ossler.share.start')}
      </>
    );
  }
  return (
    <section className="app-card sp-card" data-testid="share-card" data-share={sh ? (sh.connecting ? 'connecting' : sh.live ? 'live' : sh.failure ? 'failed' : 'stopped') : 'off'}>
      <h3>{translate('ossler.share.heading')}</h3>
      {body}
    </section>
  );
}
