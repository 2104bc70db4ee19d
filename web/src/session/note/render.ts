// Writes the vault note of a session document, byte for byte the same for the same document.

import { oneLine } from '../../kit/one-line';
import { formatClock } from '../clock';
import type { AudioFormat, SessionDoc } from '../doc/types';
import { translateIn } from '../texts';
import { asLines, escapeLabel, escapeLine, escapeNoteText, furtherLines, promptStaysOpen } from './escape';
import { propertyLines, yamlScalar, yamlSpeakers } from './frontMatter';
import { actionBox, readSpeechLine } from './parse';
import { type LineRef, type NoteSnapshot, NOTE_MARKER } from './references';

export interface RenderOptions {
  /** A time (seconds) shown after an action of the closing list. */
  actionAt?: (sectionId: string, actionIndex: number) => number | null | undefined;
}

/** The file format under which a section's recording is linked. */
export function linkedFormat(doc: Pick<SessionDoc, 'audioFormat' | 'audioFormats'>, sectionId: string): AudioFormat {
  return doc.audioFormats?.[sectionId] ?? doc.audioFormat ?? 'm4a';
}

export function speakerLabel(doc: Pick<SessionDoc, 'speakers'>, speakerId: string, locale: string): string {
  if (speakerId === '') return translateIn(locale, 'ossler.session.room');
  return oneLine(doc.speakers.find((s) => s.id === speakerId)?.name ?? '?');
}

/** Whether a label written between "**" reads back as itself. */
const labelReadsBack = (label: string) => (written: string): boolean => {
  const line = readSpeechLine(`**${written}** (0:00): x`);
  return line !== null && line.name === label.trim() && line.text === 'x';
};

/** A transcript line: label, time and the text, whose further lines are escaped. */
function speechLine(label: string, at: number, text: string, session: string): string {
  const first = text.split('\n')[0];
  return [`**${escapeLabel(label, labelReadsBack(label))}** (${formatClock(at)}): ${first}`, ...furtherLines(text, false, session)].join('\n');
}

class Lines {
  readonly lines: string[] = [];
  readonly refs: (LineRef | null)[] = [];
  private last: string | null = null;

  push(value: string, ref: LineRef | null = null): void {
    const parts = value.split('\n');
    parts.forEach((p, i) => {
      this.lines.push(p);
      this.refs.push(i === 0 ? ref : null);
    });
    this.last = value;
  }

  lastIsEmpty(): boolean {
    return this.last === '';
  }
}

export function renderNoteSnapshot(doc: SessionDoc, locale = 'en', options: RenderOptions = {}): NoteSnapshot {
  const out = new Lines();
  out.push('---');
  out.push(NOTE_MARKER);
  out.push(`id: ${yamlScalar(doc.id, false)}`);
  out.push(`title: ${yamlScalar(doc.title)}`);
  out.push(`date: ${yamlScalar(doc.createdAt, false)}`);
  out.push(`duration: ${yamlScalar(formatClock(doc.elapsed), false)}`);
  out.push(`phase: ${yamlScalar(doc.phase, false)}`);
  out.push(`speakers: ${yamlSpeakers(doc.speakers.map((s) => s.name))}`);
  for (const line of propertyLines(doc.properties)) out.push(line);
  out.push('---');
  out.push('');
  out.push(`# ${escapeLine(oneLine(doc.title), { heading: true })}`);
  out.push('');

  const audio = doc.audio ?? [];
  for (const section of doc.sections) {
    out.push(`## ${escapeLine(oneLine(section.title), { heading: true })}`, { k: 'section', s: section.id });
    if (section.prompt) out.push(`> ${escapeLine(oneLine(section.prompt), { quoted: true })}`, { k: 'prompt', s: section.id });
    out.push('');
    if (audio.includes(section.id)) {
      out.push(`![[${doc.id}.audio/${section.id}.${linkedFormat(doc, section.id)}]]`);
      out.push('');
    }
    // A quoted line before any other line of the section would read as its prompt.
    let promptOpen = !section.prompt;
    for (const e of section.entries) {
      const ref: LineRef = { k: 'entry', s: section.id, id: e.id };
      if (e.src === 'seed') {
        if (e.text.trim() !== '') {
          const written = escapeNoteText(asLines(e.text), promptOpen, doc.id);
          out.push(written, ref);
          promptOpen &&= promptStaysOpen(written);
        } else if (!out.lastIsEmpty()) out.push('');
        continue;
      }
      out.push(speechLine(speakerLabel(doc, e.speakerId, locale), e.at, asLines(e.text), doc.id), ref);
      promptOpen = false;
    }
    if (section.entries.length > 0 && !out.lastIsEmpty()) out.push('');
    const summary = section.summary;
    if (summary && summary.text !== '') {
      out.push('> [!summary]');
      for (const line of asLines(summary.text).split('\n')) out.push(`> ${line}`);
      out.push('');
      for (const a of summary.actions) out.push(`- [${actionBox(a)}] ${oneLine(a.text)}`);
      if (summary.actions.length > 0) out.push('');
    }
  }

  const all = doc.sections.flatMap((s) => (s.summary?.actions ?? []).map((a, i) => ({ s, a, i })));
  if (all.length > 0) {
    out.push(`## ${translateIn(locale, 'download.note.allActions')}`, { k: 'list' });
    out.push('');
    for (const { s, a, i } of all) {
      const at = options.actionAt?.(s.id, i);
      const suffix = at === null || at === undefined ? '' : ` · ${formatClock(at)}`;
      out.push(`- [${actionBox(a)}] ${oneLine(a.text)}${suffix}`, { k: 'list' });
    }
    out.push('');
  }
  return { text: out.lines.join('\n'), refs: out.refs };
}

export function renderNote(doc: SessionDoc, locale = 'en', options: RenderOptions = {}): string {
  return renderNoteSnapshot(doc, locale, options).text;
}

/** File name of an exported note: the title in lower case, white space runs as "-", then ".md". */
export function noteFileName(title: string): string {
  return `${title.toLowerCase().replace(/\s+/gu, '-')}.md`;
}
