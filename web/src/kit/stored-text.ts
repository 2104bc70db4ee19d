// Texts of the catalogue that a session keeps (a step's reason, a room label before an
// action): stored as the sentence of the language the session had then, shown in the
// language the page has now. Text that is no such sentence is shown as it is.

import { LOCALES } from '../i18n/locales';
import { translate, translateIn } from '../i18n/translate';

/** `text` in the page's language when it is the text of one of `keys` in any language. */
export function inPageLanguage(text: string, keys: readonly string[]): string {
  for (const key of keys) if (LOCALES.some((l) => translateIn(l, key) === text)) return translate(key);
  return text;
}

/** `text` with a leading label of `key` (in any language) and `separator` in the page's language. */
export function labelInPageLanguage(text: string, key: string, separator = ': '): string {
  for (const l of LOCALES) {
    const label = `${translateIn(l, key)}${separator}`;
    if (text.startsWith(label)) return `${translate(key)}${separator}${text.slice(label.length)}`;
  }
  return text;
}

/** A summary action as shown: the room label before it and the text of a new action in the page's language. */
export function actionText(text: string): string {
  return inPageLanguage(labelInPageLanguage(text, 'ossler.session.room'), ['ossler.session.newAction']);
}
