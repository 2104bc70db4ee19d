// The timeline across the top of a session: sound level, sections and speakers over time,
// with section boundaries and speaker changes that can be dragged.

import { useEffect, useMemo, useRef, useState } from 'react';
import { translate } from '../../../i18n/translate';
import { formatClock } from '../../../session/clock';
import type { Level, Section, Segment, Speaker } from '../../../session/doc/types';
import { elementColor } from '../../../theme/moments';
import {
  activityBars,
  autoZoom,
  BAR_FLOOR,
  barHeight,
  BINS,
  clampTo,
  contextWords,
  overviewStart,
  placeOf,
  sectionBlocks,
  sectionDragLimits,
  sectionMoved,
  speakerBars,
  speakerChanges,
  speakerColour,
  speakerMoved,
  timeAtPointer,
  timelineWindow,
  ZOOMS,
  type ZoomId,
} from './model';

export interface SessionTimelineProps {
  segments: readonly Segment[];
  sections: readonly Section[];
  speakers: readonly Speaker[];
  activity: readonly Level[];
  now: number;
  /** The meeting ended: the axis is as long as the meeting, not the shortest span of a running one. */
  ended?: boolean;
  onMoveBoundary?(oldTime: number, newTime: number, before: string, after: string): void;
  onMoveSpeakerBoundary?(oldTime: number, newTime: number, before: string, after: string, spanFrom: number, spanTo: number): void;
}

const pct = (f: number) => `${(f * 100).toFixed(3)}%`;

type Drag = { kind: 'section'; index: number; time: number } | { kind: 'speaker'; index: number; time: number };

