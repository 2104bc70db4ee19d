import { afterEach, describe, expect, it } from 'vitest';
import { errorText } from './error-text';

afterEach(() => {
  document.documentElement.lang = 'en';
});

describe('the text of a failed call', () => {
  it.each([
    ['Chromium', new TypeError('Failed to fetch')],
    ['WebKit', new TypeError('Load failed')],
    ['Firefox', new TypeError('NetworkError when attempting to fetch resource.')],
    ['a rejection passed on as its message', 'Failed to fetch'],
  ])('a request that reached nobody (%s) reads in plain words in both languages', (_n, err) => {
    expect(errorText(err)).toBe('The connection failed. Check that this computer is online, then try again.');
    document.documentElement.lang = 'de';
    expect(errorText(err)).toBe('Die Verbindung ist fehlgeschlagen. Prüfe, ob dieser Computer online ist, und versuch es dann noch einmal.');
  });

  it.each([
    [new Error('The vault folder is not writable.'), 'The vault folder is not writable.'],
    ['The keyring stayed locked.', 'The keyring stayed locked.'],
    [new Error('Request failed: Failed to fetch the model list'), 'Request failed: Failed to fetch the model list'],
    [42, '42'],
  ])('any other failure keeps its words: %s', (err, want) => {
    expect(errorText(err)).toBe(want);
  });
});
