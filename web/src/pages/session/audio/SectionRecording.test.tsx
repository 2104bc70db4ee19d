import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Section } from '../../../session/doc/types';
import { PlayerRegistry } from '../../../session/player/registry';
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
    const asked: string[] = [];
    const probed: number[] = [];
    const lengths = [4, 9.8];
    const vault: SectionRecordingProps['vault'] = { audioUrl: async (id, s, revision) => (asked.push(`${id}/${s}@${revision}`), `/api/vault/audio?id=${id}&section=${s}&rev=${revision}`) };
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
    expect(asked).toEqual(['m1/s0@1']);

    view.rerender(<SectionRecording {...props(1, 11)} />);
    await act(async () => {});
    expect(asked).toEqual(['m1/s0@1']);
    expect(view.container.querySelector('audio')).toBe(first);

    view.rerender(<SectionRecording {...props(2, 11)} />);
    await act(async () => {});
    expect(asked).toEqual(['m1/s0@1', 'm1/s0@2']);
    expect(probed).toEqual([4, 9.8]);
    // A new element reads the new recording at an address of its own.
    const second = view.container.querySelector('audio');
    expect(second).not.toBeNull();
    expect(second).not.toBe(first);
  });
});
