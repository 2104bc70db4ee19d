import { render } from '@testing-library/react';
import { useRef } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { usePublishedHeight } from './StatusOverlays';

/** A bar that publishes its height; `shown` mounts or drops it, `tick` only renders it again. */
function Bar({ shown, tick }: { shown: boolean; tick: number }) {
  const ref = useRef<HTMLDivElement>(null);
  usePublishedHeight(ref, '--bar-h');
  return shown ? <div ref={ref} data-tick={tick} /> : null;
}

describe('usePublishedHeight', () => {
  afterEach(() => vi.restoreAllMocks());

  // The bars render again with every state change of a meeting (levels several times a
  // second, the clock, partial lines). Each write of the root's variable and each read of a
  // height makes the browser lay the whole page out again, which costs more with every
  // transcript line: a render that changes nothing about the bar must do neither.
  it('writes the variable and measures only when the bar comes or goes, not at every render', () => {
    const root = document.documentElement;
    const writes = vi.spyOn(root.style, 'setProperty');
    const { rerender, unmount } = render(<Bar shown tick={0} />);
    const atMount = writes.mock.calls.length;
    expect(writes).toHaveBeenLastCalledWith('--bar-h', '0px'); // jsdom lays nothing out
    for (let tick = 1; tick <= 50; tick++) rerender(<Bar shown tick={tick} />);
    expect(writes.mock.calls.length - atMount).toBe(0);

    rerender(<Bar shown={false} tick={51} />);
    expect(writes).toHaveBeenLastCalledWith('--bar-h', '0px');
    const gone = writes.mock.calls.length;
    for (let tick = 52; tick <= 60; tick++) rerender(<Bar shown={false} tick={tick} />);
    expect(writes.mock.calls.length).toBe(gone);

    rerender(<Bar shown tick={61} />);
    expect(writes.mock.calls.length).toBeGreaterThan(gone);
    unmount();
    expect(writes).toHaveBeenLastCalledWith('--bar-h', '0px');
  });
});
