import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { EscapeStack, INLINE_EDIT_ATTR } from './escape';
import { focusAfterRemoval, focusOnOpen, restoreFocus, tabbables, trapTab } from './focus';

function html(markup: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = markup;
  document.body.appendChild(div);
  return div;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('dialog focus', () => {
  it('skips what Tab cannot reach', () => {
    const d = html(`
      <button id="a">a</button>
      <button id="b" disabled>b</button>
      <input id="c" type="hidden">
      <span id="d" tabindex="-1">d</span>
      <div hidden><button id="e">e</button></div>
      <div style="display:none"><a id="f" href="#">f</a></div>
      <div tabindex="0" id="g">g</div>
      <textarea id="h"></textarea>`);
    expect(tabbables(d).map((e) => e.id)).toEqual(['a', 'g', 'h']);
  });

  it.each([
    ['the initial element', '<button id="x">x</button><input id="init">', 'init', 'init'],
    ['the first tabbable element', '<p>text</p><button id="x">x</button>', null, 'x'],
    ['the dialog itself', '<p>only text</p>', null, 'dlg'],
    ['the first tabbable when the initial one is disabled', '<button id="x">x</button><button id="init" disabled>i</button>', 'init', 'x'],
  ])('focuses %s on open', (_n, inner, initialId, want) => {
    const root = html(`<div id="dlg" role="dialog">${inner}</div>`);
    const dlg = root.querySelector<HTMLElement>('#dlg')!;
    focusOnOpen(dlg, initialId ? dlg.querySelector<HTMLElement>(`#${initialId}`) : null);
    expect(document.activeElement?.id).toBe(want);
  });

  it.each([
    ['Tab on the last goes to the first', 'c', false, 'a'],
    ['Shift+Tab on the first goes to the last', 'a', true, 'c'],
    ['Tab in the middle is left to the browser', 'b', false, 'b'],
  ])('%s', (_n, from, shift, want) => {
    const root = html('<div id="dlg"><button id="a">a</button><button id="b">b</button><button id="c">c</button></div>');
    const dlg = root.querySelector<HTMLElement>('#dlg')!;
    root.querySelector<HTMLElement>(`#${from}`)!.focus();
    const e = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, cancelable: true });
    trapTab(e, dlg);
    expect(document.activeElement?.id).toBe(want);
  });

  it('returns the focus to where it was, else to the fallback', () => {
    const root = html('<button id="before">b</button><button id="fb">f</button>');
    const before = root.querySelector<HTMLElement>('#before')!;
    restoreFocus(before, null);
    expect(document.activeElement).toBe(before);
    before.remove();
    restoreFocus(before, root.querySelector<HTMLElement>('#fb'));
    expect(document.activeElement?.id).toBe('fb');
  });
});

describe('focus after a row is removed', () => {
  let rows: HTMLElement[];
  beforeEach(() => {
    const root = html('<button id="r0">0</button><button id="r1">1</button><button id="r2" disabled>2</button><button id="fb">f</button>');
    rows = ['r0', 'r1', 'r2'].map((id) => root.querySelector<HTMLElement>(`#${id}`)!);
    (document.activeElement as HTMLElement | null)?.blur();
  });

  it.each([
    ['the next row', 1, 'r1'],
    ['the previous rows, nearest first, when the next cannot take it', 2, 'r1'],
    ['the previous rows when the removed one was last', 3, 'r1'],
  ])('moves to %s', (_n, index, want) => {
    expect(focusAfterRemoval(rows, index, null)?.id).toBe(want);
  });

  it('uses the fallback when no row can take the focus', () => {
    expect(focusAfterRemoval([], 0, document.getElementById('fb'))?.id).toBe('fb');
  });

  it('leaves the focus alone while it is still on the page', () => {
    document.getElementById('fb')!.focus();
    expect(focusAfterRemoval(rows, 0, null)).toBeNull();
    expect(document.activeElement?.id).toBe('fb');
  });
});

describe('Escape stack', () => {
  let stack: EscapeStack;
  let log: string[];
  beforeEach(() => {
    stack = new EscapeStack();
    stack.attach(document);
    log = [];
  });
  afterEach(() => stack.detach());

  const press = (target: EventTarget = document.body, init: KeyboardEventInit = {}) => {
    const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(e);
    return e;
  };

  it('runs only the innermost visible surface', () => {
    stack.push({ onEscape: () => log.push('dialog') });
    let menuVisible = true;
    const offMenu = stack.push({ onEscape: () => log.push('menu'), visible: () => menuVisible });
    press();
    menuVisible = false;
    press();
    offMenu();
    menuVisible = true;
    press();
    expect(log).toEqual(['menu', 'dialog', 'dialog']);
  });

  it.each([
    ['while an input method composes', { isComposing: true }],
    ['for other keys', { key: 'Enter' }],
  ])('ignores Escape %s', (_n, init) => {
    stack.push({ onEscape: () => log.push('x') });
    press(document.body, init);
    expect(log).toEqual([]);
  });

  it('leaves an inline edit alone and does not run twice for a handled key', () => {
    stack.push({ onEscape: () => log.push('x') });
    const root = html(`<span ${INLINE_EDIT_ATTR}="" contenteditable="true"><b id="in">t</b></span>`);
    press(root.querySelector('#in')!);
    const handled = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    handled.preventDefault();
    document.body.dispatchEvent(handled);
    expect(log).toEqual([]);
    expect(press().defaultPrevented).toBe(true);
    expect(log).toEqual(['x']);
  });

  it('reports owned keys only while such a surface is visible', () => {
    let open = true;
    const off = stack.push({ onEscape: () => {}, ownsKeys: true, visible: () => open });
    expect(stack.keysOwned()).toBe(true);
    open = false;
    expect(stack.keysOwned()).toBe(false);
    off();
    expect(stack.keysOwned()).toBe(false);
  });
});
