import { describe, expect, it } from 'vitest';
import { parseClock } from './clock';
import { parseBlocks, parseInline, type Inline, type ReadCost } from './markdown';

const t = (text: string) => ({ kind: 'text', text });

describe('markdown blocks', () => {
  it.each([
    ['a heading per level', '# One\n###### Six\n####### seven', [
      { kind: 'heading', level: 1, children: [t('One')] },
      { kind: 'heading', level: 6, children: [t('Six')] },
      { kind: 'paragraph', children: [t('####### seven')] },
    ]],
    ['paragraphs split at blank lines, lines kept', 'a\nb\n\nc', [
      { kind: 'paragraph', children: [t('a\nb')] },
      { kind: 'paragraph', children: [t('c')] },
    ]],
    ['"-" and "*" bullets make one list', 'Intro\n- one\n* two\nAfter', [
      { kind: 'paragraph', children: [t('Intro')] },
      { kind: 'list', items: [[t('one')], [t('two')]] },
      { kind: 'paragraph', children: [t('After')] },
    ]],
    ['a single "+" line is a bullet', '\n+ alone\n', [{ kind: 'list', items: [[t('alone')]] }]],
    ['"+" lines among others are text', '+ one\n+ two', [{ kind: 'paragraph', children: [t('+ one\n+ two')] }]],
    ['markers without a blank are text', '-no\n#no', [{ kind: 'paragraph', children: [t('-no\n#no')] }]],
    ['nothing', '  \n\n', []],
    ['a closing "#" run after a blank is dropped', '## Plan ##\n## C#\n# a # #', [
      { kind: 'heading', level: 2, children: [t('Plan')] },
      { kind: 'heading', level: 2, children: [t('C#')] },
      { kind: 'heading', level: 1, children: [t('a #')] },
    ]],
  ])('%s', (_n, text, want) => {
    expect(parseBlocks(text)).toEqual(want);
  });
});

describe('markdown inline', () => {
  it.each([
    ['bold and italic', '**Ship** it *now*', [{ kind: 'bold', children: [t('Ship')] }, t(' it '), { kind: 'italic', children: [t('now')] }]],
    ['italic inside bold', '**very *much* so**', [{ kind: 'bold', children: [t('very '), { kind: 'italic', children: [t('much')] }, t(' so')] }]],
    ['code keeps its markers', 'run `a *b*`', [t('run '), { kind: 'code', text: 'a *b*' }]],
    ['times in square brackets', 'at [1:05] and [1:02:03]', [t('at '), { kind: 'time', text: '1:05', seconds: 65 }, t(' and '), { kind: 'time', text: '1:02:03', seconds: 3723 }]],
    ['other brackets stay text', '[1:5] [x] [12]', [t('[1:5] [x] [12]')]],
    ['snake_case stays text', 'use snake_case_name', [t('use snake_case_name')]],
    ['an italic after snake_case', 'a_b _c_', [t('a_b '), { kind: 'italic', children: [t('c')] }]],
    ['an italic after snake_case in bold', '**x_y _z_**', [{ kind: 'bold', children: [t('x_y '), { kind: 'italic', children: [t('z')] }] }]],
    ['a lone star stays text', '2 * 3 = 6', [t('2 * 3 = 6')]],
    // A closing marker ends the italic that opened nearest before it.
    ['a star in a product before an italic', '2*3 and *bold*', [t('2*3 and '), { kind: 'italic', children: [t('bold')] }]],
    ['a file pattern before an italic', 'all *.ts files and *only* those', [t('all *.ts files and '), { kind: 'italic', children: [t('only')] }, t(' those')]],
    ['an open underscore before an italic', 'see _a and _b_', [t('see _a and '), { kind: 'italic', children: [t('b')] }]],
    ['an italic inside an open one', '*a *b* c*', [t('*a '), { kind: 'italic', children: [t('b')] }, t(' c*')]],
    ['html stays text', '<img src=x onerror=alert(1)>', [t('<img src=x onerror=alert(1)>')]],
  ])('%s', (_n, text, want) => {
    expect(parseInline(text)).toEqual(want);
  });
});

