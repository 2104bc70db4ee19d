import { describe, expect, it } from 'vitest';
import { EchoMemory, MicGate, echoedMicEntries, isEcho } from './echo';
import { HearingTracker } from './hearing';

describe('isEcho', () => {
  it.each([
    ['three words are never an echo', 'we can start', ['we can start'], false],
    ['one letter four times against one copy', 'a a a a', ['a'], false],
    ['same words in other case and punctuation', 'Hello, can you hear me?', ['HELLO can you hear me!!'], true],
    ['empty references', 'one two three four', ['', ''], false],
    ['less than 55 % of the characters', 'alpha beta gamma deltas', ['alpha beta'], false],
    ['exactly 55 % of the characters', 'aaaaa bbbbbb ccccccc dd', ['aaaaa bbbbbb'], true],
    ['references joined across lines', 'one two three four', ['one two', 'three'], true],
    ['letters of any script', 'Größe über alles hinaus', ['größe ÜBER alles'], true],
  ])('%s', (_name, text, refs, want) => {
    expect(isEcho(text, refs)).toBe(want);
  });
});

describe('EchoMemory', () => {
  it('keeps the last 24 lines and answers those of the last 90 s with the partial', () => {
    const m = new EchoMemory();
    for (let i = 0; i < 30; i++) m.remember(i * 10, `line ${i}`);
    expect(m.references(290)).toEqual(['line 20', 'line 21', 'line 22', 'line 23', 'line 24', 'line 25', 'line 26', 'line 27', 'line 28', 'line 29']);
    expect(m.references(100, 'now')).toEqual([...Array.from({ length: 24 }, (_, i) => `line ${i + 6}`), 'now']);
  });

  it('finds microphone copies of a system line within 45 s', () => {
    const entries = [
      { id: 1, at: 10, text: 'please share your screen now', src: 'mic' },
      { id: 2, at: 80, text: 'please share your screen now', src: 'mic' },
      { id: 3, at: 12, text: 'please share your screen now', src: 'sys' },
      { id: 4, at: 20, text: 'something else entirely here', src: 'mic' },
    ];
    expect(echoedMicEntries(entries, { at: 30, text: 'Please share your screen now.' })).toEqual([1]);
  });

  it('leaves a microphone line the user edited or gave to a speaker', () => {
    const entries = [
      { id: 1, at: 10, text: 'please share your screen now', src: 'mic', edited: true as const },
      { id: 2, at: 11, text: 'please share your screen now', src: 'mic' },
    ];
    expect(echoedMicEntries(entries, { at: 12, text: 'Please share your screen now.' })).toEqual([2]);
  });
});

describe('MicGate', () => {
  it.each([
    ['echo cancellation on', true, true, 0.2, 0.01, true],
    ['no system audio', false, false, 0.2, 0.01, true],
    ['quiet window while loud system audio', false, true, 0.2, 0.03, false],
    ['loud enough window', false, true, 0.2, 0.05, true],
    ['system level not above 0.02', false, true, 0.08, 0.001, true],
  ])('%s', (_name, aec, receiving, sysLevel, windowRms, open) => {
    const g = new MicGate();
    g.echoCancelled = aec;
    g.receiving = receiving;
    g.systemLevel(sysLevel, 1000);
    g.systemLevel(sysLevel, 1250);
    expect(g.open(windowRms)).toBe(open);
  });

  it('forgets system levels older than 8 s', () => {
    const g = new MicGate();
    g.receiving = true;
    g.systemLevel(1, 0);
    g.systemLevel(0, 8000);
    expect(g.open(0.01)).toBe(true);
  });

  // The system-audio stream ended first (its worker stopped): no level comes any more, and
  // the loud call it last played must not keep holding back the microphone.
  it.each([
    ['while the call still plays', 5000, false],
    ['8 s after the last system level', 9250, true],
    ['a minute later', 61250, true],
  ])('a quiet microphone window %s', (_name, atMs, open) => {
    const g = new MicGate();
    g.receiving = true;
    g.systemLevel(0.4, 1000);
    g.systemLevel(0.4, 1250);
    expect(g.open(0.03, atMs)).toBe(open);
  });
});

describe('HearingTracker', () => {
  it('lists the five latest names alphabetically, then the older ones alphabetically', () => {
    const h = new HearingTracker();
    ['Zed', 'Yan', 'Xia', 'Wim', 'Val', 'Ada', 'Ben'].forEach((n, i) => h.line(n, (i + 1) * 1000));
    expect(h.heard(10_000)).toEqual(['Ada', 'Ben', 'Val', 'Wim', 'Xia', 'Yan', 'Zed']);
    h.line('Abe', 2500);
    expect(h.heard(10_000)).toEqual(['Ada', 'Ben', 'Val', 'Wim', 'Xia', 'Abe', 'Yan', 'Zed']);
  });

  it('forgets a name last heard 60 s ago or more', () => {
    const h = new HearingTracker();
    h.line('Old', 0);
    h.line('New', 1);
    expect(h.heard(60_000)).toEqual(['New']);
  });

  it.each([
    [0.03, false],
    [0.04, true],
  ])('a capture level of %f counts as speech: %s', (level, speaking) => {
    const h = new HearingTracker();
    h.hearLevel(level, 1000);
    expect(h.speaking(1500)).toBe(speaking);
  });

  it('is speaking for 1.5 s after speech and keeps the later time of a name', () => {
    const h = new HearingTracker();
    h.hear(0.5, 5000, 'Ann');
    h.hear(0.5, 3000, 'Ann');
    expect(h.speaking(6499)).toBe(true);
    expect(h.speaking(6500)).toBe(false);
    expect(h.heard(64_999)).toEqual(['Ann']);
    expect(h.heard(65_000)).toEqual([]);
  });
});
