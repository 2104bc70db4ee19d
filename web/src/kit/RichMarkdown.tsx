import type { ReactNode } from 'react';
import { translate } from '../i18n/translate';
import { parseBlocks, type Inline } from './markdown';

export interface RichMarkdownProps {
  text: string;
  /** Seeks the recording to a time; times become buttons only when given. */
  onSeek?: (seconds: number) => void;
  /** Whether a time can be sought; all times when left out. */
  seeks?: (seconds: number) => boolean;
}

function inlines(parts: Inline[], p: RichMarkdownProps): ReactNode[] {
  return parts.map((part, i) => {
    switch (part.kind) {
      case 'text':
        return part.text.split('\n').flatMap((line, j) => (j ? [<br key={`${i}-${j}`} />, line] : [line]));
      case 'bold':
        return <strong key={i}>{inlines(part.children, p)}</strong>;
      case 'italic':
        return <em key={i}>{inlines(part.children, p)}</em>;
      case 'code':
        return <code key={i}>{part.text}</code>;
      case 'time':
        if (p.onSeek && (!p.seeks || p.seeks(part.seconds))) {
          const seek = p.onSeek;
          return (
            <button key={i} type="button" className="kit-time" title={translate('shell.markdown.seek')} onClick={() => seek(part.seconds)}>
              [{part.text}]
            </button>
          );
        }
        return `[${part.text}]`;
    }
  });
}

/** Summary markdown: headings, lists and paragraphs with bold, italic, code and clickable times. */
export function RichMarkdown(props: RichMarkdownProps) {
  return (
    <div className="kit-markdown">
      {parseBlocks(props.text).map((b, i) => {
        if (b.kind === 'heading') {
          const H = `h${Math.min(6, b.level + 2)}` as 'h3';
          return <H key={i}>{inlines(b.children, props)}</H>;
        }
        if (b.kind === 'list') {
          return (
            <ul key={i}>
              {b.items.map((item, j) => (
                <li key={j}>{inlines(item, props)}</li>
              ))}
            </ul>
          );
        }
        return <p key={i}>{inlines(b.children, props)}</p>;
      })}
    </div>
  );
}
