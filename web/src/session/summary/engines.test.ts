import { afterEach, describe, expect, it } from 'vitest';
import { engineName } from './engines';

afterEach(() => {
  document.documentElement.lang = 'en';
});

describe('the name of the engine that wrote a summary', () => {
  it.each([
    ['en', 'plain extract', 'Plain extract'],
    ['de', 'plain extract', 'Einfacher Auszug'],
    ['de-x-sie', 'plain extract', 'Einfacher Auszug'],
    // A model or a command is named as it calls itself.
    ['de', 'llama3.1:8b', 'llama3.1:8b'],
    ['de', 'Claude Code', 'Claude Code'],
    ['de', 'constructor', 'constructor'],
  ])('%s: %s reads "%s"', (lang, stored, shown) => {
    document.documentElement.lang = lang;
    expect(engineName(stored)).toBe(shown);
  });
});
