// The built-in meeting formats that preparation offers and that become a new
// session's sections.
import { activeLocale, has, translateIn } from '../i18n/translate';
import type { Locale } from '../i18n/locales';

export const ELEMENT_KINDS = ['checkin', 'keynote', 'discussion', 'breakout', 'reflection', 'vote', 'summary', 'energizer', 'checkout', 'open'] as const;
export type ElementKind = (typeof ELEMENT_KINDS)[number];

export interface ArcElement {
  kind: ElementKind;
  minutes: number;
  prompt?: string;
}

export interface Format {
  id: string;
  name: string;
  group: string;
  minutes: number;
  people: string;
  purpose: string;
  arc: ArcElement[];
}

export interface ElementKindInfo {
  kind: ElementKind;
  name: string;
  minutes: number;
  hint: string;
}

/** Element kinds with their English name, default minutes and hint. */
export const KINDS: Record<ElementKind, ElementKindInfo> = {
  checkin: { kind: 'checkin', name: 'Check-in', minutes: 8, hint: 'Each participant speaks briefly at the start.' },
  keynote: { kind: 'keynote', name: 'Keynote', minutes: 15, hint: 'One speaker gives a timed presentation.' },
  discussion: { kind: 'discussion', name: 'Discussion', minutes: 20, hint: 'Participants take turns to discuss one topic.' },
  breakout: { kind: 'breakout', name: 'Breakout', minutes: 20, hint: 'Small groups with their own prompt and timer.' },
  reflection: { kind: 'reflection', name: 'Reflection', minutes: 10, hint: 'Participants write before they speak.' },
  vote: { kind: 'vote', name: 'Vote', minutes: 8, hint: 'Dot voting, ranking, or a consent check.' },
  summary: { kind: 'summary', name: 'Summary', minutes: 5, hint: 'The Scribe reviews decisions, actions, and unresolved topics.' },
  energizer: { kind: 'energizer', name: 'Energizer', minutes: 5, hint: 'Participants do a short activity before the next section.' },
  checkout: { kind: 'checkout', name: 'Check-out', minutes: 8, hint: 'Each participant speaks briefly at the end.' },
  open: { kind: 'open', name: 'Open', minutes: 10, hint: 'Create a section with your own tools and layout.' },
};

const el = (kind: ElementKind, minutes: number, prompt?: string): ArcElement => (prompt === undefined ? { kind, minutes } : { kind, minutes, prompt });

