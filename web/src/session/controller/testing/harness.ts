// A controller over fakes: the real platform bridge over a scripted desktop shell that keeps
// a small vault in memory, a microphone whose samples and levels the test pushes, segmenters
// whose lines the test hands in, and scripted dialogs.

import { onTestFinished } from 'vitest';
import { createPlatformBridge } from '../../../platform/bridge';
import { FakeServer, FakeShell, fakeDeps } from '../../../platform/testing/fakes';
import type { ChooseQuestion, ConfirmQuestion } from '../../../kit/ask';
import type { MicOptions, RecorderHandle } from '../../capture/microphone';
import { CaptureStopped, captureErrorOf } from '../../capture/errors';
import { encodeWav } from '../../audio/pcm';
import { parseSidecar } from '../../doc/sidecar';
import type { SessionDoc } from '../../doc/types';
import { IdCounter } from '../../ids';
import type { SegmenterOptions } from '../../live/segmenter';
import { SessionController, type ControllerOptions } from '../controller';
import type { LineMeta, LiveTranscriber } from '../live';
import type { LiveClaimRequest, LiveMeetingRecord } from '../../../platform/types';
import type { Dialogs, LiveMeetingPort } from '../ports';

type Args = Record<string, unknown>;

export interface StoredSession {
  md: string;
  sidecar: string;
  audio: Map<string, Uint8Array>;
}

/** A section's recording as it grows: interleaved 16-bit samples. */
interface Growing {
  channels: number;
  pcm: Int16Array;
}

const bytesOf = (b64: string) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));

export class MemoryVault {
  readonly sessions = new Map<string, StoredSession>();
  /** Growing recordings by session and section ("id/section"). */
  readonly growing = new Map<string, Growing>();
  /** Rises with every stored change, as the back end's change count does. */
  revision = 0;
  /** Makes the next writes wait until `release` (a slow or stuck vault). */
  gate: Promise<void> | null = null;
  failWrites: string | null = null;
  /** Appends still stored before the page that sends them is gone (every write fails after). */
  appendsLeft: number | null = null;
  failDelete: string | null = null;
  /** Reads of a recording that fail before the next one is served. */
  failAudioReads = 0;
  /** By "id/section": the WAV a stored converted recording decodes to, which a read asking for it decoded gets. */
  readonly decodedAs = new Map<string, Uint8Array>();
  /** Refuse a recording write older than the newest one of its section, as the vault's fence does. */
  fenced = false;
  /** By "id/section": the generation of the newest recording write taken. */
  readonly fences = new Map<string, number>();
  /** Makes the next appends wait until `releaseAppends` (one slow request). */
  appendGate: Promise<void> | null = null;
  /** Makes the next whole recordings wait until `releaseSaves` (a long conversion). */
  saveAudioGate: Promise<void> | null = null;
  private savesOpened: (() => void) | null = null;
  private appendsOpened: (() => void) | null = null;
  /** What the last deletion of each session took away, as the Trash keeps it. */
  readonly trash = new Map<string, StoredSession>();
  private opened: (() => void) | null = null;

  hold(): void {
    this.gate = new Promise((r) => {
      this.opened = r;
    });
  }

  release(): void {
    this.opened?.();
    this.gate = null;
    this.opened = null;
  }

  holdAppends(): void {
    this.appendGate = new Promise((r) => {
      this.appendsOpened = r;
    });
  }

  holdSaves(): void {
    this.saveAudioGate = new Promise((r) => {
      this.savesOpened = r;
    });
  }

  releaseSaves(): void {
    this.savesOpened?.();
    this.saveAudioGate = null;
    this.savesOpened = null;
  }

  releaseAppends(): void {
    this.appendsOpened?.();
    this.appendGate = null;
    this.appendsOpened = null;
  }

  /** False when the fence refuses the write; else the write's generation becomes the fence. */
  private admits(key: string, generation: unknown): boolean {
    if (!this.fenced || typeof generation !== 'number') return true;
    if (generation < (this.fences.get(key) ?? 0)) return false;
    this.fences.set(key, generation);
    return true;
  }

  doc(id: string): SessionDoc | null {
    return parseSidecar(this.sessions.get(id)?.sidecar);
  }

  put(doc: SessionDoc): void {
    this.sessions.set(doc.id, { md: '', sidecar: JSON.stringify(doc), audio: new Map() });
  }

