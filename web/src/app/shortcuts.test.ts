import { afterEach, describe, expect, it } from 'vitest';
import { escapeStack } from '../kit/escape';
import { controlOf, installClickFilter, installShortcuts, shortcutOf, type KeyLike, type Shortcut } from './shortcuts';

const key = (k: string, over: Partial<KeyLike> = {}): KeyLike => ({ key: k, metaKey: true, ctrlKey: false, altKey: false, shiftKey: false, ...over });

describe('shortcut keys', () => {
  it.each<[string, KeyLike, boolean, Shortcut | null]>([
    ['Cmd+,', key(','), true, { kind: 'settings' }],
    ['Cmd+N', key('n'), true, { kind: 'new' }],
    ['Cmd+1', key('1'), true, { kind: 'tab', tab: '/' }],
    ['Cmd+2 by key code on another layout', key('é', { code: 'Digit2' }), true, { kind: 'tab', tab: '/sessions' }],
    ['Cmd+3', key('3', { code: 'Digit3' }), true, { kind: 'tab', tab: '/settings' }],
    ['Cmd+[', key('['), true, { kind: 'back' }],
    ['Cmd+]', key(']'), true, { kind: 'forward' }],
    ['Cmd+4 is nothing', key('4', { code: 'Digit4' }), true, null],
    ['Cmd+Shift+N is nothing', key('N', { shiftKey: true }), true, null],
    ['Cmd+Alt+1 is nothing', key('1', { altKey: true }), true, null],
    ['Cmd+Ctrl+1 is nothing', key('1', { ctrlKey: true }), true, null],
    ['N alone is nothing', key('n', { metaKey: false }), true, null],
    ['Ctrl+1 on a Mac is nothing', key('1', { metaKey: false, ctrlKey: true }), true, null],
    ['Ctrl+1 elsewhere', key('1', { metaKey: false, ctrlKey: true }), false, { kind: 'tab', tab: '/' }],
    ['Meta+Ctrl+1 elsewhere is nothing', key('1', { metaKey: true, ctrlKey: true }), false, null],
    ['while an input method composes', key('n', { isComposing: true }), true, null],
    ['the composing key code', key('n', { keyCode: 229 }), true, null],
  ])('%s', (_n, e, apple, want) => {
    expect(shortcutOf(e, apple)).toEqual(want);
  });
});

describe('installed shortcuts', () => {
  const cleanups: Array<() => void> = [];
  afterEach(() => {
    while (cleanups.length) cleanups.pop()!();
    document.body.innerHTML = '';
  });

  it('prevents the default and blurs the focus only when the act applies', () => {
    const ran: string[] = [];
    cleanups.push(installShortcuts(document, (s) => (s.kind === 'new' ? () => ran.push('new') : null), true));
    document.body.innerHTML = '<input id="f">';
    const input = document.getElementById('f') as HTMLInputElement;
    input.focus();
    const skipped = new KeyboardEvent('keydown', { key: '1', metaKey: true, cancelable: true, bubbles: true });
    document.dispatchEvent(skipped);
    expect(skipped.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(input);
    const applied = new KeyboardEvent('keydown', { key: 'n', metaKey: true, cancelable: true, bubbles: true });
    document.dispatchEvent(applied);
    expect(applied.defaultPrevented).toBe(true);
    expect(document.activeElement).not.toBe(input);
    expect(ran).toEqual(['new']);
  });

  it('leaves the keys to a dialog that owns them', () => {
    const ran: string[] = [];
    cleanups.push(installShortcuts(document, () => () => ran.push('x'), true));
    cleanups.push(escapeStack.push({ onEscape() {}, ownsKeys: true }));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', metaKey: true, cancelable: true }));
    expect(ran).toEqual([]);
  });

  it('mouse buttons 3 and 4 step back and forward', () => {
    const ran: string[] = [];
    cleanups.push(installShortcuts(document, (s) => () => ran.push(s.kind), true));
    document.dispatchEvent(new MouseEvent('mouseup', { button: 3 }));
    document.dispatchEvent(new MouseEvent('mouseup', { button: 4 }));
    document.dispatchEvent(new MouseEvent('mouseup', { button: 0 }));
    expect(ran).toEqual(['back', 'forward']);
  });

  it('a mouse step ends the edit in the focused field before it moves, as the keys do', () => {
    const seen: string[] = [];
    document.body.innerHTML = '<input id="f">';
    const input = document.getElementById('f') as HTMLInputElement;
    input.addEventListener('blur', () => seen.push('left the field'));
    cleanups.push(installShortcuts(document, (s) => () => seen.push(`${s.kind} with the field ${document.activeElement === input ? 'still focused' : 'left'}`), true));
    input.focus();
    document.dispatchEvent(new MouseEvent('mouseup', { button: 3 }));
    expect(seen).toEqual(['left the field', 'back with the field left']);
  });
});

describe('double-click filter', () => {
  it('counts a label as its control', () => {
    document.body.innerHTML = '<label id="l" for="c">Name <span id="s">x</span></label><input id="c"><button id="b"><span id="in">Go</span></button>';
    expect(controlOf(document.getElementById('s'))).toBe(document.getElementById('c'));
    expect(controlOf(document.getElementById('in'))).toBe(document.getElementById('b'));
    expect(controlOf(document.body)).toBeNull();
  });

  it('swallows a second click that lands on another control', () => {
    document.body.innerHTML = '<button id="a">A</button><button id="b">B</button>';
    const off = installClickFilter(document);
    const clicks: string[] = [];
    for (const id of ['a', 'b']) document.getElementById(id)!.addEventListener('click', () => clicks.push(id));
    const click = (id: string, detail: number) => document.getElementById(id)!.dispatchEvent(new MouseEvent('click', { detail, bubbles: true, cancelable: true }));
    click('a', 1);
    click('b', 2);
    click('a', 1);
    click('a', 2);
    off();
    expect(clicks).toEqual(['a', 'a', 'a']);
  });
});
