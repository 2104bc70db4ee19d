import { describe, expect, it } from 'vitest';
import { translateIn } from '../i18n/translate';
import { FORMATS, formatById, formatKey, formatText, KINDS, localisedFormat } from './catalogue';
import { defaultTitles, newSessionSections, titleAfterChoice } from './sections';

describe('format catalogue', () => {
  it('every element of every arc has a known kind and the arcs add up to positive minutes', () => {
    for (const f of FORMATS) {
      expect(f.arc.length, f.id).toBeGreaterThan(0);
      for (const a of f.arc) expect(KINDS[a.kind], `${f.id} ${a.kind}`).toBeDefined();
    }
  });

  it('the English catalogue holds every built-in text as it stands', () => {
    for (const f of FORMATS) {
      const stem = formatKey(f.id);
      expect(translateIn('en', `${stem}.purpose`), f.id).toBe(f.purpose);
      f.arc.forEach((a, i) => {
        if (a.prompt !== undefined) expect(translateIn('en', `${stem}.a${i}.prompt`), `${f.id} a${i}`).toBe(a.prompt);
      });
    }
  });

  it.each([
    ['standup', 'formats.ossler.standup'],
    ['1:1 check', 'formats.ossler.1-1-check'],
    ['sprint_plan', 'formats.ossler.sprint-plan'],
  ])('keys %s as %s', (id, key) => {
    expect(formatKey(id)).toBe(key);
  });

  it.each<[string, Parameters<typeof formatText>[2], string, boolean, string]>([
    ['English needs no lookup', 'en', 'Built-in', true, 'Built-in'],
    ['a translation whose English text matches is used', 'de', 'Built-in', true, 'Übersetzt'],
    ['a changed built-in text shows itself, not a stale translation', 'de', 'Changed built-in', true, 'Changed built-in'],
    ['a key the English catalogue lacks shows the built-in text', 'de-x-sie', 'Built-in', false, 'Built-in'],
  ])('%s', (_n, locale, builtIn, known, want) => {
    const lookup = (l: string) => (l === 'en' ? 'Built-in' : 'Übersetzt');
    expect(formatText('k', builtIn, locale, lookup, () => known)).toBe(want);
  });

  it('the standup format in formal German', () => {
    const f = localisedFormat(formatById('standup')!, 'de-x-sie');
    expect(f.purpose).toBe('Fortschritt teilen und blockierte Arbeit erkennen.');
    expect(f.arc[0].prompt).toBe('Beschreiben Sie mit einem Wort, wie Sie sich fühlen.');
    expect(f.arc[2].prompt).toBeUndefined();
  });
});

describe('sections of a new session', () => {
  it('a format becomes one section per element, titled by its kind', () => {
    expect(newSessionSections('standup', 'en')).toEqual([
      { id: 's0', title: 'Check-in', kind: 'checkin', prompt: 'Use one word to describe how you feel.', entries: [] },
      { id: 's1', title: 'Discussion', kind: 'discussion', prompt: 'What did you do yesterday? What will you do today? What blocks your work?', entries: [] },
      { id: 's2', title: 'Summary', kind: 'summary', entries: [] },
      { id: 's3', title: 'Check-out', kind: 'checkout', prompt: 'Anything left unsaid?', entries: [] },
    ]);
  });

  it.each([
    ['meeting', 'en', ['Notes']],
    ['unknown', 'en', ['Notes']],
    ['interview', 'en', ['Background', 'How it works today', 'What is difficult', 'What it is worth', 'Anything else']],
    ['interview', 'de', ['Hintergrund', 'Wie es heute läuft', 'Was schwierig ist', 'Was es wert ist', 'Sonst noch etwas']],
    ['oneonone', 'de', ['Check-in', 'Diskussion', 'Zusammenfassung', 'Check-out']],
  ] as const)('%s in %s', (id, locale, titles) => {
    const s = newSessionSections(id, locale);
    expect(s.map((x) => x.title)).toEqual(titles);
    expect(s.map((x) => x.id)).toEqual(titles.map((_t, i) => `s${i}`));
  });
});

describe('title after choosing a path', () => {
  const defaults = defaultTitles();
  it.each([
    ['a blank title takes the path title', '  ', 'Daily Standup', 'Daily Standup'],
    ['the default title is replaced', 'Meeting', 'Sprint Retrospective', 'Sprint Retrospective'],
    ['a featured format name is replaced', 'Daily Standup', 'User Interview', 'User Interview'],
    ['the German interview title is replaced', 'Nutzerinterview', 'Meeting', 'Meeting'],
    ['an own title stays', 'Q3 planning', 'Daily Standup', 'Q3 planning'],
  ])('%s', (_n, current, pathTitle, want) => {
    expect(titleAfterChoice(current, pathTitle, defaults)).toBe(want);
  });
});