  install(shell: FakeShell): void {
    shell
      .on('vault_save', async (a: Args) => {
        if (this.gate) await this.gate;
        if (this.failWrites) return { reject: this.failWrites };
        const id = a.id as string;
        const prev = this.sessions.get(id);
        this.sessions.set(id, { md: a.md as string, sidecar: a.sidecar as string, audio: prev?.audio ?? new Map() });
        this.revision += 1;
        return null;
      })
      .on('vault_save_audio', async (a: Args) => {
        if (this.gate) await this.gate;
        if (this.saveAudioGate) await this.saveAudioGate;
        if (this.failWrites) return { reject: this.failWrites };
        const id = a.id as string;
        if (!this.admits(`${id}/${a.section as string}`, a.generation)) return null;
        const rec = this.sessions.get(id) ?? { md: '', sidecar: '', audio: new Map() };
        rec.audio.set(a.section as string, bytesOf(a.wavB64 as string));
        this.growing.delete(`${id}/${a.section as string}`);
        this.sessions.set(id, rec);
        this.revision += 1;
        return 'm4a';
      })
      .on('vault_append_audio', async (a: Args) => {
        if (this.gate) await this.gate;
        if (this.appendGate) await this.appendGate;
        if (this.failWrites) return { reject: this.failWrites };
        const id = a.id as string;
        const section = a.section as string;
        const key = `${id}/${section}`;
        if (!this.admits(key, a.generation)) return null;
        const rec = this.sessions.get(id) ?? { md: '', sidecar: '', audio: new Map() };
        this.sessions.set(id, rec);
        const had = this.growing.get(key);
        const frames = had ? had.pcm.length / had.channels : 0;
        if (a.finish === true) {
          this.growing.delete(key);
          return { frames, format: rec.audio.has(section) ? 'm4a' : null };
        }
        const bytes = bytesOf(a.pcmB64 as string);
        const more = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 2);
        const channels = a.channels as number;
        if (a.offset !== 0 && (!had || had.channels !== channels || frames !== a.offset)) return { frames, format: 'wav' };
        const before = a.offset === 0 || !had ? new Int16Array(0) : had.pcm;
        const pcm = new Int16Array(before.length + more.length);
        pcm.set(before);
        pcm.set(more, before.length);
        this.growing.set(key, { channels, pcm });
        rec.audio.set(section, encodeWav(pcm, channels as 1 | 2));
        this.revision += 1;
        if (this.appendsLeft !== null && --this.appendsLeft <= 0) this.failWrites = 'the page is gone';
        return { frames: pcm.length / channels, format: 'wav' };
      })
      .on('vault_load', (a: Args) => {
        const rec = this.sessions.get(a.id as string);
        return rec ? { md: rec.md || null, sidecar: rec.sidecar || null } : { md: null, sidecar: null };
      })
      .on('vault_load_audio', (a: Args) => {
        if (this.failAudioReads > 0) {
          this.failAudioReads -= 1;
          return { reject: 'The Ossler did not answer.' };
        }
        const stored = this.sessions.get(a.id as string)?.audio.get(a.section as string);
        if (!stored) return { reject: 'no recording' };
        const decoded = a.decoded === true ? this.decodedAs.get(`${a.id as string}/${a.section as string}`) : undefined;
        const bytes = decoded ?? stored;
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return decoded ? { b64: btoa(text), mime: 'audio/wav', converted: true } : { b64: btoa(text), mime: 'audio/wav' };
      })
      .on('vault_delete', (a: Args) => {
        if (this.failDelete) return { reject: this.failDelete };
        const id = a.id as string;
        const rec = this.sessions.get(id);
        if (!rec) return { reject: 'The session id is invalid.' };
        this.trash.set(id, { ...rec, audio: new Map(rec.audio) });
        if (a.what === 'session') this.sessions.delete(id);
        else {
          rec.audio.clear();
          const doc = parseSidecar(rec.sidecar);
          if (doc) rec.sidecar = JSON.stringify({ ...doc, audio: [], recordingDeleted: '2026-01-02T10:00:00.000Z' });
        }
        this.revision += 1;
        return null;
      })
      .on('vault_undelete', (a: Args) => {
        const id = a.id as string;
        const before = this.trash.get(id);
        if (!before) return { reject: 'The deletion can no longer be undone here. The files are in the Trash.' };
        this.trash.delete(id);
        this.sessions.set(id, before);
        return { id, what: 'session', restored: 1 };
      })
      .on('vault_revision', () => this.revision)
      .on('vault_path', '/home/user/Sessions');
  }
}

/** A microphone the test feeds. */
export class FakeMic {
  options: MicOptions | null = null;
  starts = 0;
  stops = 0;
  muted = false;
  /** Makes the next open wait until `answer`. */
  pending: { resolve: () => void; reject: (e: unknown) => void } | null = null;
  holdNext = false;
  failNext: unknown = null;
  /** Seconds of audio the capture still hands out when it is stopped (a busy page behind it). */
  tailOnStop = 0;

