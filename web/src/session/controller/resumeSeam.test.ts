// A meeting continued on another page after the first one went away: the new audio goes on
// after the audio the vault already holds, never on top of it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storedChannels } from '../audio/wav';
import { harness, MemoryVault, settle } from './testing/harness';

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('a meeting continued after its page went away', () => {
  it.each([[0.25], [0.5], [0.9]])('starts the new audio after the audio kept, when the first block came %s s in', async (late) => {
    const vault = new MemoryVault();
    const first = harness({ growMs: 5000 }, () => undefined, vault);
    first.controller.newMeeting();
    first.controller.begin();
    await settle();
    await first.controller.toggleListening({ agreed: true });
    await settle();
    await vi.advanceTimersByTimeAsync(late * 1000);
    for (let i = 0; i < 12; i++) {
      first.mic.pcm(1, 0.2);
      await vi.advanceTimersByTimeAsync(1000);
    }
    await settle();
    // Paused: the capture's last audio joins the recording in the vault.
    await first.controller.toggleListening();
    await settle();
    await vi.advanceTimersByTimeAsync(6000);
    await settle();
    const id = first.controller.st().sessionId as string;
    vault.failWrites = 'the page is gone';
    first.controller.dispose();
    await settle();
    vault.failWrites = null;

    const h = harness({ growMs: 5000 }, () => undefined, vault);
    await h.controller.openSession(id);
    await h.controller.toggleListening({ agreed: true });
    await settle();
    for (let i = 0; i < 3; i++) {
      h.mic.pcm(1, 0.5);
      await vi.advanceTimersByTimeAsync(1000);
    }
    await settle();
    h.dialogs.answer(true);
    await h.controller.endSession();
    await settle();
    const ranges = vault.doc(id)?.audioRanges?.s0 ?? [];
    // The kept audio ends a fraction past the stored whole second; the new run follows it.
    expect(ranges).toEqual([{ from: late, to: 12 + late + 3 }]);
    const whole = h.calls('vault_save_audio');
    const [mic] = storedChannels(Uint8Array.from(atob(whole[0].wavB64 as string), (c) => c.charCodeAt(0))) ?? [];
    // Every sample is one moment's tone, never two added together.
    expect(mic.every((v) => Math.abs(v) < 0.51)).toBe(true);
  });
});
