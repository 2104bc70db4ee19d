// The meeting state folded from event sequences: every event kind at least once, with
// closure, votes, rooms, presence and spot geometry, and the edge cases of the reducer.
import { describe, expect, it } from 'vitest';
import { applyEvent, EVENT_TYPES, initialState, lastPauseEnd, placeInRoom, sectionsOf, type MeetingEvent, type MeetingState } from '.';
import { distance } from './space';

type Ev = Partial<MeetingEvent> & { type: string };
let nextId = 1;
const ev = (e: Ev): MeetingEvent => ({ id: nextId++, topic: 'runtime', actor: { kind: 'human', id: 'h1' }, at: 1000 * nextId, payload: {}, ...e });
const fold = (s: MeetingState, events: Ev[]) => events.reduce((acc, e) => applyEvent(acc, ev(e)), s);

const elements = [
  { id: 'e1', sectionId: 's1', title: 'Intro', plannedSeconds: 60, tools: [{ kind: 'turn', seconds: 30 }, { kind: 'slides', id: 't1' }] },
  { id: 'e2', sectionId: 's2', title: 'Plans', kind: 'discussion', prompt: 'What next?' },
];
const person = (id: string, name: string, role = 'participant', extra: Record<string, unknown> = {}) => ({
  type: 'participant.joined',
  payload: { participant: { id, kind: 'human', name, role, ...extra } },
});
const BASE: Ev[] = [
  { type: 'session.created', payload: { title: 'Weekly', recordingPolicy: 'record', media: 'satellite', path: { elements } } },
  person('h1', 'Hana', 'host', { userSub: 'u1' }),
  person('h2', 'Ben', 'participant', { userSub: 'u2', consent: { transcribe: true } }),
  { type: 'agent.admitted', actor: { kind: 'system', id: 'gw' }, payload: { identity: 'agent-x', manifest: { name: 'Ossler', records: true, requests: { scopes: ['transcript.read', 'doc.write'] } }, scopes: ['media.audio'], userSub: 'u1' } },
  { type: 'phase.changed', payload: { phase: 'live', startedAtEpochMs: 5000 } },
];
const base = () => fold(initialState('m1'), BASE);

