// What people and agents post into the meeting: chimes, reactions, whispers, prompts,
// proposals, document suggestions, media playback and slides.

import type { MeetingState } from '../types';
import { patch, setEntry, str } from '../util';
import type { Handler, Handlers } from './handler';

const REACTIONS = ['thumbs_up', 'thumbs_down', 'heart', 'applause', 'laugh', 'celebrate'];
const REACTION_MS = 10_000;

function status(map: 'proposals' | 'suggestions', idKey: string, to: string, withDetail = false): Handler {
  return (s, _e, p) => {
    const id = str(p[idKey]);
    const cur = id ? s[map][id] : undefined;
    if (!id || !cur) return s;
    return patch(s, { [map]: setEntry(s[map], id, { ...cur, status: to, ...(withDetail && p.refusals !== undefined ? { refusals: p.refusals } : {}) }) } as Partial<MeetingState>);
  };
}

export const talkHandlers: Handlers = {
  'chime.rung': (s, e) => patch(s, { chime: { at: e.at, by: e.actor.id } }),
  'reaction.sent': (s, e, p) => {
    const kind = str(p.kind);
    if (!kind || !REACTIONS.includes(kind)) return s;
    return patch(s, { reactions: [...s.reactions.filter((r) => e.at - r.at < REACTION_MS), { by: e.actor.id, kind, at: e.at }] });
  },
  'whisper.posted': (s, e, p) => {
    const text = str(p.text);
    if (!text) return s;
    const same = s.whispers.find((w) => w.text === text && !w.dismissed);
    if (same) return patch(s, { whispers: s.whispers.map((w) => (w === same ? { ...w, count: w.count + 1, at: e.at } : w)) });
    return patch(s, { whispers: [...s.whispers, { id: str(p.whisperId) ?? String(e.id), text, count: 1, by: e.actor.id, at: e.at }] });
  },
  'whisper.dismissed': (s, _e, p) => patch(s, { whispers: s.whispers.map((w) => (w.id === p.whisperId && !w.dismissed ? { ...w, dismissed: true } : w)) }),
  'prompt.posted': (s, e, p) => (str(p.text) ? patch(s, { prompts: [...s.prompts, { text: str(p.text)!, at: e.at, by: e.actor.id }] }) : s),

  'proposal.created': (s, e, p) => {
    const id = str(p.proposalId);
    return id && !s.proposals[id] ? patch(s, { proposals: setEntry(s.proposals, id, { ...p, id, by: e.actor.id, at: e.at, status: 'open' }) }) : s;
  },
  'proposal.executing': status('proposals', 'proposalId', 'executing'),
  'proposal.approved': status('proposals', 'proposalId', 'approved'),
  'proposal.dismissed': status('proposals', 'proposalId', 'dismissed'),
  'proposal.refused': status('proposals', 'proposalId', 'refused', true),
  'proposal.partial': status('proposals', 'proposalId', 'partial', true),

  'suggestion.created': (s, e, p) => {
    const id = str(p.suggestionId);
    if (!id || s.suggestions[id]) return s;
    const m = /^sug-(\d+)$/.exec(id);
    return patch(s, {
      suggestions: setEntry(s.suggestions, id, { ...p, id, by: e.actor.id, at: e.at, status: 'open' }),
      suggestionSerial: m ? Math.max(s.suggestionSerial, Number(m[1])) : s.suggestionSerial,
    });
  },
  'suggestion.expired': status('suggestions', 'suggestionId', 'expired'),
  'suggestion.accepted': status('suggestions', 'suggestionId', 'accepted'),
  'suggestion.rejected': status('suggestions', 'suggestionId', 'rejected'),

  'media.playback': (s, _e, p) => {
    const tool = str(p.toolId);
    return tool ? patch(s, { playback: setEntry(s.playback, tool, { ...p }) }) : s;
  },
  'slideshow.page_changed': (s, _e, p) => {
    const tool = str(p.toolId);
    return tool && typeof p.page === 'number' ? patch(s, { slideshows: setEntry(s.slideshows, tool, { ...(s.slideshows[tool] ?? {}), page: p.page }) }) : s;
  },

  // A drawing only marks the time (the apply step does it); the board itself is not kept here.
  'whiteboard.changed': (s) => s,
  'whiteboard.captured': (s) => s,
};
