import { afterEach, describe, expect, it } from 'vitest';
import { INLINE_EDIT_ATTR } from './escape';
import { foldLine, inlineEditHandlers, type InlineEditOptions } from './inline-edit';

function field(kind: 'input' | 'editable', text: string) {
  const el = kind === 'input' ? Object.assign(document.createElement('input'), { value: text }) : document.createElement('div');
  if (kind === 'editable') {
    el.contentEditable = 'true';
    el.textContent = text;
  }
  document.body.appendChild(el);
  return el as HTMLElement & { value?: string };
}

function wire(el: HTMLElement, opts: Partial<InlineEditOptions> = {}) {
  const log: string[] = [];
  const h = inlineEditHandlers({ save: (v) => log.push(`save:${v}`), close: () => log.push('close'), ...opts });
  el.addEventListener('focus', (e) => h.onFocus(e as FocusEvent));
  el.addEventListener('keydown', (e) => h.onKeyDown(e as KeyboardEvent));
  el.addEventListener('blur', (e) => h.onBlur(e as FocusEvent));
  return log;
}

const setText = (el: HTMLElement & { value?: string }, t: string) => (el instanceof HTMLInputElement ? (el.value = t) : (el.textContent = t));
const key = (el: HTMLElement, init: KeyboardEventInit) => el.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));

afterEach(() => {
  document.body.innerHTML = '';
});

describe('inline edit', () => {
  it.each([
    ['a  \n  b', 'a b'],
    ['  a\r\nb\rc  ', 'a b c'],
    ['a\n\n\nb', 'a   b'], // each break folds with its own blanks
    ['a\tb', 'a\tb'],
  ])('folds %j into one line', (t, want) => {
    expect(foldLine(t)).toBe(want);
  });

  it.each([
    ['Enter saves a single-line field', false, { key: 'Enter' }, ['save:new text', 'close']],
    ['Shift+Enter saves a single-line field too', false, { key: 'Enter', shiftKey: true }, ['save:new text', 'close']],
    ['plain Enter adds a line in a multi-line field', true, { key: 'Enter' }, []],
    ['Ctrl+Enter saves a multi-line field', true, { key: 'Enter', ctrlKey: true }, ['save:new\ntext', 'close']],
    ['Cmd+Enter saves a multi-line field', true, { key: 'Enter', metaKey: true }, ['save:new\ntext', 'close']],
    ['Escape restores and closes', false, { key: 'Escape' }, ['close']],
    ['Enter while composing does nothing', false, { key: 'Enter', isComposing: true }, []],
  ])('%s', (_n, multiline, init, want) => {
    const el = field('editable', 'old');
    const log = wire(el, { multiline });
    el.focus();
    el.dispatchEvent(new FocusEvent('focus'));
    setText(el, multiline ? 'new\ntext' : 'new\ntext');
    key(el, init);
    expect(log).toEqual(want);
    if (init.key === 'Escape') expect(el.textContent).toBe('old');
  });

  it('marks the element while it is edited', () => {
    const el = field('input', 'x');
    wire(el);
    el.dispatchEvent(new FocusEvent('focus'));
    expect(el.hasAttribute(INLINE_EDIT_ATTR)).toBe(true);
    key(el, { key: 'Escape' });
    expect(el.hasAttribute(INLINE_EDIT_ATTR)).toBe(false);
  });

  it.each([
    ['saves a changed text', 'old', 'changed', undefined, ['save:changed', 'close']],
    ['does not save an unchanged text', 'old', 'old', undefined, ['close']],
    ['compares with the given value', 'shown', 'shown', 'stored', ['save:shown', 'close']],
    ['folds before it compares', 'old', ' old \n', undefined, ['close']],
  ])('leaving the field %s', (_n, start, typed, value, want) => {
    const el = field('input', start);
    const log = wire(el, { value });
    el.dispatchEvent(new FocusEvent('focus'));
    setText(el, typed);
    el.dispatchEvent(new FocusEvent('blur'));
    expect(log).toEqual(want);
  });

  // A stored text a single line cannot show as it is (from a peer or an older file): passing
  // through the field without typing must not write its folded form back.
  it.each([
    ['a line break', 'Ada\nLovelace'],
    ['blanks around it', ' Ada '],
  ])('leaving a line untouched keeps a value with %s', (_n, value) => {
    const el = field('editable', value);
    const log = wire(el, { value });
    el.dispatchEvent(new FocusEvent('focus'));
    el.dispatchEvent(new FocusEvent('blur'));
    expect(log).toEqual(['close']);
  });

  it('saves once when Enter is followed by the blur it causes', () => {
    const el = field('input', 'a');
    const log = wire(el);
    el.focus();
    el.dispatchEvent(new FocusEvent('focus'));
    setText(el, 'b');
    key(el, { key: 'Enter' });
    el.dispatchEvent(new FocusEvent('blur'));
    expect(log).toEqual(['save:b', 'close']);
  });
});