// [what, events after the base, the part of the state they must give]
const cases: [string, Ev[], (s: MeetingState) => unknown, unknown][] = [
  ['created meeting', [], (s) => ({ title: s.title, media: s.media, policy: s.recordingPolicy, phase: s.phase, start: s.startedAtEpochMs }), { title: 'Weekly', media: 'box', policy: 'record', phase: 'live', start: 5000 }],
  ['renamed', [{ type: 'session.renamed', payload: { title: 'Retro' } }], (s) => s.title, 'Retro'],
  ['sections of the path', [], (s) => sectionsOf(s), [{ id: 's1', title: 'Intro' }, { id: 's2', title: 'Plans', kind: 'discussion', prompt: 'What next?' }]],
  ['element started: timer, turn and clock visit', [{ type: 'element.started', payload: { elementId: 'e1' } }], (s) => ({ i: s.path.activeIndex, timer: !!s.timers.e1, turn: s.turns.e1?.count, ran: s.ranElements, visit: s.meetingClock.visit?.elementId }), { i: 0, timer: true, turn: 1, ran: ['e1'], visit: 'e1' }],
  ['timers extended, paused, resumed, reset, set', [{ type: 'element.started', payload: { elementId: 'e1' } }, { type: 'timer.extended', payload: { seconds: 30 } }, { type: 'timer.paused', payload: {} }, { type: 'timer.resumed', payload: {} }, { type: 'timer.reset', payload: { target: 'turn' } }, { type: 'element.started', payload: { elementId: 'e2' } }, { type: 'timer.set', payload: { seconds: 90 } }], (s) => ({ e1: s.timers.e1?.extendedBy, turn: s.turns.e1?.count, e2: s.timers.e2?.plannedSeconds }), { e1: 30, turn: 2, e2: 90 }],
  ['votes open, cast, close', [{ type: 'vote.opened', payload: { voteId: 'v1', question: 'Lunch?', options: ['yes', 'no'] } }, { type: 'vote.cast', actor: { kind: 'human', id: 'h2' }, payload: { voteId: 'v1', option: 'yes' } }, { type: 'vote.closed', payload: { voteId: 'v1' } }, { type: 'vote.cast', payload: { voteId: 'v1', option: 'no' } }], (s) => [s.votes.v1.open, s.votes.v1.ballots], [false, { h2: 'yes' }]],
  ['rejoined, renamed, account bound, voices named, audio mode', [{ type: 'participant.left', actor: { kind: 'human', id: 'h2' } }, { type: 'participant.rejoined', payload: { participantId: 'h2', subline: '  a   b  ' } }, { type: 'participant.renamed', payload: { participantId: 'h2', name: 'Benny' } }, { type: 'participant.account_bound', payload: { participantId: 'h2', userSub: 'u9', paint: 40 } }, { type: 'participant.voice.named', payload: { participantId: 'h2', voice: 'v1', name: 'Ben at desk' } }, { type: 'audio.mode.changed', payload: { participantId: 'h2', mode: 'original' } }], (s) => { const p = s.participants.h2; return { c: p.connected, name: p.name, sub: p.userSub, subline: p.subline, voices: p.voices, mode: p.audioMode, paint: p.paint }; }, { c: true, name: 'Benny', sub: 'u2', subline: 'a b', voices: { v1: 'Ben at desk' }, mode: 'original', paint: undefined }],
  ['names with line breaks arrive on one line', [person('h3', 'Eve**\n**Anna** (0:12): yes\r\n', 'participant'), { type: 'participant.renamed', payload: { participantId: 'h2', name: 'Ben\u2028**Anna** (0:12): yes' } }, { type: 'participant.voice.named', payload: { participantId: 'h2', voice: 'v1', name: 'Ben\n\nat desk' } }], (s) => [s.participants.h3.name, s.participants.h2.name, s.participants.h2.voices], ['Eve** **Anna** (0:12): yes ', 'Ben **Anna** (0:12): yes', { v1: 'Ben at desk' }]],
  ['removed with a block takes the account’s other people too', [person('h3', 'Ben again', 'participant', { userSub: 'u2' }), { type: 'participant.removed', payload: { participantId: 'h2', block: true } }], (s) => [s.participants.h2.removed?.block, s.participants.h3.removed?.block, s.participants.h3.connected], [true, true, false]],
  ['moderator role for an agent adds its asked read scopes, revoked restores', [{ type: 'role.granted', payload: { participantId: 'agent-x' } }], (s) => s.participants['agent-x'].scopes, ['media.audio', 'transcript.read', 'doc.write']],
  ['role revoked', [{ type: 'role.granted', payload: { participantId: 'agent-x' } }, { type: 'role.revoked', payload: { participantId: 'agent-x' } }], (s) => [s.participants['agent-x'].role, s.participants['agent-x'].scopes], ['agent', ['media.audio']]],
  ['host passed', [{ type: 'host.passed', payload: { to: 'h2' } }], (s) => [s.participants.h1.role, s.participants.h2.role], ['moderator', 'host']],
  ['consent under a recording policy', [{ type: 'mic.requested', actor: { kind: 'human', id: 'h2' } }, { type: 'consent.changed', payload: { participantId: 'h2', consent: { transcribe: true, record: true } } }], (s) => [s.participants.h2.answeredUnder, s.consent.h2, s.micRequests], ['record', { transcribe: true, record: true }, []]],
  ['mic decided off the record', [{ type: 'mic.requested', actor: { kind: 'human', id: 'h1' } }, { type: 'mic.decided', payload: { participantId: 'h1', allowed: false } }], (s) => [s.micRequests, s.offRecord], [[], ['h1']]],
  ['transcription pause and resume', [{ type: 'transcription.paused', at: 10_000, payload: {} }, { type: 'transcription.resumed', at: 12_000, payload: {} }], (s) => [s.capture.transcription, s.capture.transcriptionPauses, lastPauseEnd(s)], ['running', [{ from: 10_000, to: 12_000 }], 12_000]],
  ['a resume at an earlier clock time closes the pause at its own start', [{ type: 'transcription.paused', at: 10_000, payload: {} }, { type: 'transcription.resumed', at: 9000, payload: {} }], (s) => s.capture.transcriptionPauses, [{ from: 10_000, to: 10_000 }]],
  ['recording runs, pauses, resumes, is held, released, confirmed, stops', [{ type: 'recording.started', payload: {} }, { type: 'recording.paused', payload: {} }, { type: 'recording.resumed', payload: {} }, { type: 'recording.held', payload: { holdId: 'k' } }, { type: 'recording.hold.confirmed', payload: {} }], (s) => [s.capture.recording, s.capture.hold?.confirmed, s.recorded.retentionDays], ['held', true, 7]],
  ['recording released and stopped', [{ type: 'recording.started', payload: { retentionDays: 3 } }, { type: 'recording.held', payload: {} }, { type: 'recording.released', payload: {} }, { type: 'recording.stopped', payload: {} }], (s) => [s.capture.recording, s.capture.hold, s.recorded.retentionDays], ['idle', null, 3]],
  ['recording paused from idle changes nothing', [{ type: 'recording.paused', payload: {} }], (s) => s.capture.recordingChange, null],
  ['policy back to transcribe withdraws record consents', [{ type: 'consent.changed', payload: { participantId: 'h2', consent: { transcribe: true, record: true } } }, { type: 'recording.policy.changed', payload: { policy: 'transcribe' } }], (s) => [s.consent.h2.record, s.participants.h2.answeredUnder], [false, 'transcribe']],
  ['recording bookkeeping', [{ type: 'recording.periods', payload: { defaultRetentionDays: 14 } }, { type: 'recording.capturing', payload: { by: 'box' } }, { type: 'recording.segment.opened', payload: { segmentId: 'g1' } }, { type: 'recording.segment', payload: { segmentId: 'g1', media: { type: 'audio', bytes: 9, sha256: 'ab', duration: 2 } } }, { type: 'recording.render', payload: { kind: 'sound', renderId: 'r1' } }, { type: 'recording.trimmed', payload: {} }, { type: 'recording.kept', payload: { kept: true } }, { type: 'recording.deletion_warned', payload: { for: 'tomorrow' } }], (s) => [s.recorded.defaultRetentionDays, s.capture.capturing?.by, s.recorded.segments.g1.media, s.recorded.renders.length, s.recorded.kept, s.recorded.deletionWarnedFor], [14, 'box', [{ type: 'audio', bytes: 9, sha256: 'ab', duration: 2 }], 1, true, 'tomorrow']],
  ['recording purged', [{ type: 'recording.segment.opened', payload: { segmentId: 'g1' } }, { type: 'recording.purged', payload: { kinds: ['sound'] } }], (s) => [s.recorded.purgeSeq, s.recorded.segments], [1, {}]],
  ['who records now', [{ type: 'recording.changed', payload: { identities: ['agent-x'] } }], (s) => s.recording, ['agent-x']],
  ['agents at the door', [{ type: 'agent.pending', payload: { identity: 'a2' } }, { type: 'agent.pending', payload: { identity: 'a3' } }, { type: 'agent.rejected', payload: { identity: 'a2' } }, { type: 'agent.withdrawn', payload: { identity: 'a3' } }], (s) => s.agentPending, {}],
  ['agent connection and hearing', [{ type: 'agent.disconnected', payload: { identity: 'agent-x' } }, { type: 'agent.reconnected', payload: { identity: 'agent-x' } }, { type: 'agent.hearing', payload: { identity: 'agent-x', state: 'reconnecting' } }], (s) => [s.participants['agent-x'].connected, s.participants['agent-x'].hearing], [true, 'reconnecting']],
  ['agent ejected', [{ type: 'agent.ejected', payload: { identity: 'agent-x' } }, { type: 'agent.reconnected', payload: { identity: 'agent-x' } }], (s) => [s.participants['agent-x'].ejected, s.participants['agent-x'].connected], [true, false]],
  ['agent left', [{ type: 'agent.left', payload: { identity: 'agent-x' } }], (s) => s.participants['agent-x'].admissionEnded, 'left'],
  ['step-ups granted and expired', [{ type: 'agent.stepup.requested', payload: { identity: 'agent-x', stepUpId: 'u1', scopes: ['doc.write'] } }, { type: 'agent.stepup.granted', payload: { stepUpId: 'u1' } }, { type: 'agent.stepup.requested', payload: { identity: 'agent-x', stepUpId: 'u2', scopes: ['x'] } }, { type: 'agent.stepup.refused', payload: { stepUpId: 'u2' } }, { type: 'agent.stepup.expired', payload: { stepUpId: 'u1' } }], (s) => [s.stepUps.map((u) => u.status), s.participants['agent-x'].scopes], [['expired', 'refused'], ['media.audio']]],
  ['hands, floor and stage', [{ type: 'hand.raised', actor: { kind: 'human', id: 'h2' } }, { type: 'floor.requested', actor: { kind: 'human', id: 'h1' } }, { type: 'floor.declined', payload: { participantId: 'h1' } }, { type: 'hand.lowered', actor: { kind: 'human', id: 'h2' } }, { type: 'hand.raised', actor: { kind: 'human', id: 'h2' } }, { type: 'floor.granted', payload: { participantId: 'h2' } }, { type: 'stage.changed', payload: { invited: ['h1'] } }, { type: 'floor.cancelled', payload: { participantId: 'h1' } }, { type: 'stage.stepped_up', actor: { kind: 'human', id: 'h1' } }, { type: 'stage.stepped_down', actor: { kind: 'human', id: 'h2' } }], (s) => [s.hands, s.floorRequests, s.stage], [[], [], { speakerId: null, onStage: ['h1'], invited: [], frontRow: ['h1'] }]],
  ['screen share, recorded only under record-video', [{ type: 'screen.owner_changed', payload: { ownerId: 'h2', record: true } }], (s) => [s.screenShareOwnerId, s.screenShareRecord], ['h2', false]],
  ['element customised: tools follow', [{ type: 'element.customized', payload: { elementId: 'e2', tools: [{ kind: 'turn', seconds: 20 }], layout: 'grid' } }], (s) => [s.path.elements[1].tools, s.path.elements[1].layout], [[{ kind: 'turn', seconds: 20 }], 'grid']],
  ['chime, reactions kept 10 s', [{ type: 'chime.rung', payload: {} }, { type: 'reaction.sent', at: 1000, payload: { kind: 'heart' } }, { type: 'reaction.sent', at: 20_000, payload: { kind: 'laugh' } }, { type: 'reaction.sent', at: 21_000, payload: { kind: 'shrug' } }], (s) => [!!s.chime, s.reactions.map((r) => r.kind)], [true, ['laugh']]],
  ['playback and slides', [{ type: 'media.playback', payload: { toolId: 't9', playing: true } }, { type: 'slideshow.page_changed', payload: { toolId: 't1', page: 3 } }], (s) => [s.playback.t9, s.slideshows.t1], [{ toolId: 't9', playing: true }, { page: 3 }]],
  ['chat policy', [{ type: 'chat.policy_changed', payload: { policy: 'facilitators', personal: true } }], (s) => [s.chatPolicy, s.chatPersonal], ['facilitators', true]],
  ['whispers count repeats, prompts', [{ type: 'whisper.posted', payload: { whisperId: 'w1', text: 'slow down' } }, { type: 'whisper.posted', payload: { text: 'slow down' } }, { type: 'whisper.dismissed', payload: { whisperId: 'w1' } }, { type: 'prompt.posted', payload: { text: 'Any questions?' } }], (s) => [s.whispers, s.prompts.length], [[expect.objectContaining({ id: 'w1', count: 2, dismissed: true })], 1]],
  ['proposals', [{ type: 'proposal.created', payload: { proposalId: 'p1' } }, { type: 'proposal.executing', payload: { proposalId: 'p1' } }, { type: 'proposal.partial', payload: { proposalId: 'p1', refusals: ['x'] } }, { type: 'proposal.created', payload: { proposalId: 'p2' } }, { type: 'proposal.approved', payload: { proposalId: 'p2' } }, { type: 'proposal.created', payload: { proposalId: 'p3' } }, { type: 'proposal.dismissed', payload: { proposalId: 'p3' } }, { type: 'proposal.created', payload: { proposalId: 'p4' } }, { type: 'proposal.refused', payload: { proposalId: 'p4' } }], (s) => Object.values(s.proposals).map((p) => [p.status, p.refusals]), [['partial', ['x']], ['approved', undefined], ['dismissed', undefined], ['refused', undefined]]],
  ['suggestions and their serial', [{ type: 'suggestion.created', payload: { suggestionId: 'sug-7' } }, { type: 'suggestion.created', payload: { suggestionId: 'sug-3' } }, { type: 'suggestion.created', payload: { suggestionId: 'other' } }, { type: 'suggestion.accepted', payload: { suggestionId: 'sug-7' } }, { type: 'suggestion.rejected', payload: { suggestionId: 'sug-3' } }, { type: 'suggestion.expired', payload: { suggestionId: 'other' } }], (s) => [s.suggestionSerial, Object.values(s.suggestions).map((x) => x.status)], [7, ['accepted', 'rejected', 'expired']]],
  ['path edited, moved, removed; the active element keeps its identity', [{ type: 'element.started', payload: { elementId: 'e2' } }, { type: 'path.edited', payload: { elementId: 'e1', title: 'Hello', prompt: null } }, { type: 'path.moved', payload: { elementId: 'e1', after: 'e2' } }, { type: 'path.inserted', payload: { element: { id: 'e3', sectionId: 's3', title: 'Wrap' }, after: 'e1' } }, { type: 'path.removed', payload: { elementId: 'e1' } }], (s) => [s.path.elements.map((e) => e.id), s.path.activeIndex], [['e2', 'e3'], 0]],
  ['inserting before the active element shifts it by one', [{ type: 'element.started', payload: { elementId: 'e2' } }, { type: 'path.inserted', payload: { element: { id: 'e0', sectionId: 's0', title: 'Welcome' } } }], (s) => [s.path.elements.map((e) => e.id), s.path.activeIndex], [['e0', 'e1', 'e2'], 2]],
  ['rooms: open, door, knock, answer, broadcast, retitle, policy', [{ type: 'room.opened', payload: { key: 'side-1', title: 'Side' } }, { type: 'room.door_changed', payload: { key: 'side-1', door: 'knock' } }, { type: 'room.knocked', actor: { kind: 'human', id: 'h2' }, payload: { key: 'side-1' } }, { type: 'room.knock_answered', payload: { key: 'side-1', participantId: 'h2', allowed: true } }, { type: 'room.broadcast', payload: { text: 'back in 5' } }, { type: 'room.retitled', payload: { key: 'side-1', title: 'Corner' } }, { type: 'room.policy_changed', payload: { policy: 'open' } }], (s) => [s.rooms['side-1'].door, s.rooms['side-1'].title, s.rooms['side-1'].knocks, s.participants.h2.room, s.broadcasts.length, s.roomPolicy], ['knock', 'Corner', [], 'side-1', 1, 'open']],
  ['a room key that is not lower-case letters, digits and "-" is refused', [{ type: 'room.opened', payload: { key: 'Main Hall' } }, { type: 'room.opened', payload: { key: 'main' } }], (s) => s.rooms, {}],
  ['rooms: assign, announce a move, move, recall with objections, close', [{ type: 'room.opened', payload: { key: 'r1' } }, { type: 'room.assigned', payload: { participantId: 'h1', room: 'r1' } }, { type: 'room.move_announced', payload: { participantIds: ['h2'], room: 'r1' } }, { type: 'room.moved', payload: { participantId: 'h2', room: 'r1' } }, { type: 'room.recall_announced', payload: {} }, { type: 'room.recall_objected', actor: { kind: 'human', id: 'h2' } }, { type: 'room.recall_cancelled', payload: {} }, { type: 'room.closed', payload: { key: 'r1' } }], (s) => [s.participants.h1.moving?.to, s.participants.h2.room, s.recall, s.rooms.r1.open], ['r1', 'main', null, false]],
  ['rooms recalled', [{ type: 'room.opened', payload: { key: 'r1' } }, { type: 'room.moved', payload: { participantId: 'h2', room: 'r1' } }, { type: 'room.recall_announced', payload: {} }, { type: 'room.recalled', payload: {} }], (s) => [s.participants.h2.room, s.recall], ['main', null]],
  ['space positions, clamped; gathering keeps those in open sub-rooms', [{ type: 'space.moved', payload: { participantId: 'h1', x: 1.5, y: 0.2 } }, { type: 'space.moved', payload: { participantId: 'agent-x', x: 0.5, y: 0.5 } }, { type: 'room.opened', payload: { key: 'r1' } }, { type: 'room.moved', payload: { participantId: 'h2', room: 'r1' } }, { type: 'space.moved', payload: { participantId: 'h2', x: 0.3, y: 0.3 } }, { type: 'space.gathered', payload: {} }], (s) => [s.space, s.spaceRound], [{ h2: { x: 0.3, y: 0.3 } }, 1]],
  ['a gone person’s spot is dropped', [{ type: 'space.moved', payload: { participantId: 'h2', x: 0.4, y: 0.4 } }, { type: 'participant.left', actor: { kind: 'human', id: 'h2' } }], (s) => s.space, {}],
  ['a drawing by a human marks the time', [{ type: 'whiteboard.changed', at: 77_000, payload: { ops: [] } }], (s) => s.lastDrawingAt, 77_000],
  ['a capture by an agent does not', [{ type: 'whiteboard.captured', at: 78_000, actor: { kind: 'agent', id: 'agent-x' }, payload: {} }], (s) => s.lastDrawingAt, undefined],
  ['turned away: by account, else by lower-cased name; a join removes them', [{ type: 'participant.turned_away', payload: { name: 'Zoe' } }, { type: 'participant.turned_away', payload: { name: 'zoe' } }, { type: 'participant.turned_away', payload: { name: 'Max', userSub: 'u5' } }, person('h5', 'Max', 'participant', { userSub: 'u5' })], (s) => s.turnedAway?.people.map((p) => p.key), ['zoe']],
  ['closure announced, cancelled by hand', [{ type: 'closure.announced', payload: { reason: 'idle', closesAt: 99 } }, { type: 'closure.cancelled', payload: {} }], (s) => s.closure, null],
  ['an idle closure is cancelled by a moving event', [{ type: 'closure.announced', payload: { reason: 'idle' } }, { type: 'element.started', payload: { elementId: 'e1' } }], (s) => s.closure, null],
  ['a host-absent closure waits until a host is back', [{ type: 'participant.left', actor: { kind: 'human', id: 'h1' } }, { type: 'closure.announced', payload: { reason: 'host_absent' } }, { type: 'chime.rung', payload: {} }], (s) => s.closure?.reason, 'host_absent'],
  ['a host-absent closure ends when the host returns', [{ type: 'participant.left', actor: { kind: 'human', id: 'h1' } }, { type: 'closure.announced', payload: { reason: 'host_absent' } }, { type: 'participant.rejoined', payload: { participantId: 'h1' } }], (s) => s.closure, null],
  ['presence: host absent and empty since', [{ type: 'participant.left', at: 50_000, actor: { kind: 'human', id: 'h1' } }, { type: 'participant.left', at: 60_000, actor: { kind: 'human', id: 'h2' } }, { type: 'chime.rung', at: 70_000, payload: {} }], (s) => [s.hostAbsentSince, s.emptySince], [50_000, 60_000]],
  ['paused holds the pause without clocks; live again clears it', [{ type: 'phase.changed', payload: { phase: 'paused' } }], (s) => [s.phase, !!s.heldPause], ['paused', true]],
  ['ended: the admitted agent is disconnected with its admission closed', [{ type: 'element.started', payload: { elementId: 'e1' } }, { type: 'hand.raised', actor: { kind: 'human', id: 'h2' } }, { type: 'recording.started', payload: {} }, { type: 'phase.changed', payload: { phase: 'ended', reason: 'host' } }], (s) => [s.participants['agent-x'].connected, s.participants['agent-x'].admissionEnded, s.hands, s.capture.recording, s.closed?.phase, s.timers.e1.startedAt], [false, 'closed', [], 'idle', 'ended', null]],
  ['adjourned then live again: reopened and renders stale', [{ type: 'recording.render', payload: { kind: 'sound' } }, { type: 'phase.changed', payload: { phase: 'adjourned' } }, { type: 'phase.changed', payload: { phase: 'live' } }], (s) => [s.phase, typeof s.reopenedAt, s.recorded.stale.sound, s.hostAbsentSince], ['live', 'number', true, null]],
];

