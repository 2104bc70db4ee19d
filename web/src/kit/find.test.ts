import { afterEach, describe, expect, it } from 'vitest';
import { collectRuns, findInArea, findSpans, fold } from './find';

const decomposed = 'Cafe\u0301'; // "Café" with a combining acute

describe('matching', () => {
  it.each([
    ['a search without an accent finds the accented word', 'Das Café öffnet', 'cafe', ['Café']],
    ['… and the decomposed spelling, with its mark', `Ein ${decomposed}!`, 'cafe', [decomposed]],
    ['a search with an accent finds only the accented form', 'Cafe und Café', 'café', ['Café']],
    ['a decomposed accented search finds the composed word', 'Cafe und Café', 'cafe\u0301', ['Café']],
    ['case is ignored', 'ÜBER über Über', 'uber', ['ÜBER', 'über', 'Über']],
    ['accented search keeps case-folding', 'ÜBER über uber', 'über', ['ÜBER', 'über']],
    ['matches do not overlap', 'aaaa', 'aa', ['aa', 'aa']],
    ['letters outside the basic plane stay whole', '𝒳ab 𝒳ab', 'ab', ['ab', 'ab']],
    ['an empty search finds nothing', 'abc', '', []],
    ['Polish and Vietnamese letters', 'Łódź, Tiếng Việt', 'tieng viet', ['Tiếng Việt']],
  ])('%s', (_n, text, query, want) => {
    expect(findSpans(text, query).map((s) => text.slice(s.start, s.end))).toEqual(want);
  });

  it('maps folded characters back to their source index', () => {
    expect(fold('Aé', false)).toEqual({ text: 'ae', map: [0, 1] });
    expect(fold('é', true).text).toBe('e\u0301');
  });
});

describe('page text', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  function area(markup: string): HTMLElement {
    const el = document.createElement('main');
    el.innerHTML = markup;
    document.body.appendChild(el);
    return el;
  }

  it('splits runs at blocks, line breaks and controls and leaves out what is not read', () => {
    const a = area(`
      <p>One <b>bo</b>ld</p><p>Two<br>Three</p>
      <button>Button</button><input value="input"><textarea>area</textarea><select><option>opt</option></select>
      <div hidden>hidden</div><span style="display:none">none</span><span data-find="off">off</span>
      <details><summary>Summary</summary>closed body</details>
      <details open><summary>Open</summary>open body</details>
      <span>in</span><span>line</span>`);
    expect(collectRuns(a).map((r) => r.text.trim()).filter(Boolean)).toEqual([
      'One bold', 'Two', 'Three', 'Summary', 'Open', 'open body', 'inline',
    ]);
  });

  it('finds a match across several text nodes of one run', () => {
    const a = area('<p>Hello <em>Wo</em>rld and <strong>wörld</strong></p><p>wor</p><p>ld</p>');
    const ranges = findInArea(a, 'world');
    expect(ranges.map((r) => r.toString())).toEqual(['World', 'wörld']);
    expect(ranges[0].startContainer.textContent).toBe('Wo');
    expect(ranges[0].endContainer.textContent).toBe('rld and ');
  });
});
