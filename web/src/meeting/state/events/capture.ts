// What the meeting captures: transcription pauses, the recording and its policy, and the
// service's bookkeeping of recorded media.

import type { Capture, MeetingState, RecordingPolicy } from '../types';
import { num, obj, patch, record, setEntry, str } from '../util';
import type { Handler, Handlers } from './handler';

const DEFAULT_RETENTION_DAYS = 7;
const POLICIES: RecordingPolicy[] = ['transcribe', 'record', 'record-video'];

function change(e: { actor: { id: string }; at: number }, p: Record<string, unknown>) {
  const by = str(p.by);
  return { by: by ?? e.actor.id, at: e.at, ...(by && by !== e.actor.id && str(p.reason) ? { reason: str(p.reason) } : {}) };
}

/** A recording move from the allowed states to a new one. */
function recordingTo(to: Capture['recording'], from: Capture['recording'][] | null): Handler {
  return (s, e, p) => {
    const cur = s.capture.recording;
    if (from && !from.includes(cur)) return s;
    if (cur === to) return s;
    let capture: Capture = { ...s.capture, recording: to, recordingChange: change(e, p) };
    if (to === 'held') capture.hold = { id: str(p.holdId) ?? String(e.id), at: e.at, confirmed: false };
    if (cur === 'held' && to !== 'held') capture = { ...capture, hold: null };
    let n = patch(s, { capture });
    if (to === 'running' && cur === 'idle') {
      const given = num(p.retentionDays);
      const days = given ?? Math.min(DEFAULT_RETENTION_DAYS, n.recorded.defaultRetentionDays ?? DEFAULT_RETENTION_DAYS);
      const retention = n.recorded.retentionDays === null ? days : Math.min(n.recorded.retentionDays, days);
      n = patch(n, { recorded: { ...n.recorded, retentionDays: retention } });
    }
    return n;
  };
}

/** Bookkeeping events that set one member of the recorded record from the payload. */
const bookkeeping = (fn: (s: MeetingState, p: Record<string, unknown>) => Partial<MeetingState['recorded']>): Handler => (s, _e, p) =>
  patch(s, { recorded: patch(s.recorded, fn(s, p)) });

export const captureHandlers: Handlers = {
  'transcription.paused': (s, e, p) => {
    if (s.capture.transcription === 'paused') return s;
    return patch(s, { capture: { ...s.capture, transcription: 'paused', transcriptionChange: change(e, p), transcriptionPauses: [...s.capture.transcriptionPauses, { from: e.at, to: null }] } });
  },

  'transcription.resumed': (s, e, p) => {
    if (s.capture.transcription === 'running') return s;
    const pauses = s.capture.transcriptionPauses.map((x, i, all) => (i === all.length - 1 && x.to === null ? { from: x.from, to: Math.max(x.from, e.at) } : x));
    return patch(s, { capture: { ...s.capture, transcription: 'running', transcriptionChange: change(e, p), transcriptionPauses: pauses } });
  },

  'recording.started': recordingTo('running', null),
  'recording.resumed': recordingTo('running', ['paused', 'idle']),
  'recording.paused': recordingTo('paused', ['running', 'held']),
  'recording.stopped': recordingTo('idle', null),
  'recording.held': recordingTo('held', ['running']),
  'recording.released': recordingTo('running', ['held']),
  'recording.hold.confirmed': (s) => (s.capture.hold && !s.capture.hold.confirmed ? patch(s, { capture: { ...s.capture, hold: { ...s.capture.hold, confirmed: true } } }) : s),

  'recording.policy.changed': (s, e, p) => {
    const policy = POLICIES.find((x) => x === p.policy);
    if (!policy || policy === s.recordingPolicy) return s;
    let n = patch(s, { recordingPolicy: policy, capture: { ...s.capture, policyChange: change(e, p) } });
    if (s.recordingPolicy === 'record-video') {
      const participants = record(Object.entries(n.participants).map(([k, v]) => [k, v.cameraRecordingAccepted ? { ...v, cameraRecordingAccepted: undefined } : v]));
      n = patch(n, { participants, screenShareRecord: false });
    }
    if (policy === 'transcribe') {
      const participants = record(Object.entries(n.participants).map(([k, v]) => [k, v.answeredUnder && v.answeredUnder !== 'transcribe' ? { ...v, answeredUnder: 'transcribe' as const } : v]));
      const consent = record(Object.entries(n.consent).map(([k, c]) => [k, c.record ? { ...c, record: false } : c]));
      n = patch(n, { participants, consent });
    }
    return n;
  },

  'recording.periods': bookkeeping((s, p) => ({ retentionDays: num(p.retentionDays) ?? s.recorded.retentionDays, defaultRetentionDays: num(p.defaultRetentionDays) ?? s.recorded.defaultRetentionDays })),
  'recording.capturing': (s, e, p) => patch(s, { capture: { ...s.capture, capturing: p.active === false ? null : { by: str(p.by) ?? e.actor.id, since: e.at } } }),
  'recording.segment.opened': bookkeeping((s, p) => {
    const id = str(p.segmentId);
    return id ? { segments: setEntry(s.recorded.segments, id, { id, openedAt: p.at ?? null, media: [] }) } : {};
  }),
  'recording.segment': bookkeeping((s, p) => {
    const id = str(p.segmentId);
    const media = obj(p.media);
    const seg = id ? s.recorded.segments[id] : undefined;
    if (!id || !media) return {};
    const entry = { type: str(media.type), bytes: num(media.bytes), sha256: str(media.sha256), duration: num(media.duration) };
    return { segments: setEntry(s.recorded.segments, id, { ...(seg ?? { id }), closed: true, media: [...((seg?.media as unknown[]) ?? []), entry] }) };
  }),
  'recording.render': bookkeeping((s, p) => {
    const kind = p.kind === 'video' ? 'video' : 'sound';
    return { renders: [...s.recorded.renders.filter((r) => r.kind !== kind), { kind, id: str(p.renderId) ?? null, at: num(p.at) ?? null }], stale: { ...s.recorded.stale, [kind]: false } };
  }),
  'recording.trimmed': bookkeeping((s, p) => ({ renders: s.recorded.renders.map((r) => ({ ...r, trimmed: p.ranges ?? true })) })),
  'recording.purged': bookkeeping((s, p) => ({ purgeSeq: s.recorded.purgeSeq + 1, purged: { at: num(p.at) ?? null, kinds: p.kinds ?? null }, segments: record(), renders: [] })),
  'recording.kept': bookkeeping((_s, p) => ({ kept: p.kept !== false })),
  'recording.deletion_warned': bookkeeping((_s, p) => ({ deletionWarnedFor: p.for ?? p.at ?? null })),
};
