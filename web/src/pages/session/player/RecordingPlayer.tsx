// The recording player: an audio (or video) element with its own controls, over a time
// axis that may differ from the file's own time.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useStore } from '../../../kit/use-store';
import { translate, pageLocale } from '../../../i18n/translate';
import { formatClock } from '../../../session/clock';
import { soundArbiter, announceSoundStart, onOtherSound, type ArbiterMember, type PlayerKey } from './arbiter';
import { captionAt, captionsOf, narrowerLimit, CAPTION_UNITS, type CaptionLine } from './captions';
import { PlayerEngine, SPEEDS, windowHost, plainMediaEngine, type MediaEngine, type MediaLike } from './engine';
import type { PlayerPort } from '../../../session/player/registry';
import { searchHits, markMatches, type SearchHit } from './search';
import { gapReason } from './texts';
import { gapAt, sliderOf, wordsPartAt, type Axis, type Gap, type TimeSpan } from './timeModel';

export interface Chapter {
  id?: string;
  title: string;
  startedAtSeconds: number;
  summary?: string;
}

export interface SpeakerLane {
  speakerId: string;
  name: string;
  spans: TimeSpan[];
}

export interface RecordingPlayerProps {
  label: string;
  source: string | null;
  load?: unknown;
  media?: 'audio' | 'video';
  attachMediaEngine?: MediaEngine;
  onMediaElement?(el: HTMLMediaElement | null): void;
  ranges?: readonly TimeSpan[];
  gaps?: readonly Gap[];
  wordsOnly?: readonly TimeSpan[];
  adjournments?: readonly number[];
  chapters?: readonly Chapter[];
  totalSeconds?: number | null;
  axis?: Axis;
  speakerLanes?: readonly SpeakerLane[];
  search?: { query: string; onQuery(q: string): void };
  hits?: readonly SearchHit[];
  port?: PlayerPort;
  sectionId?: string | null;
  onTimeChange?(second: number | null, at: number): void;
  onFailed?(): void;
  /** The media starts to sound. */
  onStart?(): void;
  /** The user moved the position (slider, steps, hits, chapters, lanes). */
  onUserSeek?(): void;
  copyMoment?(second: number): Promise<unknown>;
  controls?: ReactNode;
  note?: ReactNode;
  captions?: { lines: readonly CaptionLine[]; on: boolean; onShow(on: boolean): void };
}

const pct = (v: number, total: number) => `${total > 0 ? Math.max(0, Math.min(100, (v / total) * 100)) : 0}%`;

/** Shown instead of the player while the service makes the recording again. */
export function RebuildingNotice() {
  return <p className="sp-player-note" role="status">{translate('shell.player.rebuilding')}</p>;
}

