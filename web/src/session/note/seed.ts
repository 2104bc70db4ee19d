// Free-text note lines must never read back as headings: a leading "#" run of one to four
// gets two more on writing and loses them on reading. Only the text's first line is looked
// at (its leading white space holds no line break).

export function escapeSeedHeading(text: string): string {
  return text.replace(/^([^\S\n]*)(#{1,4}\s)/u, '$1##$2');
}

export function unescapeSeedHeading(text: string): string {
  return text.replace(/^([^\S\n]*)##(#{1,4}\s)/u, '$1$2');
}
