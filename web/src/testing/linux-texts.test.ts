// On Linux the interface never says anything untrue: no text of any
// catalogue speaks of a Mac, of macOS or of its settings, and the texts that
// say where things happen say "this computer". The few names of features
// that cannot exist here stay only where they are shown as unavailable.
import { afterEach, describe, expect, it } from 'vitest';
import { catalogueOf, translateIn } from '../i18n/translate';
import { LOCALES } from '../i18n/locales';
import { machineLine, recordFirstAdvice } from '../pages/home/SetupCard';

const FORBIDDEN = [/\bMacs?\b/, /\bkeychain\b/i, /macOS/i, /Apple silicon/i, /System Settings/, /Systemeinstellungen/, /\bFinder\b/, /Nur Systemaudioaufnahme/, /System Audio Recording/];

/** Keys that may name a feature this computer lacks: each is shown only as unavailable. */
const SHOWN_AS_UNAVAILABLE = new Set(['ossler.summaries.choice.apple']);

describe('texts a Linux user sees', () => {
  afterEach(() => document.documentElement.setAttribute('lang', 'en'));

  it.each(LOCALES.map((l) => [l]))('no %s text speaks of a Mac or its settings', (locale) => {
    const bad: string[] = [];
    for (const [key, value] of Object.entries(catalogueOf(locale))) {
      const text = typeof value === 'function' ? '' : String(value);
      if (FORBIDDEN.some((re) => re.test(text))) bad.push(`${key}: ${text}`);
      if (/Apple/.test(text) && !SHOWN_AS_UNAVAILABLE.has(key)) bad.push(`${key}: ${text}`);
    }
    expect(bad).toEqual([]);
  });

  it.each([
    ['en', 'ossler.offer.body', 'Separate the speakers and write better words. Everything runs on this computer.'],
    ['de', 'ossler.offer.body', 'Trenne die Sprecher und schreibe bessere Wörter. Alles läuft auf diesem Computer.'],
    ['de-x-sie', 'ossler.offer.body', 'Trennen Sie die Sprecher und schreiben Sie bessere Wörter. Alles läuft auf diesem Computer.'],
    ['en', 'ossler.live.onlineHintDesktop', 'Some people are remote. The Ossler also records the audio of this computer. That audio stays on this computer.'],
    ['de', 'ossler.live.onlineHintDesktop', 'Einige Personen sind nicht vor Ort. Der Ossler nimmt auch den Ton dieses Computers auf. Dieser Ton bleibt auf diesem Computer.'],
    ['en', 'ossler.models.badge.unsupported', 'Not available here'],
    ['de', 'ossler.models.badge.unsupported', 'Hier nicht verfügbar'],
  ] as const)('%s %s', (locale, key, text) => {
    expect(translateIn(locale, key)).toBe(text);
  });

  it.each([
    ['en', 'AMD Ryzen 9 · 32 GB memory · Debian GNU/Linux 12 · 80.1 GB free'],
    ['de', 'AMD Ryzen 9 · 32 GB Arbeitsspeicher · Debian GNU/Linux 12 · 80,1 GB frei'],
  ] as const)('the %s machine line names the real system', (locale, line) => {
    document.documentElement.setAttribute('lang', locale);
    const m = { chip: 'AMD Ryzen 9', arch: 'x86_64', system: 'Debian GNU/Linux', systemVersion: '12', ramGb: 32, freeDiskBytes: 80_100_000_000, live: 'download' };
    expect(machineLine(m)).toBe(line);
    // Without a brand name, the architecture names the processor.
    expect(machineLine({ ...m, chip: null })).toContain('x86_64 · ');
  });

  it('a speech model that cannot be downloaded here is advised around, not waited for', () => {
    expect(recordFirstAdvice({ live: 'record_first', liveReason: 'unavailable' })).toBe(
      'Record now, and transcribe after the meeting once a speech model is on this computer.',
    );
  });
});