export function RecordingPlayer(props: RecordingPlayerProps) {
  const { label, source, load, media = 'audio', axis = 'recording', port, sectionId = null } = props;
  const cb = useRef(props);
  cb.current = props;
  const root = useRef<HTMLDivElement>(null);
  const mediaRef = useRef<HTMLMediaElement | null>(null);
  const memberRef = useRef<ArbiterMember | null>(null);
  const [engine] = useState<PlayerEngine>(() => {
    const e: PlayerEngine = new PlayerEngine(
      windowHost(),
      {
        onTime: (s, at) => cb.current.onTimeChange?.(s, at),
        onFailed: () => cb.current.onFailed?.(),
        onStart: () => {
          if (memberRef.current) soundArbiter.started(memberRef.current);
          announceSoundStart(mediaRef.current ?? e);
          cb.current.onStart?.();
        },
        mayReport: () => !memberRef.current || soundArbiter.reportsTime(memberRef.current),
      },
      props.attachMediaEngine ?? plainMediaEngine,
    );
    return e;
  });
  const member = useMemo<ArbiterMember>(
    () => ({
      root: () => root.current,
      loaded: () => engine.view.get().hasSource && !engine.view.get().failed,
      key: (k: PlayerKey) => (k === 'toggle' ? engine.toggle() : k === 'back' ? engine.back() : engine.forward()),
    }),
    [engine],
  );
  memberRef.current = member;
  const v = useStore(engine.view);
  const user = <A extends unknown[]>(f: (...a: A) => void) => (...a: A) => {
    cb.current.onUserSeek?.();
    f(...a);
  };

  useEffect(() => () => engine.dispose(), [engine]);
  useEffect(() => {
    engine.setInputs({ ranges: props.ranges, gaps: props.gaps, wordsOnly: props.wordsOnly, totalSeconds: props.totalSeconds, axis });
  }, [engine, props.ranges, props.gaps, props.wordsOnly, props.totalSeconds, axis]);
  useEffect(() => {
    engine.setSource(source, load);
  }, [engine, source, load]);

  const live = v.hasSource && !v.failed;
  useEffect(() => {
    if (!live) return;
    const leave = soundArbiter.join(member);
    const off = onOtherSound(() => mediaRef.current ?? engine, () => engine.isPlaying() && engine.pause());
    return () => {
      leave();
      off();
    };
  }, [live, member, engine]);
  useEffect(() => {
    if (!live || !port) return;
    return port.register(sectionId, { seek: (t) => engine.playFrom(t), cue: (t) => engine.cue(t), reaches: (t) => engine.reaches(t) });
  }, [live, port, sectionId, engine]);

  // One callback for the element's whole life: a new one each render would detach and reload it.
  const setMedia = useCallback(
    (el: HTMLMediaElement | null) => {
      if (mediaRef.current === el) return;
      mediaRef.current = el;
      engine.attachElement(el as unknown as MediaLike | null);
      cb.current.onMediaElement?.(el);
    },
    [engine],
  );

  const m = v.model;
  const total = m.total;
  const slider = sliderOf(m, v.meeting, v.file);
  const clockNow = axis === 'recording' ? v.file : v.meeting;
  const chapters = props.chapters ?? [];
  const chapterNow = [...chapters].reverse().find((c) => c.startedAtSeconds <= v.meeting) ?? null;
  const disabled = !live;
  const hits = props.hits ?? [];

  const [hover, setHover] = useState<{ x: number; t: number } | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [fullscreen, setFullscreen] = useState(false);

  const sliderKeys = (e: React.KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (e.key === ' ') engine.toggle();
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') engine.back();
    else if (e.key === 'ArrowRight' || e.key === 'ArrowUp') engine.forward();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const hoverText = (t: number): string => {
    const parts = [formatClock(t)];
    const ch = [...chapters].reverse().find((c) => c.startedAtSeconds <= t);
    if (ch) parts.push(ch.title);
    const g = gapAt(m, t);
    if (g) parts.push(gapReason(g));
    else if (wordsPartAt(m, t)) parts.push(translate('shell.player.wordsOnly'));
    if ((props.adjournments ?? []).some((a) => Math.abs(a - t) <= total * 0.01)) parts.push(translate('shell.player.adjourned'));
    if (ch?.summary) parts.push(ch.summary);
    return parts.join(' · ');
  };

  const copyLink = async () => {
    if (!props.copyMoment) return;
    try {
      await props.copyMoment(Math.floor(v.meeting));
      setCopied(translate('shell.player.linkCopied'));
    } catch {
      setCopied(translate('shell.player.linkFailed'));
    }
  };

  const toggleFull = () => {
    const box = root.current;
    const doc = document as Document & { webkitFullscreenElement?: Element };
    if (doc.fullscreenElement) {
      void doc.exitFullscreen?.();
      setFullscreen(false);
      return;
    }
    // A refused full screen leaves the player as it is; the user can try again.
    if (box?.requestFullscreen) void box.requestFullscreen().then(() => setFullscreen(true)).catch(() => {});
    else (mediaRef.current as HTMLVideoElement & { webkitEnterFullscreen?: () => void })?.webkitEnterFullscreen?.();
  };

  const [limit, setLimit] = useState(CAPTION_UNITS);
  const captionLine = props.captions?.on ? props.captions.lines.find((l) => v.meeting >= l.start && v.meeting < l.end) ?? null : null;
  const caption = captionLine ? captionAt(captionsOf(captionLine, limit, pageLocale()), v.meeting) : null;
  const captionBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = captionBox.current;
    if (box && box.scrollWidth > box.clientWidth + 1) setLimit((l) => narrowerLimit(l));
  }, [caption?.text]);
  useEffect(() => setLimit(CAPTION_UNITS), [captionLine?.start]);

  return (
    <div ref={root} className={`sp-player ${media === 'video' ? 'sp-player-video' : ''}`} role="group" aria-label={label} data-testid="recording-player" data-failed={v.failed || undefined}>
      {media === 'video' ? (
        <div className="sp-player-screen">
          <video ref={setMedia} preload="metadata" playsInline />
          {caption && (
            <div ref={captionBox} className="sp-player-caption" aria-hidden="true">
              {captionLine?.name ? <strong>{captionLine.name}: </strong> : null}
              {caption.text}
            </div>
          )}
        </div>
      ) : (
        <audio ref={setMedia} preload="metadata" />
      )}
      <div className="sp-player-bar">
        <button type="button" className="kit-button sp-player-play" disabled={disabled} onClick={() => engine.toggle()} data-testid="player-toggle">
          {translate(v.playing ? 'shell.player.pause' : 'shell.player.play')}
        </button>
        <button type="button" className="kit-button quiet" disabled={disabled} onClick={user(() => engine.back())} title={translate('shell.player.back')}>
          −10
        </button>
        <button type="button" className="kit-button quiet" disabled={disabled} onClick={user(() => engine.forward())} title={translate('shell.player.forward')}>
          +10
        </button>
        <span className="sp-player-clock" data-testid="player-clock" data-meeting={v.meeting.toFixed(3)} data-file={v.file.toFixed(3)}>
          {formatClock(clockNow)} / {formatClock(total)}
        </span>
        <div className="sp-player-track">
          {m.gaps.map((g, i) => (
            <span key={i} className="sp-player-gap" style={{ left: pct(axis === 'recording' ? 0 : g.startSeconds, total), width: pct(g.endSeconds - g.startSeconds, total) }} />
          ))}
          {hits.map((h) => (
            <button
              key={h.id}
              type="button"
              className="sp-player-hit"
              style={{ left: pct(axis === 'recording' ? sliderOf(m, h.atSeconds, 0) : h.atSeconds, total) }}
              disabled={disabled || !engine.reaches(h.atSeconds)}
              title={`${formatClock(h.atSeconds)} ${h.text}`}
              aria-label={translate('shell.player.playFrom', { time: formatClock(h.atSeconds) })}
              onClick={user(() => engine.playFrom(h.atSeconds))}
            />
          ))}
          <input
            type="range"
            className="sp-player-slider"
            min={0}
            max={Math.max(total, 0.001)}
            step={0.1}
            value={Math.min(slider, total)}
            disabled={disabled}
            aria-label={translate('shell.player.position')}
            aria-valuetext={`${translate('shell.player.positionOf', { time: formatClock(clockNow), total: formatClock(total) })}${chapterNow ? ` · ${chapterNow.title}` : ''}`}
            onChange={(e) => user(() => engine.seekSlider(Number(e.currentTarget.value)))()}
            onKeyDown={sliderKeys}
            onMouseMove={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              const t = r.width > 0 ? ((e.clientX - r.left) / r.width) * total : 0;
              setHover({ x: e.clientX - r.left, t });
            }}
            onMouseLeave={() => setHover(null)}
          />
          {hover && (
            <span className="sp-player-hover" style={{ left: hover.x }} aria-hidden="true">
              {hoverText(hover.t)}
            </span>
          )}
          {(props.adjournments ?? []).map((a, i) => (
            <span key={i} className="sp-player-adjourned" style={{ left: pct(a, total) }} title={translate('shell.player.adjourned')} />
          ))}
        </div>
        <select className="sp-player-rate" value={v.rate} disabled={disabled} aria-label={translate('shell.player.rateLabel')} onChange={(e) => engine.setRate(Number(e.currentTarget.value))}>
          {SPEEDS.map((s) => (
            <option key={s} value={s}>
              {translate('shell.player.rate', { rate: s })}
            </option>
          ))}
        </select>
        {props.copyMoment && (
          <button type="button" className="kit-button quiet" disabled={disabled} onClick={() => void copyLink()}>
            {translate('shell.player.copyLink')}
          </button>
        )}
        {media === 'video' && props.captions && (
          <button type="button" className="kit-button quiet" aria-pressed={props.captions.on} onClick={() => props.captions?.onShow(!props.captions.on)}>
            {translate('shell.player.captions')}
          </button>
        )}
        {media === 'video' && (
          <button type="button" className="kit-button quiet" onClick={toggleFull}>
            {translate(fullscreen ? 'shell.player.fullExit' : 'shell.player.full')}
          </button>
        )}
        {props.controls}
      </div>
      {copied && <p className="sp-player-note" role="status">{copied}</p>}
      {v.failed && <p className="sp-player-note app-error" role="alert">{translate('shell.player.failed')}</p>}
      {v.words && <p className="sp-player-note">{translate('shell.player.wordsOnly')}</p>}
      {v.notices.map((n) => (
        <p key={n.id} className="sp-player-note" role="status">
          {n.text}
        </p>
      ))}
      {props.note && <div className="sp-player-note">{props.note}</div>}
      {m.gaps.length > 0 && (
        <ul className="sp-sr-only" aria-label={translate('shell.player.gaps')}>
          {m.gaps.map((g, i) => (
            <li key={i}>
              {formatClock(g.startSeconds)}–{formatClock(g.endSeconds)}: {gapReason(g)}
            </li>
          ))}
        </ul>
      )}
      {media === 'audio' && chapters.length > 0 && (
        <nav className="sp-player-chapters" aria-label={translate('shell.player.chapters')}>
          {chapters.map((c, i) => (
            <button key={c.id ?? i} type="button" className="kit-button quiet" aria-current={c === chapterNow ? 'true' : undefined} disabled={disabled} onClick={user(() => engine.playFrom(c.startedAtSeconds))}>
              {translate('shell.player.playFrom', { time: formatClock(c.startedAtSeconds) })} · {c.title}
            </button>
          ))}
        </nav>
      )}
      {(props.speakerLanes ?? []).length > 0 && (
        <div className="sp-player-lanes" aria-label={translate('shell.player.lanes')}>
          {(props.speakerLanes ?? []).map((lane) => (
            <div key={lane.speakerId} className="sp-player-lane">
              <span className="sp-player-lane-name">{lane.name}</span>
              <span className="sp-player-lane-track">
                {lane.spans.map((s, i) => (
                  <button
                    key={i}
                    type="button"
                    className="sp-player-lane-span"
                    style={{ left: pct(s.from, total), width: pct(s.to - s.from, total) }}
                    aria-label={translate('shell.player.laneSpoken', { name: lane.name, from: formatClock(s.from), to: formatClock(s.to) })}
                    disabled={disabled}
                    onClick={user(() => engine.playFrom(s.from))}
                  />
                ))}
              </span>
            </div>
          ))}
        </div>
      )}
      {props.search && (
        <PlayerSearch query={props.search.query} onQuery={props.search.onQuery} hits={hits} reaches={(t) => live && engine.reaches(t)} onPlay={user((t: number) => engine.playFrom(t))} />
      )}
    </div>
  );
}

function PlayerSearch(p: { query: string; onQuery(q: string): void; hits: readonly SearchHit[]; reaches(t: number): boolean; onPlay(t: number): void }) {
  const q = p.query.trim();
  return (
    <div className="sp-player-search">
      <input type="search" className="app-search" value={p.query} aria-label={translate('shell.player.search')} placeholder={translate('shell.player.search')} onChange={(e) => p.onQuery(e.currentTarget.value)} />
      {q !== '' && (
        <>
          <p className="sp-player-note" role="status">
            {translate('shell.player.searchHits', { n: p.hits.length })}
          </p>
          <ul className="sp-player-hits">
            {p.hits.map((h) => (
              <li key={h.id}>
                <button type="button" className="sp-player-hitline" disabled={!p.reaches(h.atSeconds)} onClick={() => p.onPlay(h.atSeconds)}>
                  {h.name ? <strong>{h.name}</strong> : null} <span className="sp-player-hit-at">{formatClock(h.atSeconds)}</span>{' '}
                  {markMatches(h.text, q).map((part, i) => (part.match ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export { searchHits };
