import { describe, expect, it } from 'vitest';
import { parseBlocks, parseInline } from './markdown';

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
    ['a lone star stays text', '2 * 3 = 6', [t('2 * 3 = 6')]],
    ['html stays text', '<img src=x onerror=alert(1)>', [t('<img src=x onerror=alert(1)>')]],
  ])('%s', (_n, text, want) => {
    expect(parseInline(text)).toEqual(want);
  });
});