  startRecorder = (options: MicOptions): Promise<RecorderHandle> => {
    this.starts += 1;
    this.options = options;
    const handle: RecorderHandle = {
      tabAudio: false,
      micSettings: { echoCancellation: options.aec ?? true, noiseSuppression: options.aec ?? true },
      setMicMuted: (m) => {
        this.muted = m;
      },
      stop: async () => {
        this.stops += 1;
        await Promise.resolve();
        if (this.tailOnStop > 0) this.pcm(this.tailOnStop);
      },
    };
    if (this.failNext) {
      const e = this.failNext;
      this.failNext = null;
      return Promise.reject(captureErrorOf('microphone', e));
    }
    if (!this.holdNext) return Promise.resolve(handle);
    this.holdNext = false;
    return new Promise((resolve, reject) => {
      this.pending = { resolve: () => resolve(handle), reject };
      options.signal?.addEventListener('abort', () => reject(new CaptureStopped('microphone')));
    });
  };

  /** Pushes `seconds` of a steady tone at 16 kHz. */
  pcm(seconds: number, amp = 0.2): void {
    const n = Math.round(seconds * 16000);
    const block = new Float32Array(n);
    for (let i = 0; i < n; i++) block[i] = i % 2 === 0 ? amp : -amp;
    this.options?.onPcm(block, 16000);
  }

  level(v: number): void {
    this.options?.onLevel?.(v);
  }
}

/** Segmenters whose lines the test hands in. */
export class FakeSegmenters {
  made: { options: SegmenterOptions<LineMeta>; fed: number; stopped: boolean; flushes: number }[] = [];
  /** What a flush does besides counting (a last window's line, after a decode's time). */
  onFlush: ((options: SegmenterOptions<LineMeta>) => Promise<void>) | null = null;

  make = (options: SegmenterOptions<LineMeta>): LiveTranscriber => {
    const rec = { options, fed: 0, stopped: false, flushes: 0 };
    this.made.push(rec);
    return {
      feed: (s) => {
        rec.fed += s.length;
      },
      stop: () => {
        rec.stopped = true;
      },
      flush: async () => {
        rec.flushes += 1;
        await this.onFlush?.(options);
      },
    };
  };

  /** The latest segmenter of a stream ("mic" is made first, then "sys"). */
  latest(stream: 'mic' | 'sys'): SegmenterOptions<LineMeta> {
    const list = this.made.filter((m) => (stream === 'mic' ? m.options.gate !== undefined : m.options.gate === undefined));
    return list[list.length - 1].options;
  }

  /** A final line: the window's meta is taken as the segmenter would at the window start. */
  final(stream: 'mic' | 'sys', text: string, at: number, words?: { w: string; t0: number; t1: number }[]): void {
    const o = this.latest(stream);
    o.onFinal(text, 0.1, at, o.meta?.(), words);
  }

  /** The line that started at `at` heard again by the next window's decode. */
  revise(stream: 'mic' | 'sys', was: string, text: string, at: number, words?: { w: string; t0: number; t1: number }[]): void {
    const o = this.latest(stream);
    o.onRevise?.(was, text, at, o.meta?.(), words);
  }
}

export class ScriptedDialogs implements Dialogs {
  readonly asked: { kind: 'confirm' | 'choose'; title: string; lede?: string; choices?: string[]; signal?: AbortSignal }[] = [];
  private answers: unknown[] = [];
  /** Questions whose answer the test gives later. */
  open: { resolve: (v: unknown) => void; title: string }[] = [];
  holdAnswers = false;

  answer(...values: unknown[]): void {
    this.answers.push(...values);
  }

  confirm = (q: ConfirmQuestion): Promise<boolean> => this.ask('confirm', q).then((v) => v === true);

  choose = <C extends string>(q: ChooseQuestion<C>): Promise<C | null> =>
    this.ask('choose', { ...q, choices: q.options.map((o) => o.choice) }) as Promise<C | null>;

  private ask(kind: 'confirm' | 'choose', q: { title: string; lede?: string; choices?: string[]; signal?: AbortSignal }): Promise<unknown> {
    this.asked.push({ kind, title: q.title, lede: q.lede, choices: q.choices, signal: q.signal });
    if (!this.holdAnswers && this.answers.length > 0) return Promise.resolve(this.answers.shift());
    return new Promise((resolve) => {
      const entry = { resolve, title: q.title };
      this.open.push(entry);
      q.signal?.addEventListener('abort', () => {
        this.open = this.open.filter((o) => o !== entry);
        resolve(kind === 'confirm' ? false : null);
      });
    });
  }
}

