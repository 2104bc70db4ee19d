// The session page in both phases: the timeline across the top, the rail of cards beside the
// session document, and the voices panel and "someone else" dialog as overlays.

import { useLayoutEffect } from 'react';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import { DocumentPanel } from './document/DocumentPanel';
import { useSessionPieces } from './pieces';
import type { SessionPagePort } from '../../session/controller/pagePort';
import { AttachedCard, EndedCard, InMeetingCard, PathCard, ShareCard, SpeakingNowCard, VoicesCard } from './rail/Cards';
import { ListeningCard } from './rail/ListeningCard';
import { SessionTimeline } from './timeline/SessionTimeline';
import { VoicesPanel } from './voices/VoicesPanel';

export interface SessionViewProps {
  port: SessionPagePort;
  onOpenTranscripts?(): void;
}

/** The height of the page head while it stays in view (a live meeting), as --head-h. */
function usePublishedHeadHeight(live: boolean): void {
  useLayoutEffect(() => {
    const root = document.documentElement;
    const head = live ? document.querySelector<HTMLElement>('[data-testid="head-session"]') : null;
    const set = () => root.style.setProperty('--head-h', `${head ? head.offsetHeight : 0}px`);
    set();
    const obs = head && typeof ResizeObserver !== 'undefined' ? new ResizeObserver(set) : null;
    if (head) obs?.observe(head);
    return () => {
      obs?.disconnect();
      root.style.setProperty('--head-h', '0px');
    };
  }, [live]);
}

export function SessionView({ port, onOpenTranscripts }: SessionViewProps) {
  const s = useStore(port.state);
  const live = s.phase === 'live';
  usePublishedHeadHeight(live);
  const done = s.phase === 'done';
  const pieces = useSessionPieces();
  const Someone = pieces.someoneElse;
  const someoneKey = s.someoneElse
    ? `${s.someoneElse.marked.sectionId}:${s.someoneElse.marked.entryId}:${s.someoneElse.marked.words.map((w) => w.t).join(',')}:${s.someoneElse.target ?? ''}`
    : '';
  return (
    <div className="sp-page" data-testid="session-page" data-phase={s.phase}>
      <SessionTimeline
        segments={s.segments}
        sections={s.sections}
        speakers={s.speakers}
        activity={s.activity}
        now={s.elapsed}
        ended={done}
        onMoveBoundary={(a, b, before, after) => void port.moveBoundary(a, b, before, after)}
        onMoveSpeakerBoundary={(a, b, before, after, from, to) => void port.moveSpeakerBoundary(a, b, before, after, from, to)}
      />
      <div className="sp-grid" role="group" aria-label={translate('ossler.live.label')}>
        <aside className="app-rail sp-rail">
          {live && s.attached && <AttachedCard s={s} />}
          {live && !s.attached && <ListeningCard port={port} s={s} inDesktop={port.inDesktopShell} onOpenTranscripts={onOpenTranscripts} />}
          {done && <EndedCard sections={s.sections} elapsed={s.elapsed} reason={s.attachEndReason} engine={s.engine} />}
          <PathCard
            sections={s.sections}
            live={live}
            current={s.currentSection}
            locked={live && s.attached}
            onPick={(id) => port.pickSection(id)}
            onAdd={live && !s.attached ? (t) => port.addSectionNow(t) : undefined}
            blockOf={(id) => document.querySelector<HTMLElement>(`[data-section-block="${CSS.escape(id)}"]`)}
          />
          {live && s.attached && <InMeetingCard port={port} s={s} />}
          {done && <VoicesCard port={port} s={s} />}
          {live && !s.attached && <SpeakingNowCard port={port} s={s} />}
          <ShareCard port={port} s={s} />
        </aside>
        <DocumentPanel port={port} onOpenTranscripts={onOpenTranscripts} />
      </div>
      {s.voicePanel && <VoicesPanel port={port} />}
      {s.someoneElse && Someone && <Someone key={someoneKey} port={port} />}
    </div>
  );
}
