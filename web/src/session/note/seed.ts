// Free-text note lines must never read back as headings: a leading "#" run of one to four
// gets two more on writing and loses them on reading.

export function escapeSeedHeading(text: string): string {
  return text.replace(/^(\s*)(#{1,4}\s)/u, '$1##$2');
}

export function unescapeSeedHeading(text: string): string {
  return text.replace(/^(\s*)##(#{1,4}\s)/u, '$1$2');
}
