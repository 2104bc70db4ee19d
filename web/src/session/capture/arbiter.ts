// One page may open the microphone for a meeting room and for a session with different
// processing; the arbiter keeps those opens from fighting over the device.

import type { StreamLike, TrackLike } from './platform';

type Phase = 'waiting' | 'opening' | 'open';

interface CaptureRecord {
  key: string;
  owner: string;
  phase: Phase;
  tracks: TrackLike[];
  released: boolean;
  settled: Promise<void>;
  settle: () => void;
}

const PASS_MS = 1500;
const MAX_PASSES = 8;

const flag = (v: unknown): string => (v === false ? '0' : '1');

export function constraintKey(audio: MediaTrackConstraints | boolean | undefined): string {
  const a = typeof audio === 'object' && audio !== null ? audio : {};
  return `${flag(a.autoGainControl)}${flag(a.echoCancellation)}${flag(a.noiseSuppression)}`;
}

const live = (r: CaptureRecord): boolean => r.tracks.some((t) => t.readyState === 'live');

export class MicrophoneArbiter {
  private records: CaptureRecord[] = [];

  async request(owner: string, constraints: MediaStreamConstraints, open: () => Promise<StreamLike>): Promise<StreamLike> {
    const key = constraintKey(constraints.audio);
    let settle!: () => void;
    const settled = new Promise<void>((r) => (settle = r));
    const rec: CaptureRecord = { key, owner, phase: 'waiting', tracks: [], released: false, settled, settle };
    this.records.push(rec);
    try {
      if (owner === 'room') {
        for (const r of this.records) if (r !== rec && r.owner === 'room' && r.phase === 'waiting') r.released = true;
        await this.waitWhile(() => {
          const conflicts = this.records.filter((r) => r !== rec && r.key !== key && (r.phase === 'opening' || live(r)));
          for (const r of conflicts) this.release(r);
          return conflicts;
        });
      } else {
        await this.waitWhile(() => this.records.filter((r) => r !== rec && r.owner === 'room' && r.key !== key && r.phase !== 'open'));
      }
      rec.phase = 'opening';
      const stream = await open();
      rec.tracks = stream.getTracks();
      if (rec.released) for (const t of rec.tracks) t.stop();
      rec.phase = 'open';
      return stream;
    } catch (error) {
      this.records = this.records.filter((r) => r !== rec);
      throw error;
    } finally {
      rec.settle();
      this.prune();
    }
  }

  private release(r: CaptureRecord): void {
    r.released = true;
    for (const t of r.tracks) t.stop();
  }

  private async waitWhile(conflicts: () => CaptureRecord[]): Promise<void> {
    for (let pass = 0; pass < MAX_PASSES; pass++) {
      const list = conflicts();
      if (list.length === 0) return;
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([
        Promise.all(list.map((r) => r.settled)),
        new Promise<void>((r) => (timer = setTimeout(r, PASS_MS))),
      ]);
      clearTimeout(timer);
    }
  }

  private prune(): void {
    this.records = this.records.filter((r) => !(r.phase === 'open' && (r.released || !live(r))));
  }
}

/** The page's one arbiter. */
export const microphoneArbiter = new MicrophoneArbiter();
