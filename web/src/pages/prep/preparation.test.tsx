import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { AppContext, type AppServices } from '../../app/context';
import { FakeController } from '../../app/testing/fakeController';
import { Preparation } from './Preparation';

function prep(c: FakeController) {
  return render(<AppContext.Provider value={{ controller: c } as unknown as AppServices}><Preparation /></AppContext.Provider>);
}

const disabledLanguages = () =>
  [...(screen.getByRole('combobox') as HTMLSelectElement).options].filter((o) => o.disabled).map((o) => o.value);

afterEach(cleanup);

describe('the spoken language of a new meeting', () => {
  it.each([
    ['an English-only model offers no other language, and says why', '/m/moonshine-tiny-en.gguf', 'auto', ['de', 'fr', 'it'], 'The speech model moonshine-tiny-en hears English only'],
    ['a language chosen before stays shown as chosen, with the reason', '/m/moonshine-tiny-en.gguf', 'de', ['fr', 'it'], 'The speech model moonshine-tiny-en hears English only'],
    ['a model of many languages offers them all', '/m/parakeet-tdt-0.6b-v3.gguf', 'auto', [], null],
    ['no model yet: nothing is held back', null, 'auto', [], null],
  ] as const)('%s', (_what, model, lang, disabled, note) => {
    const c = new FakeController();
    c.patch({ engine: model ? { ready: true, model } : { ready: false, hint: 'No model.' }, lang });
    prep(c);
    expect(disabledLanguages()).toEqual(disabled);
    const shown = screen.queryByTestId('prep-english-only');
    if (note) expect(shown?.textContent).toContain(note);
    else expect(shown).toBeNull();
  });
});

describe('adding a participant', () => {
  // A field that counts its limit in characters (as WebKit does) can hold more than 40 code
  // units: the name is cut at 40 characters, never inside one.
  it.each([
    ['letters', 'A'.repeat(45), 'A'.repeat(40)],
    ['a name of pictographs', 'Ana ' + '\u{1F600}'.repeat(40), 'Ana ' + '\u{1F600}'.repeat(36)],
    ['a letter before pictographs', 'a' + '\u{1F3B8}'.repeat(39), 'a' + '\u{1F3B8}'.repeat(39)],
  ])('%s', (_n, typed, added) => {
    const c = new FakeController();
    prep(c);
    const field = screen.getByLabelText('Add a participant') as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: 'Enter' });
    const name = c.facts.get().speakers.at(-1)?.name ?? '';
    expect(name).toBe(added);
    // No half of a character is left over.
    expect(name).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
  });
});