export interface Harness {
  shell: FakeShell;
  vault: MemoryVault;
  mic: FakeMic;
  segs: FakeSegmenters;
  dialogs: ScriptedDialogs;
  controller: SessionController;
  holds(): boolean[];
  calls(cmd: string): Record<string, unknown>[];
}

/** `vault` shares a vault with an earlier harness: another page of the same program. */
export function harness(over: Partial<ControllerOptions> = {}, setup: (shell: FakeShell) => void = () => undefined, vault = new MemoryVault()): Harness {
  const shell = new FakeShell();
  vault.install(shell);
  shell
    .on('engine_status', { ready: true, flavor: 'parakeet', model: '/m/tiny.gguf' })
    .on('session_hold', null)
    .on('capture_alive', null)
    .on('session_quit', null)
    .on('menubar_hide', null)
    .on('menubar_shown', true)
    .on('start_system_audio', null)
    .on('stop_system_audio', null)
    .on('transcribe_chunk', { text: '', words: [] })
    .on('plugin_list', { plugins: [] })
    .on('vault_load_refine', null)
    .on('vault_save_refine', null)
    .on('llm_config_get', { sendsTo: [], plan: '' });
  setup(shell);
  const bridge = createPlatformBridge(fakeDeps('desktop', shell, new FakeServer()));
  const mic = new FakeMic();
  const segs = new FakeSegmenters();
  const dialogs = new ScriptedDialogs();
  const controller = new SessionController({
    bridge,
    dialogs,
    startRecorder: mic.startRecorder,
    makeSegmenter: segs.make,
    page: null,
    ids: new IdCounter(),
    random: () => 0.5,
    log: () => undefined,
    refineSettings: () => ({ provider: 'off', auto: true }),
    midMeetingWords: () => false,
    ...over,
  });
  // Stopped when the test ends, also when an expectation failed on the way.
  onTestFinished(() => controller.dispose());
  return {
    shell,
    vault,
    mic,
    segs,
    dialogs,
    controller,
    holds: () => shell.calls.filter((c) => c.cmd === 'session_hold').map((c) => c.args.active as boolean),
    calls: (cmd) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

/** Lets promise callbacks run (fake timers stay where they are). */
export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** A finished session stored in the vault, with recordings for the given sections. */
export const stored = (id: string, title: string, audio: string[] = []): SessionDoc => ({
  id,
  title,
  createdAt: '2026-01-01T09:00:00.000Z',
  updatedAt: '2026-01-01T09:20:00.000Z',
  phase: 'done',
  elapsed: 60,
  mode: 'call',
  lang: 'auto',
  speakers: [{ id: 'you', name: 'You', seed: 31 }],
  sections: [{ id: 's0', title: 'Notes', entries: [{ id: 1, speakerId: 'you', text: 'hello', at: 1, src: 'mic' }] }],
  segments: [{ from: 0, to: 60, sectionId: 's0', speakerId: 'you', tapped: false }],
  activity: [],
  audio,
  audioFormat: audio.length ? 'm4a' : undefined,
});

/** Puts the sessions and their recordings into the harness's vault. */
export function seed(h: Harness, ...docs: SessionDoc[]): void {
  for (const d of docs) {
    h.vault.put(d);
    for (const s of d.audio) h.vault.sessions.get(d.id)?.audio.set(s, new Uint8Array([1, 2, 3]));
  }
}

/**
 * The program's one live meeting as the other pages run it: `known` is what this page's last
 * reading said, `now` what a new reading (or a claim) finds.
 */
export interface OtherPages extends LiveMeetingPort {
  now: LiveMeetingRecord | null;
  known: LiveMeetingRecord | null;
  taken: LiveClaimRequest[];
}

export function otherPages(now: LiveMeetingRecord | null, known: LiveMeetingRecord | null = now): OtherPages {
  const port: OtherPages = {
    now,
    known,
    taken: [],
    elsewhere: () => port.known,
    refresh: async () => {
      port.known = port.now;
    },
    take: async (meeting: LiveClaimRequest) => {
      port.taken.push(meeting);
      port.known = port.now;
      return port.now;
    },
  };
  return port;
}

/** A meeting a browser tab runs. */
export const inTab = (title: string): LiveMeetingRecord => ({ page: 'tab-1', session: '2026-01-05-plan-aaaa', title, kind: 'local', where: 'browser' });
