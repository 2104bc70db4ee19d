import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Section } from '../../../session/doc/types';
import { PlayerRegistry } from '../player/registry';
import { SectionRecording, type SectionRecordingProps } from './SectionRecording';

beforeEach(() => {
  // The test's document plays nothing.
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const section: Section = { id: 's0', title: 'Notes', entries: [] };

describe("a section's recording", () => {
  it('is loaded again when a new recording of the section was stored, not on other changes', async () => {
    // The browser view's address stays the same while the file under it is replaced.
    const asked: string[] = [];
    const probed: number[] = [];
    const lengths = [4, 9.8];
    const vault: SectionRecordingProps['vault'] = { audioUrl: async (id, s) => (asked.push(`${id}/${s}`), `/api/vault/audio?id=${id}&section=${s}`) };
    const probe = async () => {
      const seconds = lengths[Math.min(probed.length, lengths.length - 1)];
      probed.push(seconds);
      return seconds;
    };
    const port = new PlayerRegistry();
    const props = (revision: number, elapsed = 10): SectionRecordingProps => ({
      vault,
      sessionId: 'm1',
      section,
      sections: [section],
      segments: [{ from: 0, to: 10, sectionId: 's0', speakerId: 'you', tapped: false }],
      elapsed,
      audio: ['s0'],
      audioRanges: { s0: [{ from: 0, to: 9.8 }] },
      revision,
      speakers: [],
      call: false,
      port,
      probe,
    });
    const view = render(<SectionRecording {...props(1)} />);
    await act(async () => {});
    const first = view.container.querySelector('audio');
    expect(first).not.toBeNull();
    expect(asked).toEqual(['m1/s0']);

    view.rerender(<SectionRecording {...props(1, 11)} />);
    await act(async () => {});
    expect(asked).toEqual(['m1/s0']);
    expect(view.container.querySelector('audio')).toBe(first);

    view.rerender(<SectionRecording {...props(2, 11)} />);
    await act(async () => {});
    expect(asked).toEqual(['m1/s0', 'm1/s0']);
    expect(probed).toEqual([4, 9.8]);
    // A new element reads the file again, even under the same address.
    const second = view.container.querySelector('audio');
    expect(second).not.toBeNull();
    expect(second).not.toBe(first);
  });
});
