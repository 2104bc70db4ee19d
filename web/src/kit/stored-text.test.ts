import { afterEach, describe, expect, it } from 'vitest';
import { actionText, inPageLanguage, labelInPageLanguage } from './stored-text';

afterEach(() => {
  document.documentElement.lang = 'en';
});

describe('catalogue texts a session keeps, read in the page language', () => {
  const KEYS = ['ossler.refine.noWordsModel', 'ossler.refine.noSeparator'];
  it.each([
    ['an English reason on a German page', 'de', 'The words model is not installed.', 'Das Wortmodell ist nicht installiert.'],
    ['a German reason on an English page', 'en', 'Die Sprechertrennung ist nicht installiert.', 'The speaker separator is not installed.'],
    ['a reason of the page language stays', 'de', 'Das Wortmodell ist nicht installiert.', 'Das Wortmodell ist nicht installiert.'],
    ['a text of no catalogue stays as it is', 'de', 'The helper ended with code 3.', 'The helper ended with code 3.'],
  ])('%s', (_n, page, stored, shown) => {
    document.documentElement.lang = page;
    expect(inPageLanguage(stored, KEYS)).toBe(shown);
  });

  it.each([
    ['the English room label on a German page', 'de', 'Room: we will ship on Friday', 'Raum: we will ship on Friday'],
    ['the German room label on an English page', 'en', 'Raum: Angebot schicken', 'Room: Angebot schicken'],
    ['a speaker name stays', 'de', 'Ada: we will ship', 'Ada: we will ship'],
    ['a word that only begins like the label stays', 'de', 'Roomba: clean up', 'Roomba: clean up'],
  ])('%s', (_n, page, stored, shown) => {
    document.documentElement.lang = page;
    expect(labelInPageLanguage(stored, 'ossler.session.room')).toBe(shown);
  });

  it('a summary action: the room label and an untouched new action follow the page', () => {
    document.documentElement.lang = 'de';
    expect([actionText('Room: send the offer'), actionText('New action'), actionText('Ada: send the offer')]).toEqual(['Raum: send the offer', 'Neue Aufgabe', 'Ada: send the offer']);
  });
});