// The reader as it was written first, with regular expressions: its results are the reference
// for ordinary text, but it rescans to the end of the line for every unclosed marker.
const TOKEN = /(\*\*|__)(.+?)\1|(\*|_)(?!\s)(.+?)(?<!\s)\3|`([^`]+)`|\[(\d+:\d{2}(?::\d{2})?)\]/g;
// Inside an italic's text every marker after the first character follows a blank (else it
// would have closed the italic), so one before a character that is no blank opens.
const opensWithin = (inner: string, c: string) =>
  inner.slice(0, -1).split('').some((x, k) => x === c && !/\s/.test(inner[k + 1]) && (k > 0 || c === '*'));
function reference(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  const push = (x: string) => {
    if (!x) return;
    const prev = out[out.length - 1];
    if (prev?.kind === 'text') prev.text += x;
    else out.push({ kind: 'text', text: x });
  };
  const token = new RegExp(TOKEN.source, 'g');
  for (let m = token.exec(text); m; m = token.exec(text)) {
    const at = m.index;
    // An underscore inside a word opens nothing; the search goes on right after it.
    if (m[3] && /\w/.test(text[at - 1] ?? '') && m[3] === '_') {
      token.lastIndex = at + 1;
      continue;
    }
    // Nor does one whose text holds a marker that opens an italic nearer before the closer.
    if (m[3] && opensWithin(m[4], m[3])) {
      token.lastIndex = at + 1;
      continue;
    }
    push(text.slice(last, at));
    if (m[1]) out.push({ kind: 'bold', children: reference(m[2]) });
    else if (m[3]) out.push({ kind: 'italic', children: reference(m[4]) });
    else if (m[5] !== undefined) out.push({ kind: 'code', text: m[5] });
    else {
      const seconds = parseClock(m[6]);
      if (seconds === null) push(m[0]);
      else out.push({ kind: 'time', text: m[6], seconds });
    }
    last = at + m[0].length;
  }
  push(text.slice(last));
  return out;
}

describe('markdown inline reads like the first reader', () => {
  // A fixed pseudo-random sequence: the same strings on every run.
  function strings(count: number, alphabet: string[], seed: number): string[] {
    let x = seed;
    const next = () => ((x = (x * 1103515245 + 12345) % 2147483648), x);
    return Array.from({ length: count }, () => Array.from({ length: 1 + (next() % 24) }, () => alphabet[next() % alphabet.length]).join(''));
  }
  it.each([
    ['markers, blanks and words', ['*', '_', '**', '__', ' ', 'a', 'b_c', '\n']],
    ['code and clock times', ['`', '[', ']', '1', '12', ':', ':05', 'a', ' ', '\n', '*']],
    ['other white space and line separators', ['*', '_', '\u00a0', '\t', '\u2028', '\r', 'x', '`']],
  ])('%s', (_n, alphabet) => {
    for (const text of strings(3000, alphabet, alphabet.length * 7919)) expect(parseInline(text), JSON.stringify(text)).toEqual(reference(text));
  });
});

describe('markdown inline cost', () => {
  // Text where every marker stays open: the first reader looked at the rest of the line for each.
  it.each([
    ['open italics', (k: number) => '_a '.repeat(k)],
    ['open stars', (k: number) => '*a '.repeat(k)],
    ['open bold', (k: number) => '**a '.repeat(k)],
    ['open bold with underscores', (k: number) => '__a '.repeat(k)],
    ['open code', (k: number) => '`a '.repeat(k)],
    ['unfinished times', (k: number) => '[12:3'.repeat(k)],
    ['closers that never close', (k: number) => 'a* '.repeat(k)],
    ['nested markers', (k: number) => '**_*a*_** '.repeat(k)],
    ['a heading of blanks', (k: number) => `# a${' '.repeat(k)}x`],
  ])('%s: the work grows with the length', (_n, make) => {
    const steps = (k: number) => {
      const cost: ReadCost = { steps: 0 };
      const text = make(k);
      parseBlocks(text, cost);
      // Every character is looked at, and none more than a few times.
      expect(cost.steps).toBeGreaterThanOrEqual(text.trim().length);
      return cost.steps / text.length;
    };
    // Steps per character stay the same when the text is a hundred times longer.
    expect(steps(20_000)).toBeLessThanOrEqual(Math.max(steps(200), 1) * 1.05 + 0.01);
    expect(steps(20_000)).toBeLessThan(8);
  });
});
