// The focus a removed control had goes to the control of the next step, never to the page,
// and is never taken from where the person put it.
import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useRef, useState } from 'react';
import { useTakeLostFocus } from './focus';

function Next({ select }: { select: boolean }) {
  const ref = useRef<HTMLInputElement>(null);
  useTakeLostFocus(ref, { select });
  return <input ref={ref} data-testid="next" defaultValue="Meeting" />;
}

/** A step whose button goes away when pressed, as Record locally, Start and Listen do. */
function Steps({ select = false, showOther = false }: { select?: boolean; showOther?: boolean }) {
  const [step, setStep] = useState(0);
  return (
    <>
      {showOther && <input data-testid="other" />}
      {step === 0 ? (
        <button type="button" data-testid="press" onClick={() => setStep(1)}>
          press
        </button>
      ) : (
        <Next select={select} />
      )}
      <button type="button" data-testid="later" onClick={() => setStep(1)}>
        elsewhere
      </button>
    </>
  );
}

afterEach(cleanup);

describe('focus after the pressed control goes away', () => {
  it.each([
    { name: 'the next step takes it', select: false, selected: '' },
    { name: 'with its text selected, so typing replaces it', select: true, selected: 'Meeting' },
  ])('$name', ({ select, selected }) => {
    render(<Steps select={select} />);
    const press = screen.getByTestId('press');
    press.focus();
    act(() => fireEvent.click(press));
    const next = screen.getByTestId('next') as HTMLInputElement;
    expect(document.activeElement).toBe(next);
    expect(next.value.slice(next.selectionStart ?? 0, next.selectionEnd ?? 0)).toBe(selected);
  });

  it('is left where the person put it', () => {
    render(<Steps showOther />);
    const other = screen.getByTestId('other');
    other.focus();
    act(() => fireEvent.click(screen.getByTestId('later')));
    expect(screen.getByTestId('next')).toBeTruthy();
    expect(document.activeElement).toBe(other);
  });
});
