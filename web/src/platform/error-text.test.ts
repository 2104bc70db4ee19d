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
    ['http://127.0.0.1:4500/api/auth/device/code', 'The connection failed. Check that the server at 127.0.0.1:4500 on this computer runs, then try again.'],
    ['http://localhost:8080/', 'The connection failed. Check that the server at localhost:8080 on this computer runs, then try again.'],
    ['ws://[::1]:4500/api/agent/x', 'The connection failed. Check that the server at [::1]:4500 on this computer runs, then try again.'],
    ['http://127.9.9.9/', 'The connection failed. Check that the server at 127.9.9.9 on this computer runs, then try again.'],
    ['https://app.example.org/', 'The connection failed. Check that this computer is online, then try again.'],
    ['http://127.0.0.1.example.org/', 'The connection failed. Check that this computer is online, then try again.'],
    ['not an address', 'The connection failed. Check that this computer is online, then try again.'],
  ])('a server that got no request at %s', (address, want) => {
    expect(errorText(new TypeError('Failed to fetch'), address)).toBe(want);
  });

  it('a server on this computer in German', () => {
    document.documentElement.lang = 'de-x-sie';
    expect(errorText('Failed to fetch', 'http://127.0.0.1:4500/')).toBe(
      'Die Verbindung ist fehlgeschlagen. Prüfen Sie, ob der Server unter 127.0.0.1:4500 auf diesem Computer läuft, und versuchen Sie es dann noch einmal.',
    );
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