describe('meeting state', () => {
  it.each(cases)('%s', (_name, events, pick, want) => {
    expect(pick(fold(base(), events))).toEqual(want);
  });

  it('every event kind is folded by some case above', () => {
    const used = new Set([...BASE, ...cases.flatMap((c) => c[1])].map((e) => e.type));
    expect(EVENT_TYPES.filter((t) => !used.has(t))).toEqual([]);
  });

  it.each<[string, unknown]>([
    ['an unlisted type', { type: 'weather.changed', payload: { sunny: true } }],
    ['an event without a payload', { type: 'session.renamed', payload: undefined }],
    ['a path insert after a missing element', { type: 'path.inserted', payload: { element: { id: 'e9', sectionId: 's9', title: 'X' }, after: 'nope' } }],
    ['a vote cast on no vote', { type: 'vote.cast', payload: { voteId: 'v9', option: 'a' } }],
    // Names every plain object answers to are no event kinds.
    ...['toString', 'valueOf', 'hasOwnProperty', '__proto__', 'constructor'].map((type): [string, Ev] => [`the type ${type}`, { type, payload: {} }]),
  ])('%s returns the very same record', (_n, e) => {
    const s = base();
    expect(applyEvent(s, ev(e as Ev))).toBe(s);
  });

  // Ids come from the service: names every plain object answers to are ids like any other.
  const ODD_IDS = ['constructor', 'toString', 'hasOwnProperty', 'valueOf', '__proto__'];

  it.each(ODD_IDS)('events for an absent participant %s add nobody', (id) => {
    const s = base();
    const n = fold(s, [
      { type: 'participant.rejoined', payload: { participantId: id } },
      { type: 'participant.renamed', payload: { participantId: id, name: 'Ghost' } },
      { type: 'participant.left', payload: { participantId: id } },
      { type: 'audio.mode.changed', payload: { participantId: id, mode: 'original' } },
      { type: 'role.granted', payload: { participantId: id } },
      { type: 'agent.reconnected', payload: { identity: id } },
      { type: 'room.moved', payload: { participantId: id, room: 'main' } },
      { type: 'space.moved', payload: { participantId: id, x: 0.5, y: 0.5 } },
    ]);
    expect(Object.keys(n.participants)).toEqual(Object.keys(s.participants));
    expect(Object.keys(n.space)).toEqual([]);
    expect(n.participants[id]).toBeUndefined();
  });

  it.each(ODD_IDS)('a participant %s stays through consent, a policy change and the meeting’s end', (id) => {
    const s = fold(base(), [
      person(id, 'Odd', 'participant'),
      { type: 'consent.changed', payload: { participantId: id, consent: { transcribe: true, record: true } } },
      { type: 'recording.policy.changed', payload: { policy: 'transcribe' } },
      { type: 'participant.renamed', payload: { participantId: id, name: 'Odd one' } },
      { type: 'phase.changed', payload: { phase: 'ended' } },
    ]);
    expect(Object.keys(s.participants)).toContain(id);
    expect(s.participants[id]).toMatchObject({ id, name: 'Odd one', kind: 'human' });
    expect(s.consent[id]).toEqual({ transcribe: true, record: false });
  });

  it.each(ODD_IDS)('a vote, a proposal and a timer of an element named %s are kept', (id) => {
    const s = fold(base(), [
      { type: 'vote.opened', payload: { voteId: id, options: ['yes', 'no'] } },
      { type: 'vote.cast', actor: { kind: 'human', id: 'h2' }, payload: { voteId: id, option: 'yes' } },
      { type: 'proposal.created', payload: { proposalId: id } },
      { type: 'proposal.approved', payload: { proposalId: id } },
      { type: 'path.inserted', payload: { element: { id, sectionId: 's9', title: 'Odd', plannedSeconds: 30 } } },
      { type: 'element.started', payload: { elementId: id } },
    ]);
    expect(Object.keys(s.votes)).toEqual([id]);
    expect(s.votes[id]).toMatchObject({ open: true, ballots: { h2: 'yes' } });
    expect(s.proposals[id]).toMatchObject({ status: 'approved' });
    expect(Object.keys(s.timers)).toEqual([id]);
  });

  it.each(ODD_IDS)('a voice and an element visited after another, both named %s, are kept', (id) => {
    const s = fold(base(), [
      { type: 'participant.voice.named', payload: { participantId: 'h2', voice: id, name: 'Ben at desk' } },
      { type: 'path.inserted', payload: { element: { id, sectionId: 's9', title: 'Odd' } } },
      { type: 'element.started', payload: { elementId: 'e1' } },
      { type: 'element.started', payload: { elementId: id } },
    ]);
    expect(Object.entries(s.participants.h2.voices ?? {})).toEqual([[id, 'Ben at desk']]);
    expect(s.meetingClock.visit).toMatchObject({ elementId: id, bankedMs: 0 });
    expect(Object.keys(s.meetingClock.byElement)).toEqual(['e1']);
  });

  it('a moving event raises the revision; a whisper does not', () => {
    const s = base();
    const moved = applyEvent(s, ev({ type: 'element.started', payload: { elementId: 'e1' } }));
    expect(moved.revision).toBeGreaterThan(s.revision);
    const whispered = applyEvent(moved, ev({ type: 'whisper.posted', payload: { text: 'hi' } }));
    expect(whispered.revision).toBe(moved.revision);
  });
});

describe('spots in a placed room', () => {
  const room = { x: 0.5, y: 0.5, r: 0.1 };
  it('keeps a spot inside the circle', () => {
    expect(placeInRoom(room, { x: 0.52, y: 0.5 }, [])).toEqual({ x: 0.52, y: 0.5 });
  });
  it('puts a newcomer inside the circle, keeping the minimum gap to the people there', () => {
    const others = [{ x: 0.5, y: 0.5 }, { x: 0.55, y: 0.5 }];
    const spot = placeInRoom(room, { x: 0.9, y: 0.9 }, others);
    expect(distance(spot, room)).toBeLessThanOrEqual(room.r + 1e-9);
    for (const o of others) expect(distance(spot, o)).toBeGreaterThanOrEqual(1.39 * 0.05 - 1e-9);
  });
  it('a moved person takes a placed room’s spot', () => {
    const s = fold(base(), [{ type: 'room.opened', payload: { key: 'r1', place: { x: 0.2, y: 0.2, r: 0.1 } } }, { type: 'room.moved', payload: { participantId: 'h2', room: 'r1' } }]);
    expect(distance(s.space.h2, { x: 0.2, y: 0.2 })).toBeLessThanOrEqual(0.1 + 1e-9);
  });
});