/** The built-in formats, in catalogue order. */
export const FORMATS: readonly Format[] = [
  {
    id: 'standup', name: 'Daily Standup', group: 'Team rhythm', minutes: 15, people: '3 to 9',
    purpose: 'Share progress and identify blocked work.',
    arc: [
      el('checkin', 2, 'Use one word to describe how you feel.'),
      el('discussion', 10, 'What did you do yesterday? What will you do today? What blocks your work?'),
      el('summary', 2),
      el('checkout', 1, 'Anything left unsaid?'),
    ],
  },
  {
    id: 'retro', name: 'Sprint Retrospective', group: 'Team rhythm', minutes: 90, people: '4 to 10',
    purpose: 'Review the sprint and agree on improvements.',
    arc: [
      el('checkin', 10, 'How do you feel now?'),
      el('reflection', 10, 'What was difficult? What helped the team?'),
      el('discussion', 25, 'Cluster what we wrote. Name the themes.'),
      el('vote', 10, 'Which topics are most important?'),
      el('discussion', 20, 'Create actions for the selected topics.'),
      el('checkout', 10, 'One thing you appreciate about this team.'),
    ],
  },
  {
    id: 'planning', name: 'Sprint Planning', group: 'Team rhythm', minutes: 120, people: '4 to 10',
    purpose: 'Select sprint work and agree on the sprint goal.',
    arc: [
      el('checkin', 8),
      el('keynote', 12, 'Describe the sprint goal.'),
      el('discussion', 45, 'Review and discuss the backlog.'),
      el('vote', 20, 'Estimate and commit.'),
      el('summary', 10),
      el('checkout', 5),
    ],
  },
  {
    id: 'board', name: 'Board Meeting', group: 'Governance & decisions', minutes: 120, people: '5 to 12',
    purpose: 'Review reports, make decisions, and assign actions.',
    arc: [
      el('checkin', 10),
      el('keynote', 20, 'Reports: what the numbers say.'),
      el('discussion', 45, 'Discuss items that require a decision.'),
      el('vote', 25, 'Decisions by consent.'),
      el('summary', 10),
      el('checkout', 10),
    ],
  },
  {
    id: 'forum', name: 'Council Circle', group: 'Governance & decisions', minutes: 75, people: '5 to 15',
    purpose: 'Use a talking piece to give each participant a turn.',
    arc: [
      el('checkin', 10, 'Start the opening round.'),
      el('keynote', 5, 'State the question for discussion.'),
      el('discussion', 40, 'Talking piece rounds. Speak when it reaches you.'),
      el('reflection', 10, 'What did the group express without saying directly?'),
      el('checkout', 10),
    ],
  },
  {
    id: 'openspace', name: 'Open Space', group: 'Gathering & emergence', minutes: 180, people: '10 to 100+',
    purpose: 'Participants propose and select the agenda.',
    arc: [
      el('checkin', 15, 'Opening circle. Why are we here?'),
      el('discussion', 25, 'Propose a session to the group.'),
      el('breakout', 90, 'Join the session where you can contribute or learn.'),
      el('summary', 25, 'Outcomes: what work will continue after this meeting?'),
      el('checkout', 25, 'Closing circle.'),
    ],
  },
  {
    id: 'townhall', name: 'Town Hall', group: 'Gathering & emergence', minutes: 60, people: '20 to 500',
    purpose: 'Share organization updates and answer questions.',
    arc: [el('checkin', 5), el('keynote', 20), el('discussion', 25, 'Questions, answered in the open.'), el('checkout', 10)],
  },
  {
    id: 'workshop', name: 'Workshop', group: 'Learning & connection', minutes: 180, people: '6 to 24',
    purpose: 'Practice a skill through activities.',
    arc: [
      el('checkin', 15),
      el('keynote', 30),
      el('breakout', 60, 'Practice in pairs.'),
      el('energizer', 10),
      el('discussion', 35, 'Debrief: what surprised you?'),
      el('reflection', 15),
      el('checkout', 15),
    ],
  },
  {
    id: 'oneonone', name: '1:1 Check-in', group: 'Learning & connection', minutes: 30, people: '2',
    purpose: 'Discuss work, support, and feedback with one person.',
    arc: [
      el('checkin', 5, 'How are you, really?'),
      el('discussion', 18, 'Your agenda first, then mine.'),
      el('summary', 3),
      el('checkout', 4),
    ],
  },
  {
    id: 'brainstorm', name: 'Brainstorm', group: 'Learning & connection', minutes: 60, people: '3 to 12',
    purpose: 'Create many ideas, then select the strongest ideas.',
    arc: [
      el('checkin', 5),
      el('reflection', 10, 'Quantity over quality. Write everything.'),
      el('discussion', 20, 'Add details to the ideas from other participants.'),
      el('vote', 10, 'Which ideas can the team use?'),
      el('summary', 10),
      el('checkout', 5),
    ],
  },
];

/** The formats preparation features beside "Meeting" and "Interview". */
export const FEATURED_FORMATS = ['standup', 'retro', 'oneonone'] as const;

export function formatById(id: string): Format | null {
  return FORMATS.find((f) => f.id === id) ?? null;
}

/** The catalogue key stem of a format: every character other than letters, digits and "-" becomes "-". */
export function formatKey(id: string): string {
  return `formats.ossler.${id.replace(/[^A-Za-z0-9-]/g, '-')}`;
}

/**
 * A format text in a locale. The translation is used only when the English
 * catalogue holds the key with exactly the built-in text, so a built-in text
 * that changed shows itself rather than a stale translation.
 */
export function formatText(key: string, builtIn: string, locale: Locale, lookupIn: (l: Locale, k: string) => string = translateIn, known: (k: string) => boolean = has): string {
  if (locale === 'en') return builtIn;
  if (!known(key) || lookupIn('en', key) !== builtIn) return builtIn;
  return lookupIn(locale, key);
}

/** A format with its purpose and prompts in the locale. */
export function localisedFormat(f: Format, locale: Locale): Format {
  const stem = formatKey(f.id);
  return {
    ...f,
    purpose: formatText(`${stem}.purpose`, f.purpose, locale),
    arc: f.arc.map((a, i) => (a.prompt === undefined ? a : { ...a, prompt: formatText(`${stem}.a${i}.prompt`, a.prompt, locale) })),
  };
}

/** The name of an element kind in a language (the page's by default). */
export function kindName(kind: string, locale: Locale = activeLocale()): string {
  const info = KINDS[kind as ElementKind];
  if (!info) return kind;
  const key = `formats.kind.${kind}`;
  return has(key) ? translateIn(locale, key) : info.name;
}

/** The hint of an element kind in a language (the page's by default). */
export function kindHint(kind: string, locale: Locale = activeLocale()): string {
  const info = KINDS[kind as ElementKind];
  if (!info) return '';
  const key = `formats.kind.${kind}.hint`;
  return has(key) ? translateIn(locale, key) : info.hint;
}