export function SessionTimeline(props: SessionTimelineProps) {
  const { segments, sections, speakers, activity, now, ended = false } = props;
  const [zoom, setZoom] = useState<ZoomId>('all');
  const [chosen, setChosen] = useState(false);
  const switched = useRef(false);
  const [following, setFollowing] = useState(true);
  const [start, setStart] = useState(0);
  const [drag, setDrag] = useState<Drag | null>(null);
  const lanes = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const next = autoZoom(zoom, chosen, switched.current, now);
    if (next !== zoom) {
      switched.current = true;
      setZoom(next);
    }
  }, [zoom, chosen, now]);

  const w = timelineWindow(now, zoom, following, start, ended);
  const end = w.start + w.length;
  const blocks = useMemo(() => sectionBlocks(segments, now), [segments, now]);
  const bars = useMemo(() => speakerBars(segments, now), [segments, now]);
  const changes = useMemo(() => speakerChanges(bars), [bars]);
  const act = useMemo(() => activityBars(activity, w), [activity, w.start, w.length]); // eslint-disable-line react-hooks/exhaustive-deps
  const sectionOf = (id: string) => sections.find((s) => s.id === id);
  const titleOf = (id: string) => sectionOf(id)?.title ?? '?';
  const nameOf = (id: string) => speakers.find((s) => s.id === id)?.name ?? translate('ossler.session.room');
  const seedOf = (id: string) => speakers.find((s) => s.id === id)?.seed ?? 0;
  const inWindow = (from: number, to: number) => to > w.start && from < end;

  const pointerTime = (clientX: number) => {
    const r = lanes.current?.getBoundingClientRect();
    return r ? timeAtPointer(w, clientX, r.left, r.width) : w.start;
  };

  const startDrag = (e: React.PointerEvent<HTMLElement>, d: Drag, limits: { min: number; max: number }, release: (t: number) => void) => {
    e.preventDefault();
    e.stopPropagation();
    const el = e.currentTarget;
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      // capture is a nicety; dragging works without it
    }
    const origin = d.time;
    let latest = origin;
    setDrag(d);
    const move = (ev: PointerEvent) => {
      latest = clampTo(pointerTime(ev.clientX), limits);
      setDrag({ ...d, time: latest });
    };
    const up = (ev: PointerEvent) => {
      move(ev);
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', cancel);
      setDrag(null);
      release(latest);
    };
    const cancel = () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', cancel);
      setDrag(null);
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', cancel);
  };

  const keyMove = (e: React.KeyboardEvent, origin: number, limits: { min: number; max: number }, release: (t: number) => void) => {
    const step = e.key === 'ArrowLeft' ? -1 : e.key === 'ArrowRight' ? 1 : 0;
    if (!step) return;
    e.preventDefault();
    e.stopPropagation();
    release(clampTo(origin + step, limits));
  };

  const overviewShown = w.length < w.span - 0.5;
  const overviewPick = (clientX: number, el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    const t = r.width > 0 ? Math.min(1, Math.max(0, (clientX - r.left) / r.width)) * w.span : 0;
    const o = overviewStart(t, w);
    setStart(o.start);
    setFollowing(o.following);
  };

  const dragged = drag?.kind === 'speaker' ? changes.find((c) => c.index === drag.index) : undefined;
  const bubble = dragged && drag ? contextWords(sections, dragged, drag.time) : null;

  return (
    <section className="sp-timeline" aria-label={translate('ossler.timeline.label')} data-testid="session-timeline">
      <div className="sp-timeline-bar">
        <span className="sp-timeline-range" data-testid="timeline-range">
          {formatClock(w.start)} – {formatClock(end)}
        </span>
        <div className="sp-timeline-zoom" role="group" aria-label={translate('ossler.timeline.zoom')}>
          {ZOOMS.map((z) => (
            <button
              key={z.id}
              type="button"
              className="kit-button quiet"
              aria-pressed={zoom === z.id}
              onClick={() => {
                setChosen(true);
                setZoom(z.id);
              }}
            >
              {z.id === 'all' ? translate('ossler.timeline.all') : translate('ossler.timeline.minutes', { n: z.seconds / 60 })}
            </button>
          ))}
        </div>
        {!following && (
          <button type="button" className="kit-button quiet" onClick={() => setFollowing(true)}>
            ⤳ {translate('ossler.timeline.follow')}
          </button>
        )}
      </div>
      <div ref={lanes} className="sp-timeline-lanes">
        <div className="sp-timeline-activity" aria-hidden="true">
          {Array.from({ length: BINS }, (_, i) => (
            <span key={i} className="sp-timeline-bin" style={{ left: pct(i / BINS), width: pct(1 / BINS) }}>
              {act.mic[i] > BAR_FLOOR && <span className="sp-act-mic" style={{ height: `${barHeight(act.mic[i], act.hasSys)}%` }} />}
              {act.hasSys && act.sys[i] > BAR_FLOOR && <span className="sp-act-sys" style={{ height: `${barHeight(act.sys[i], true)}%` }} />}
            </span>
          ))}
          {act.hasSys && (
            <span className="sp-timeline-legend">
              <span className="sp-act-key mic" /> {translate('ossler.timeline.mic')} <span className="sp-act-key sys" /> {translate('ossler.timeline.call')}
            </span>
          )}
        </div>
        <div className="sp-timeline-sections" data-testid="timeline-sections">
          {blocks.map((b, i) => {
            if (!inWindow(b.from, b.to)) return null;
            const kind = sectionOf(b.sectionId)?.kind;
            const movingEnd = drag?.kind === 'section' && drag.index === i ? drag.time : b.to;
            const movingStart = drag?.kind === 'section' && drag.index === i - 1 ? drag.time : b.from;
            const left = placeOf(w, movingStart);
            const right = placeOf(w, movingEnd);
            return (
              <span
                key={`${b.sectionId}-${i}`}
                className="sp-timeline-block"
                data-section={b.sectionId}
                style={{
                  left: pct(left),
                  width: pct(Math.max(0, right - left)),
                  background: kind ? elementColor(kind, { suffix: 'tint' }) : 'var(--paper)',
                  color: kind ? elementColor(kind, { suffix: 'deep' }) : 'var(--ink-soft)',
                }}
                title={`${titleOf(b.sectionId)} · ${formatClock(b.from)}–${formatClock(b.to)}`}
              >
                {titleOf(b.sectionId)}
              </span>
            );
          })}
          {props.onMoveBoundary &&
            blocks.slice(0, -1).map((b, i) => {
              const after = blocks[i + 1];
              const t = drag?.kind === 'section' && drag.index === i ? drag.time : b.to;
              if (t < w.start || t > end) return null;
              const limits = sectionDragLimits(b, after);
              const release = (to: number) => {
                if (sectionMoved(b.to, to)) props.onMoveBoundary?.(b.to, to, b.sectionId, after.sectionId);
              };
              return (
                <button
                  key={`h-${i}`}
                  type="button"
                  className="sp-timeline-handle"
                  data-testid="section-handle"
                  data-time={t.toFixed(2)}
                  style={{ left: pct(placeOf(w, t)) }}
                  aria-label={translate('ossler.timeline.moveBoundary', { from: titleOf(b.sectionId), to: titleOf(after.sectionId) })}
                  title={translate('ossler.timeline.dragBoundary')}
                  onPointerDown={(e) => startDrag(e, { kind: 'section', index: i, time: b.to }, limits, release)}
                  onKeyDown={(e) => keyMove(e, b.to, limits, release)}
                />
              );
            })}
        </div>
        <div className="sp-timeline-speakers" data-testid="timeline-speakers">
          {bars.map((b) => {
            if (!inWindow(b.from, b.to)) return null;
            const change = changes.find((c) => c.after === b);
            const next = changes.find((c) => c.before === b);
            const from = drag?.kind === 'speaker' && change && drag.index === change.index ? drag.time : b.from;
            const to = drag?.kind === 'speaker' && next && drag.index === next.index ? drag.time : b.to;
            const left = placeOf(w, from);
            return (
              <span
                key={b.index}
                className="sp-timeline-speaker"
                style={{ left: pct(left), width: pct(Math.max(0, placeOf(w, to) - left)), background: speakerColour(seedOf(b.speakerId)) }}
                title={nameOf(b.speakerId)}
              />
            );
          })}
          {props.onMoveSpeakerBoundary &&
            changes.map((c) => {
              const t = drag?.kind === 'speaker' && drag.index === c.index ? drag.time : c.at;
              if (t < w.start || t > end) return null;
              const release = (to: number) => {
                if (speakerMoved(c.at, to)) props.onMoveSpeakerBoundary?.(c.at, to, c.before.speakerId, c.after.speakerId, c.before.from, c.after.to);
              };
              return (
                <button
                  key={`c-${c.index}`}
                  type="button"
                  className="sp-timeline-handle speaker"
                  data-testid="speaker-handle"
                  style={{ left: pct(placeOf(w, t)) }}
                  aria-label={translate('ossler.timeline.moveVoice', { from: nameOf(c.before.speakerId), to: nameOf(c.after.speakerId) })}
                  title={translate('ossler.timeline.dragVoice')}
                  onPointerDown={(e) => startDrag(e, { kind: 'speaker', index: c.index, time: c.at }, c.limits, release)}
                  onKeyDown={(e) => keyMove(e, c.at, c.limits, release)}
                />
              );
            })}
          {bubble && dragged && drag && (
            <span className="sp-timeline-bubble" style={{ left: pct(placeOf(w, drag.time)) }} role="status">
              <span style={{ color: speakerColour(seedOf(dragged.before.speakerId)) }}>{nameOf(dragged.before.speakerId)}</span> {bubble.before.join(' ') || '…'} |{' '}
              {bubble.after.join(' ') || '…'} <span style={{ color: speakerColour(seedOf(dragged.after.speakerId)) }}>{nameOf(dragged.after.speakerId)}</span>
            </span>
          )}
        </div>
        {now >= w.start && now <= end && <span className="sp-timeline-now" style={{ left: pct(placeOf(w, now)) }} aria-hidden="true" />}
      </div>
      {overviewShown && (
        <div
          className="sp-timeline-overview"
          role="slider"
          tabIndex={0}
          aria-label={translate('ossler.timeline.overview')}
          aria-valuemin={0}
          aria-valuemax={Math.round(w.span)}
          aria-valuenow={Math.round(w.start)}
          onPointerDown={(e) => {
            const el = e.currentTarget;
            overviewPick(e.clientX, el);
            try {
              el.setPointerCapture(e.pointerId);
            } catch {
              // no capture: the drag still follows while the pointer is over the overview
            }
            const move = (ev: PointerEvent) => overviewPick(ev.clientX, el);
            const up = () => {
              el.removeEventListener('pointermove', move);
              el.removeEventListener('pointerup', up);
            };
            el.addEventListener('pointermove', move);
            el.addEventListener('pointerup', up);
          }}
        >
          {blocks.map((b, i) => {
            const kind = sectionOf(b.sectionId)?.kind;
            const width = Math.max(1, b.to - b.from) / w.span;
            return (
              <span
                key={i}
                className="sp-timeline-over-block"
                style={{ left: pct(b.from / w.span), width: pct(width), background: kind ? elementColor(kind, { suffix: 'tint' }) : 'var(--line)' }}
              />
            );
          })}
          <span className="sp-timeline-lens" style={{ left: pct(w.start / w.span), width: pct(w.length / w.span) }} />
        </div>
      )}
    </section>
  );
}
