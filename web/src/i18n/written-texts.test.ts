// Texts the interface shows word for word as they were written for it: a
// catalogue change that rewords one of them fails here.
import { describe, expect, it } from 'vitest';
import { translateIn } from './translate';

describe('texts kept as written', () => {
  it.each([
    // An attached meeting's notices and end reasons.
    ['en', 'ossler.attachNote.noConsent', { name: 'Ada' }, 'dropped audio from Ada — no transcription consent (the media plane should not have delivered it)'],
    ['en', 'ossler.attachNote.notMadeOut', { name: 'Ada', error: 'no model' }, 'decode trouble (Ada): no model'],
    ['en', 'ossler.attachNote.lineRefused', { name: 'Ada', detail: 'rate limited' }, 'REJECTED (Ada): rate limited'],
    ['en', 'ossler.attachNote.adjourned', {}, 'meeting adjourned — speech windows are dropped'],
    ['en', 'ossler.attachNote.ended', {}, 'meeting ended — speech windows are dropped'],
    ['en', 'ossler.attachEnd.detached', {}, 'detached locally'],
    ['de', 'ossler.attachNote.noConsent', { name: 'Ada' }, 'Ton von Ada verworfen — keine Zustimmung zur Transkription (die Medienebene hätte ihn nicht liefern sollen)'],
    ['de', 'ossler.attachNote.notMadeOut', { name: 'Ada', error: 'x' }, 'Probleme beim Dekodieren (Ada): x'],
    ['de', 'ossler.attachNote.lineRefused', { name: 'Ada', detail: 'x' }, 'ABGELEHNT (Ada): x'],
    ['de', 'ossler.attachNote.adjourned', {}, 'Meeting vertagt — Sprachfenster werden verworfen'],
    ['de', 'ossler.attachNote.ended', {}, 'Meeting beendet — Sprachfenster werden verworfen'],
    ['de', 'ossler.attachEnd.detached', {}, 'lokal getrennt'],
    ['de-x-sie', 'ossler.attachEnd.detached', {}, 'lokal getrennt'],
    // The summary test in the settings, and a summary the improvement left as it was.
    ['en', 'ossler.summaries.testFailed', { message: 'timed out' }, 'The summarizer did not answer: timed out'],
    ['de', 'ossler.summaries.testFailed', { message: 'x' }, 'Die Zusammenfassung hat nicht geantwortet: x'],
    ['en', 'ossler.doc.summaryStale', {}, 'The Ossler did not update this summary. It describes the transcript before the improvement.'],
    ['de', 'ossler.doc.summaryStale', {}, 'Der Ossler hat diese Zusammenfassung nicht erneuert. Sie beschreibt das Transkript vor der Verbesserung.'],
  ] as const)('%s %s', (locale, key, params, text) => {
    expect(translateIn(locale, key, params)).toBe(text);
  });
});
