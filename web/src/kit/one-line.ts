// A value from outside (a name, a title, an action) that a text format keeps on a single line.

const BREAKS = /[\r\n\u2028\u2029]+/gu;

/** The text with every run of line breaks turned into one space. */
export function oneLine(text: string): string {
  return text.replace(BREAKS, ' ');
}
